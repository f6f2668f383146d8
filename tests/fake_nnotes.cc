// The scripted stand-in for the runtime: every operation of startup/nnotes.h, recorded.
#include "tests/fake_nnotes.h"

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <new>
#include <set>
#include <utility>

#include "tests/fake_os.h"

namespace fake {
namespace {

// Answers the runtime's operations from memory, so that a test can script results and afterwards
// compare the exact sequence of calls. A test sets up databases, statistics, answers and failures
// through namespace fake, runs the code, then reads back calls, log, files and commands.
// Operations mostly start with Record, which notes the call and hands back a scripted failure
// before any output or state is touched. Open handles are pointers into the database list, so that
// list must stay put while one is open. Everything lives in variables of this file and carries
// over until Reset.
struct Failure {
  Status status;
  int nth;   // 0: every call
};

// All state, written by the operations below and reset by Reset().
std::vector<std::string> calls;
// Calls per operation since Reset, successful ones included; Failure::nth is compared with this.
std::map<std::string, int> callCounts;
// A multimap, as one operation may have several failures scripted for different calls.
std::multimap<std::string, Failure> failures;
std::vector<Database> databases;
std::vector<Statistic> statistics;
std::vector<Command> commands;
std::vector<int> stopAnswers, intervalAnswers;
std::size_t stopNext = 0, intervalNext = 0;
int restartAnswer = 0;
std::string log;
// The pointers lead to elements of databases, so adding to that vector while a handle is open
// could leave them dangling.
std::map<DbHandle, const Database*> openDatabases;
std::map<NoteHandle, const Note*> openNotes;
// Databases and notes draw from the same counter, so their handles differ from one another. It
// starts at 1, which keeps 0 from being the first handle.
std::uint32_t nextHandle = 1;
std::uint32_t intervalUnit = 1000;
std::map<std::string, std::pair<std::string, int>> files;   // path: content, writes
std::map<std::string, int> touches;                          // path: TouchFile's marks
std::map<std::string, std::string> downFiles;                // path: SetTaskDownFile's text
std::set<std::string> spoiled;                               // paths SpoilFile changed since
std::vector<std::string> missingCommands;

std::string Hex(Status status) {
  // Padded to four digits: 0x10E becomes "0x010E", which tests see in calls and in the log.
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", status);
  return text;
}

// Counts the call and answers the scripted failure of this call, or 0.
Status Scripted(const std::string& operation) {
  int count = ++callCounts[operation];
  // Equal keys keep the order they were added in, and the first match wins. With nth 2 scripted
  // before nth 0, the second call gets its own status and the others the general one; the other
  // way round, nth 2 would not be reached.
  auto [first, last] = failures.equal_range(operation);
  for (auto it = first; it != last; ++it)
    if (it->second.nth == 0 || it->second.nth == count) return it->second.status;
  return 0;
}

// Records the call and answers the scripted failure of this call, or 0.
Status Record(const std::string& operation, const std::string& arguments = "") {
  // Without arguments the line is the bare operation name, with no space after it.
  calls.push_back(arguments.empty() ? operation : operation + " " + arguments);
  return Scripted(operation);
}

// Knows %s and %d alone; other characters, a "%" before something else included, are copied as
// they stand. The arguments must match the text in order and type, since va_arg cannot check them.
std::string Format(const char* text, va_list args) {
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      out += va_arg(args, const char*);
      ++p;
    } else if (p[0] == '%' && p[1] == 'd') {
      out += std::to_string(va_arg(args, std::int32_t));
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

}  // namespace

std::string Text(std::string_view text) {
  // The length is given because the second byte is zero and would end a C string. Text("ab") is
  // the four bytes 01 00 61 62.
  return std::string("\x01\x00", 2) + std::string(text);
}

std::string Number(double number) {
  // Two bytes of type and eight of figure, ten in all: Number(1) is 02 00, six zero bytes, then F0
  // 3F.
  std::string value("\x02\x00", 2);
  char bytes[8];
  std::memcpy(bytes, &number, 8);   // this machine is little-endian, as the value layout is
  return value + std::string(bytes, 8);
}

// A variable added above needs its line here, or one test's state shows up in the next. Handles
// from before are void afterwards, as the numbering starts again at 1.
void Reset() {
  calls.clear();
  callCounts.clear();
  failures.clear();
  databases.clear();
  statistics.clear();
  commands.clear();
  stopAnswers.clear();
  intervalAnswers.clear();
  stopNext = intervalNext = 0;
  restartAnswer = 0;
  log.clear();
  downFiles.clear();
  spoiled.clear();
  openDatabases.clear();
  openNotes.clear();
  nextHandle = 1;
  intervalUnit = 1000;
  files.clear();
  touches.clear();
  missingCommands.clear();
}

void SetMissingCommands(std::vector<std::string> names) { missingCommands = std::move(names); }

const std::vector<std::string>& Calls() { return calls; }

std::string CallsText() {
  std::string text;
  for (const std::string& call : calls) text += call + "\n";
  return text;
}

// Adds a line without counting a call, so it does not shift the nth of a scripted failure.
void RecordCall(const std::string& line) { calls.push_back(line); }

// nth counts from the last Reset, not from here: after two calls of the operation, nth 3 hits the
// next one.
void Fail(const std::string& operation, Status status, int nth) {
  failures.emplace(operation, Failure{status, nth});
}

void AddDatabase(Database database) { databases.push_back(std::move(database)); }
void SetStatistics(std::vector<Statistic> list) { statistics = std::move(list); }
// A new script replaces the rest of the old one and starts at its first answer.
void ScriptStops(std::vector<int> answers) { stopAnswers = std::move(answers); stopNext = 0; }
void ScriptRestart(int answer) { restartAnswer = answer; }
void ScriptIntervals(std::vector<int> answers) {
  intervalAnswers = std::move(answers);
  intervalNext = 0;
}
const std::string& Log() { return log; }
const std::vector<Command>& Commands() { return commands; }
// 0 once the code under test has closed all it opened.
int OpenHandles() { return static_cast<int>(openDatabases.size() + openNotes.size()); }
void SetIntervalUnit(std::uint32_t milliseconds) { intervalUnit = milliseconds; }
std::string FileContent(const std::string& path) {
  auto it = files.find(path);
  // An absent file and an empty one both give ""; FileWrites tells them apart when ReplaceFile
  // made the file.
  return it == files.end() ? "" : it->second.first;
}
int FileWrites(const std::string& path) {
  auto it = files.find(path);
  return it == files.end() ? 0 : it->second.second;
}
int FileTouches(const std::string& path) {
  auto it = touches.find(path);
  return it == touches.end() ? 0 : it->second;
}

// Changes the content without counting a write. TouchFile then answers kStatusNotAsWritten until
// ReplaceFile gives the file anew.
void SpoilFile(const std::string& path, const std::string& content) {
  files[path].first = content;
  spoiled.insert(path);
}

std::string DownFile(const std::string& path) {
  auto it = downFiles.find(path);
  return it == downFiles.end() ? "" : it->second;
}

}  // namespace fake

using namespace fake;

Status InitRuntime(int, char**) { return Record("InitRuntime"); }
void TermRuntime() { Record("TermRuntime"); }
// The routine is not run from here; the call is merely recorded.
Status RegisterMainRoutine(MainRoutine, int, char**, int, int) {
  return Record("RegisterMainRoutine");
}
Status InitTask(int, char**) { return Record("InitTask"); }
Status GetTaskModule(TaskModule* module, int, int) {
  Status status = Record("GetTaskModule");
  // On a scripted failure *module stays as the caller left it.
  if (status == 0) *module = 0;
  return status;
}
Status TermTask(Status status) {
  Status failure = Record("TermTask", Hex(status));
  // Hands the task's own status back unless a failure is scripted: TermTask(0x0102) records
  // "TermTask 0x0102" and answers 0x0102.
  return failure != 0 ? failure : status;
}
int ShouldTaskStop() {
  Record("ShouldTaskStop");
  // Once the script is used up the answer is 1, so a loop that asks cannot run on forever. With
  // {0, 0} the third call says stop. A failure scripted for this operation has no effect, as
  // Record's answer is dropped.
  return stopNext < stopAnswers.size() ? stopAnswers[stopNext++] : 1;
}
int ShouldTaskRestart() {
  Record("ShouldTaskRestart");
  return restartAnswer;
}
int HasIntervalElapsed(std::int32_t interval) {
  Record("HasIntervalElapsed", std::to_string(interval));
  // Without a scripted answer left, no interval has elapsed.
  return intervalNext < intervalAnswers.size() ? intervalAnswers[intervalNext++] : 0;
}

Status GetIntervalUnit(std::uint32_t* milliseconds) {
  Status status = Record("GetIntervalUnit");
  if (status == 0) *milliseconds = intervalUnit;
  return status;
}

Status ReplaceFile(const char* path, const char* content, std::uint32_t length) {
  Status status = Record("ReplaceFile", path);
  // A scripted failure keeps the former content and does not count as a write.
  if (status != 0) return status;
  auto& file = files[path];
  file.first.assign(content, length);
  ++file.second;
  // The file is as written again, so TouchFile accepts it.
  spoiled.erase(path);
  return 0;
}

Status SetTaskDownFile(const char* path, const char* content, std::uint32_t length) {
  Status status = Record("SetTaskDownFile", path);
  if (status != 0) return status;
  // Kept apart from files, so TouchFile and ReadWholeFile do not find this text there.
  downFiles[path].assign(content, length);
  return 0;
}

Status TouchFile(const char* path) {
  Status status = Record("TouchFile", path);
  if (status != 0) return status;
  // Absence is checked before a changed content, and only a mark that succeeds is counted.
  if (files.count(path) == 0) return kStatusNoSuchFile;
  if (spoiled.count(path) != 0) return kStatusNotAsWritten;
  ++touches[path];
  return 0;
}

Status ReadWholeFile(const char* path, char* text, std::uint32_t size, std::uint32_t* length,
                     double* modified, int ownOnly) {
  Status status = Record("ReadWholeFile", path);
  if (status != 0) return status;
  // Even an empty text needs one byte for its terminator.
  if (size == 0) return 0x010C;
  std::string content;
  auto written = files.find(path);
  if (written != files.end()) {
    // A file that ReplaceFile gave: the process's own, marked now.
    content = written->second.first;
    *modified = static_cast<double>(std::time(nullptr));
  } else {
    // Any other file is read from the disk by the same rules as the runtime's.
    status = CheckDiskFile(path, ownOnly, modified);
    if (status != 0) return status;
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return kStatusNotReadable;
    char buffer[4096];
    for (std::size_t count; (count = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
      content.append(buffer, count);
      // Once the text cannot fit, the answer below is settled and the rest need not be read.
      if (content.size() >= size) break;
    }
    std::fclose(file);
  }
  // One byte is kept for the terminator: a size of 8 takes at most 7 bytes of text.
  if (content.size() >= size) return kStatusFileTooLarge;
  std::memcpy(text, content.data(), content.size());
  text[content.size()] = '\0';
  *length = static_cast<std::uint32_t>(content.size());
  return 0;
}

Status RunCommand(const char* commandLine, const char* const* environment) {
  Status status = Record("RunCommand", commandLine);
  if (status != 0) return status;
  Command command{commandLine, {}};
  for (const char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry)
    command.environment.push_back(*entry);
  // Noted before it runs, so a command that fails is in Commands() too; one with a scripted
  // failure is not, as it does not run.
  commands.push_back(command);
  // Flushes all open output streams, so what the test has buffered comes out ahead of the
  // command's output.
  std::fflush(nullptr);
  // As the runtime answers: 0x810D for a command that ended non-zero or by a signal.
  if (!RunShell(commandLine, command.environment)) return 0x810D;
  return 0;
}

Status QuoteCommandWord(const char* word, char* out, std::uint32_t size) {
  // As the runtime does, a shortage of memory is answered, not thrown.
  try {
    // Scripted instead of Record: the call counts towards nth but leaves no line in Calls().
    // Building the name's string may itself run out of memory, hence the try.
    if (Status status = Scripted("QuoteCommandWord")) return status;
  } catch (const std::bad_alloc&) {
    return kStatusNoMemory;
  }
  std::size_t length = std::strlen(word);
  if (length >= size) return 0x010C;
  // The word is copied unquoted with its terminator; tests see it as the caller gave it.
  std::memcpy(out, word, length + 1);
  return 0;
}

Status CheckCommandLine(const char*, char* why, std::uint32_t size) {
  try {
    if (Status status = Scripted("CheckCommandLine")) return status;
  } catch (const std::bad_alloc&) {
    return kStatusNoMemory;
  }
  // Accepts whatever line it is given unless a failure is scripted, with an empty reason.
  if (size > 0) why[0] = '\0';
  return 0;
}

Status DescribeReload(const char* name, char* out, std::uint32_t size) {
  try {
    if (Status status = Scripted("DescribeReload")) return status;
  } catch (const std::bad_alloc&) {
    return kStatusNoMemory;
  }
  if (name == nullptr || out == nullptr || size == 0) return 0x010C;
  // A text too long for out is cut to fit, and the answer is still 0.
  std::snprintf(out, size, "systemctl reload %s", name);
  return 0;
}

Status FindCommand(const char* name, int* found) {
  Status status = Record("FindCommand", name);
  if (status != 0) return status;
  *found = std::find(missingCommands.begin(), missingCommands.end(), name) == missingCommands.end();
  return 0;
}

// Cuts without notice to size - 1 characters and answers the length without the terminator: "error
// text 0x0102" into 6 bytes gives "error" and 5. The test for 0 must come first, or size - 1 would
// wrap round.
static std::uint16_t CopyText(const std::string& text, char* out, std::uint16_t size) {
  if (size == 0) return 0;
  std::size_t length = std::min<std::size_t>(text.size(), size - 1u);
  std::memcpy(out, text.data(), length);
  out[length] = '\0';
  return static_cast<std::uint16_t>(length);
}

// Its wording differs from LoadStatusText's, so a test can tell which of the two supplied a text.
// Record's answer is dropped, so a scripted failure changes nothing.
std::uint16_t LoadErrorText(Status status, char* text, std::uint16_t size) {
  Record("LoadErrorText", Hex(status));
  return CopyText("error text " + Hex(status), text, size);
}
std::uint16_t LoadStatusText(Status status, char* text, std::uint16_t size) {
  Record("LoadStatusText", Hex(status));
  return CopyText("status text " + Hex(status), text, size);
}

Status LogMessage(MessageId id, Status status, ...) {
  const char* text = MessageText(id);
  std::string entry;
  // Without a text there is no telling which arguments follow, so they are left unread.
  if (text == nullptr) {
    entry = "Message " + std::to_string(id) + " not found";
  } else {
    va_list args;
    va_start(args, status);
    entry = Format(text, args);
    va_end(args);
  }
  // An unknown id 7 with status 0x0102 gives "Message 7 not found: 0x0102".
  if (status != 0) entry += ": " + Hex(status);
  Status failure = Record("LogMessage", std::to_string(id) + " " + entry);
  // A message that failed shows in calls but not in the log. Entries are joined without a line
  // break of their own.
  if (failure == 0) log += entry;
  return failure;
}
Status SetTaskStatus(MessageId id) { return Record("SetTaskStatus", std::to_string(id)); }

Status PublishStatistic(const char* facility, const char* name, std::uint16_t flags,
                        std::uint16_t valueType, const void* value) {
  // Only a text may be read as characters. A number is recorded as a fixed word, so expected calls
  // do not depend on the figure.
  std::string shown = valueType == kValueText ? static_cast<const char*>(value) : "(number)";
  return Record("PublishStatistic", std::string(facility) + " " + name + " " +
                                        std::to_string(flags) + " " +
                                        std::to_string(valueType) + " " + shown);
}

Status TraverseStatistics(const char* facility, const char*, StatisticRoutine routine,
                          void* context) {
  Status status = Record("TraverseStatistics", facility);
  if (status != 0) return status;
  for (const Statistic& statistic : statistics) {
    if (statistic.facility != facility) continue;
    // Points into the statistics list itself: to characters for a text, to a double for a number.
    // The routine must go by valueType to read it.
    const void* value = statistic.valueType == kValueText
                            ? static_cast<const void*>(statistic.text.c_str())
                            : static_cast<const void*>(&statistic.number);
    status = routine(context, statistic.facility.c_str(), statistic.name.c_str(),
                     statistic.valueType, value);
    // A non-zero answer from the routine ends the walk and becomes the result.
    if (status != 0) return status;
  }
  return 0;
}

Status FormatStatistic(const char* facility, const char* name, std::uint16_t valueType,
                       const void* value, char* nameText, std::uint16_t nameSize,
                       char* valueText, std::uint16_t valueSize) {
  // What the runtime refuses, it refuses here too (0x010C), leaving both outputs alone: a
  // missing argument, another value type, an infinity, a number whose plain form does not fit.
  if (facility == nullptr || name == nullptr || value == nullptr ||
      (valueType != kValueText && valueType != kValueNumber))
    return 0x010C;
  // Comes after the argument check, so a call refused there is neither recorded nor counted.
  Status status = Record("FormatStatistic", std::string(facility) + "." + name);
  if (status != 0) return status;
  // The shortest plain decimal that reads back to the number, as the runtime's.
  char number[400];
  std::size_t length = 0;
  if (valueType == kValueNumber) {
    double figure = *static_cast<const double*>(value);
    // Infinity minus infinity is not a number, and that equals nothing, so the comparison fails
    // for both.
    if (!(figure - figure == 0)) return 0x010C;   // an infinity or not a number
    // The fixed form has no exponent: 1e21 is written with all 22 digits. The largest double has
    // 309, which the buffer holds.
    length = static_cast<std::size_t>(
        std::to_chars(number, number + sizeof number, figure, std::chars_format::fixed).ptr -
        number);
    // Refused instead of cut, because a cut number reads as another one: 1234 in three bytes would
    // be "12". Names and texts are cut by CopyText.
    if (length >= valueSize) return 0x010C;
  }
  CopyText(std::string(facility) + "." + name, nameText, nameSize);
  if (valueType == kValueText) {
    CopyText(static_cast<const char*>(value), valueText, valueSize);
  } else {
    CopyText(std::string(number, length), valueText, valueSize);
  }
  return 0;
}

Status GetServerName(char* name, std::uint16_t size) {
  Status status = Record("GetServerName");
  if (status != 0) return status;
  CopyText(fake::kServerName, name, size);
  return 0;
}

Status OpenDatabase(const char* name, DbHandle* database) {
  Status status = Record("OpenDatabase", name);
  if (status != 0) return status;
  for (const Database& candidate : databases) {
    if (candidate.name != name) continue;
    *database = nextHandle++;
    // Opening the same name again gives a second handle to the same entry, and each needs its own
    // CloseDatabase.
    openDatabases[*database] = &candidate;
    return 0;
  }
  return 0x0102;
}

Status WriteDatabase(const char* name, std::uint16_t build, const NoteRecord* notes,
                     std::uint32_t noteCount) {
  Status status = Record("WriteDatabase", name);
  if (status != 0) return status;
  Database written{name, build, {}};
  for (std::uint32_t i = 0; i < noteCount; ++i) {
    Note note{notes[i].id, notes[i].noteClass, {}};
    for (std::uint32_t j = 0; j < notes[i].itemCount; ++j) {
      const ItemRecord& item = notes[i].items[j];
      // Names and values are taken by length, since a value may hold zero bytes, as the ones Text
      // and Number build do.
      note.items.push_back({std::string(item.name, item.nameLength),
                            std::string(static_cast<const char*>(item.value), item.valueLength)});
    }
    written.notes.push_back(std::move(note));
  }
  // Open handles point into the list: a database written while one is open is refused.
  if (!openDatabases.empty()) return 0x010E;
  for (Database& database : databases) {
    if (database.name != name) continue;
    // The new content replaces the old one entirely, notes included, and keeps its place in the
    // list.
    database = std::move(written);
    return 0;
  }
  databases.push_back(std::move(written));
  return 0;
}

Status LockDatabases() { return Record("LockDatabases"); }

Status ReloadTask(const char* name, std::uint32_t, std::uint32_t* pid) {
  Status status = Record("ReloadTask", name);
  if (status == 0) *pid = 1;
  return status;
}

Status ReadInputFile(const char* path, char* text, std::uint32_t size, std::uint32_t* length) {
  Status status = Record("ReadInputFile", path);
  if (status != 0) return status;
  // A file that ReplaceFile gave, else none: the tests that read a text run the real runtime.
  auto written = files.find(path);
  if (written == files.end()) return kStatusNoSuchFile;
  const std::string& content = written->second.first;
  // As in ReadWholeFile, the terminator needs a byte of its own.
  if (size == 0 || content.size() >= size) return kStatusFileTooLarge;
  std::memcpy(text, content.data(), content.size());
  text[content.size()] = '\0';
  *length = static_cast<std::uint32_t>(content.size());
  return 0;
}

Status CheckDatabaseFile(const char* name) {
  Status status = Record("CheckDatabaseFile", name);
  if (status != 0) return status;
  // Looks for the name alone and opens no handle, so there is nothing to close after it.
  for (const Database& database : databases)
    if (database.name == name) return 0;
  return 0x0102;
}

Status CloseDatabase(DbHandle database) {
  Status status = Record("CloseDatabase");
  if (status != 0) return status;
  // A handle that is unknown or already closed erases nothing and gives 0x0107. Notes opened
  // through it stay in openNotes until CloseNote.
  return openDatabases.erase(database) == 1 ? 0 : 0x0107;
}

Status GetDatabaseBuild(DbHandle database, std::uint16_t* build) {
  Status status = Record("GetDatabaseBuild");
  if (status != 0) return status;
  auto it = openDatabases.find(database);
  if (it == openDatabases.end()) return 0x0107;
  *build = it->second->build;
  return 0;
}

// Null for an unknown handle as well as an unknown id, so GetNoteInfo and OpenNote answer 0x0106
// in both cases.
static const Note* FindNote(DbHandle database, NoteId id) {
  auto it = openDatabases.find(database);
  if (it == openDatabases.end()) return nullptr;
  for (const Note& note : it->second->notes)
    if (note.id == id) return &note;
  return nullptr;
}

Status SearchDatabase(DbHandle database, const void*, const char* viewTitle, std::uint16_t,
                      std::uint16_t classMask, const void*, SearchRoutine routine, void* param,
                      void*) {
  Status status = Record("SearchDatabase", viewTitle != nullptr ? viewTitle : "-");
  if (status != 0) return status;
  auto it = openDatabases.find(database);
  if (it == openDatabases.end()) return 0x0107;
  for (const Note& note : it->second->notes) {
    // One shared bit is enough: a mask of 3 takes classes 1 and 2 but not 4, and a mask of 0 takes
    // none.
    if ((note.noteClass & classMask) == 0) continue;
    unsigned char match[kMatchRecordSize] = {};
    // Copied byte by byte, as the offset need not be aligned. The class follows straight after the
    // four bytes of the id.
    std::memcpy(match + kMatchNoteIdOffset, &note.id, 4);
    std::memcpy(match + kMatchNoteIdOffset + 4, &note.noteClass, 2);
    // The record is a local of this loop, so the routine has to copy what it wants to keep.
    status = routine(param, match, nullptr);
    if (status != 0) return status;
  }
  return 0;
}

Status GetNoteInfo(DbHandle database, NoteId id, void* originator, void* modified,
                   std::uint16_t* noteClass) {
  Status status = Record("GetNoteInfo", std::to_string(id));
  if (status != 0) return status;
  const Note* note = FindNote(database, id);
  if (note == nullptr) return 0x0106;
  // The caller's buffers must hold 28 and 8 bytes; both are filled with zeros, as the notes here
  // carry no such data.
  std::memset(originator, 0, 28);
  std::memset(modified, 0, 8);
  *noteClass = note->noteClass;
  return 0;
}

Status OpenNote(DbHandle database, NoteId id, std::uint16_t, NoteHandle* handle) {
  Status status = Record("OpenNote", std::to_string(id));
  if (status != 0) return status;
  const Note* note = FindNote(database, id);
  if (note == nullptr) return 0x0106;
  *handle = nextHandle++;
  // Holds a pointer to the note, not a copy, so it relies on the database list staying unchanged.
  openNotes[*handle] = note;
  return 0;
}

Status ScanNoteItems(NoteHandle handle, ItemRoutine routine, void* param) {
  Status status = Record("ScanNoteItems");
  if (status != 0) return status;
  auto it = openNotes.find(handle);
  if (it == openNotes.end()) return 0x0107;
  for (const Item& item : it->second->items) {
    // Items come in the order they were added. The length covers the type bytes too: a value made
    // by Text("ab") arrives with 4.
    status = routine(0, 0, item.name.data(), static_cast<std::uint16_t>(item.name.size()),
                     item.value.data(), static_cast<std::uint32_t>(item.value.size()), param);
    if (status != 0) return status;
  }
  return 0;
}

Status CloseNote(NoteHandle handle) {
  Status status = Record("CloseNote");
  // A scripted failure leaves the note open, and OpenHandles goes on counting it.
  if (status != 0) return status;
  return openNotes.erase(handle) == 1 ? 0 : 0x0107;
}
