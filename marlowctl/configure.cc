// marlowctl apply, export and check FILE: the configuration text, checked, written into the
// configuration databases, and read back out of them.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "config/loader.h"
#include "config/model.h"
#include "config/parser.h"
#include "config/text.h"
#include "config/tuning.h"
#include "marlowctl/commands.h"
#include "monitor/evaluate.h"
#include "startup/nnotes.h"

namespace {

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsageError = 64;
constexpr std::uint16_t kTextLimit = 255;

constexpr const char* kDirectoryDatabase = "NAMES.NSF";
constexpr const char* kEventDatabase = "EVENTS4.NSF";
// Builds that give each version to a new directory database (118 and below read as version 3).
constexpr std::uint16_t kLastVersion3Build = 118;
constexpr std::uint16_t kVersion3Build = 100;
constexpr std::uint16_t kVersion4Build = 166;
constexpr std::uint32_t kIntervalPosition = 25;
constexpr std::int32_t kVersion4Interval = 900;
// A configuration text is a few kilobytes: a larger input is refused whole, as the state reader
// refuses a state file past its bound, and the faults of a text are said up to a count.
constexpr std::uint32_t kTextFileLimit = 1024 * 1024;
constexpr std::size_t kFaultsShown = 100;

constexpr const char* kApplyUsage = "usage: marlowctl apply [--dry-run] [--init] FILE\n";
constexpr const char* kExportUsage = "usage: marlowctl export\n";
constexpr const char* kRestartHint =
    "marlowd reads its configuration at start: reload it to use this one "
    "(marlowctl reload, or %s).\n";

// A document as a database holds it.
struct StoredNote {
  NoteId id;
  std::uint16_t noteClass;
  DocumentItems items;
  bool fromText = false;   // one of the text's documents, not one that was there
};

// A database as it is read, or as it is to be written.
struct StoredDatabase {
  bool exists = false;
  bool hasBuild = false;
  std::uint16_t build = 0;
  std::vector<StoredNote> notes;
};

// Written by the routines of ReadDatabase while its search runs.
DbHandle ReadingDb = 0;
StoredDatabase* Reading = nullptr;
// Written by the sinks while export's load runs.
std::vector<std::string> Findings;
std::vector<std::string> OriginalArguments;
// The documents that stored something into the model, by database and note; written by
// KeepOutcome while a load runs.
std::set<std::pair<std::string, NoteId>> Storing;
// The lines of a text's tables by the note ids its documents get in check FILE; written by
// CheckTextCommand, read by PrintTextFinding.
std::vector<std::uint32_t> NoteLines;
const char* CheckedPath = "";
int TextFindings = 0;

bool IsHelp(int argc, char** argv) {
  return argc == 1 && (std::strcmp(argv[0], "--help") == 0 || std::strcmp(argv[0], "-h") == 0);
}

std::string StatusText(Status status) {
  char text[kTextLimit + 1];
  LoadErrorText(status, text, sizeof text);
  return text;
}

int Fail(const char* command, const std::string& why) {
  std::fprintf(stderr, "marlowctl %s: %s\n", command, why.c_str());
  std::fflush(stderr);
  return kFailed;
}

// Reads the whole file at path into text, at most kTextFileLimit bytes; false with the reason
// in why when it cannot be read.
bool ReadTextFile(const std::string& path, std::string* text, std::string* why) {
  std::string buffer(kTextFileLimit + 1, '\0');
  std::uint32_t length = 0;
  Status status = ReadInputFile(path.c_str(), buffer.data(),
                                static_cast<std::uint32_t>(buffer.size()), &length);
  if (status == kStatusFileTooLarge) {
    *why = "it holds more than 1 MiB, which no configuration text needs";
    return false;
  }
  if (status != 0) {
    *why = StatusText(status);
    return false;
  }
  buffer.resize(length);
  *text = std::move(buffer);
  return true;
}

// Reads and checks the text at path; prints each fault as FILE:LINE:COLUMN: what, the first
// kFaultsShown of them and how many more there are.
bool ReadChecked(const char* command, const std::string& path, ConfigurationText* configuration) {
  std::string text, why;
  if (!ReadTextFile(path, &text, &why)) {
    Fail(command, path + " cannot be read: " + why);
    return false;
  }
  std::vector<TextError> errors;
  if (ReadConfigurationText(text, configuration, &errors)) return true;
  for (std::size_t i = 0; i < errors.size() && i < kFaultsShown; ++i)
    std::fprintf(stderr, "%s:%u:%u: %s\n", path.c_str(), errors[i].line, errors[i].column,
                 errors[i].what.c_str());
  if (errors.size() > kFaultsShown) {
    std::fprintf(stderr, "%s: %zu more faults not shown\n", path.c_str(),
                 errors.size() - kFaultsShown);
  }
  std::fflush(stderr);
  return false;
}

Status KeepItem(std::uint16_t, std::uint16_t, const char* name, std::uint16_t nameLength,
                const void* value, std::uint32_t valueLength, void* param) {
  static_cast<StoredNote*>(param)->items.push_back(
      {std::string(name, nameLength), std::string(static_cast<const char*>(value), valueLength)});
  return 0;
}

Status KeepNote(void*, const void* match, const void*) {
  const unsigned char* id = static_cast<const unsigned char*>(match) + kMatchNoteIdOffset;
  StoredNote note{static_cast<NoteId>(id[0]) | static_cast<NoteId>(id[1]) << 8 |
                      static_cast<NoteId>(id[2]) << 16 | static_cast<NoteId>(id[3]) << 24,
                  static_cast<std::uint16_t>(id[4] | id[5] << 8), {}};
  NoteHandle handle;
  if (Status status = OpenNote(ReadingDb, note.id, 0, &handle)) return status;
  Status status = ScanNoteItems(handle, KeepItem, &note);
  Status closed = CloseNote(handle);
  if (status == 0) status = closed;
  if (status == 0) Reading->notes.push_back(std::move(note));
  return status;
}

// Reads every note of the database name, of every class, with its build number. A missing
// database is no failure: it is one to be made.
Status ReadDatabase(const char* name, StoredDatabase* database) {
  *database = StoredDatabase{};
  Status status = CheckDatabaseFile(name);
  if (status == kStatusNoDatabaseFile) return 0;
  if (status != 0) return status;
  status = OpenDatabase(name, &ReadingDb);
  if (status != 0) return status;
  database->exists = true;
  database->hasBuild = GetDatabaseBuild(ReadingDb, &database->build) == 0;
  Reading = database;
  status = SearchDatabase(ReadingDb, nullptr, nullptr, 0, 0xFFFF, nullptr, KeepNote, nullptr,
                          nullptr);
  Reading = nullptr;
  CloseDatabase(ReadingDb);
  return status;
}

// The text of a text item value; empty for anything else.
std::string ItemText(const DocumentItem& item) {
  if (item.value.size() < 2 || item.value[0] != 1 || item.value[1] != 0) return {};
  return item.value.substr(2);
}

// The form of a document as the parser tells it: the text of a first item named "Form".
std::string FormOf(const StoredNote& note) {
  if (note.items.empty() || note.items[0].name != "Form") return {};
  return ItemText(note.items[0]);
}

bool IsMonitorOrEvent(const StoredNote& note) {
  std::string form = FormOf(note);
  return form == "Statistic Monitor" || form == "Event";
}

// Whether the parser reads this Server document's interval: its item 2 begins with 0 or 1.
bool IsReadServer(const StoredNote& note) {
  if (FormOf(note) != "Server" || note.items.size() < 2) return false;
  std::string second = ItemText(note.items[1]);
  return !second.empty() && (second[0] == '0' || second[0] == '1');
}

// Appends the text's documents after the notes already there, with ids above theirs and above
// those of the notes that were there before, so that no id of a document taken away comes back.
bool AppendDocuments(StoredDatabase* database, const StoredDatabase& old,
                     std::vector<DocumentItems> documents) {
  NoteId last = 0;
  for (const StoredNote& note : database->notes) last = std::max(last, note.id);
  for (const StoredNote& note : old.notes) last = std::max(last, note.id);
  for (DocumentItems& items : documents) {
    if (last == 0xFFFFFFFFu) return false;
    database->notes.push_back({++last, kNoteClassDocument, std::move(items), true});
  }
  return true;
}

// Sets item 25 of a Server document to the interval, with empty texts before it where the
// document is shorter.
void SetInterval(StoredNote* note, std::int32_t interval) {
  while (note->items.size() < kIntervalPosition)
    note->items.push_back({"Field" + std::to_string(note->items.size() + 1), TextValue("")});
  note->items[kIntervalPosition - 1] = {"Interval", NumberValue(interval)};
}

// The build a directory database keeps for version: its own where that gives the version.
std::uint16_t BuildFor(const StoredDatabase& names, std::int32_t version) {
  if (names.hasBuild && (names.build > kLastVersion3Build) == (version == 4)) return names.build;
  return version == 4 ? kVersion4Build : kVersion3Build;
}

bool SameNotes(const StoredDatabase& a, const StoredDatabase& b) {
  if (a.exists != b.exists || a.hasBuild != b.hasBuild || a.build != b.build ||
      a.notes.size() != b.notes.size())
    return false;
  for (std::size_t i = 0; i < a.notes.size(); ++i) {
    const StoredNote& x = a.notes[i];
    const StoredNote& y = b.notes[i];
    if (x.id != y.id || x.noteClass != y.noteClass || x.items.size() != y.items.size()) return false;
    for (std::size_t j = 0; j < x.items.size(); ++j)
      if (x.items[j].name != y.items[j].name || x.items[j].value != y.items[j].value) return false;
  }
  return true;
}

Status Write(const char* name, const StoredDatabase& database) {
  std::vector<std::vector<ItemRecord>> items;
  std::vector<NoteRecord> notes;
  items.reserve(database.notes.size());
  for (const StoredNote& note : database.notes) {
    std::vector<ItemRecord>& records = items.emplace_back();
    for (const DocumentItem& item : note.items) {
      records.push_back({item.name.data(), static_cast<std::uint16_t>(item.name.size()),
                         item.value.data(), static_cast<std::uint32_t>(item.value.size())});
    }
    notes.push_back({note.id, note.noteClass, records.data(),
                     static_cast<std::uint32_t>(records.size())});
  }
  return WriteDatabase(name, database.build, notes.data(), static_cast<std::uint32_t>(notes.size()));
}

void KeepOutcome(const char* database, NoteId note, DocumentKind, bool stored) {
  if (stored) Storing.insert({database, note});
}

void DropFinding(const char*, NoteId, const char*, const char*) {}

// The configuration the data directory holds now, as the task would read it, and in Storing the
// documents that the task reads it from; empty where it cannot be read. The load says nothing:
// the documents it passes over are apply's to keep as they are, and export's to tell.
ConfigurationText CurrentConfiguration(bool* readable) {
  ResetConfiguration();
  Storing.clear();
  ForwardList = new (std::nothrow) ForwardEntry[kForwardRows]();
  if (ForwardList == nullptr) {
    *readable = false;
    return {};
  }
  LoadLogging = 0;
  ConfigurationReasons = DropFinding;
  DocumentsRead = KeepOutcome;
  *readable = LoadConfiguration() == 0 && LoadTuning() == 0;
  DocumentsRead = nullptr;
  ConfigurationReasons = nullptr;
  LoadLogging = 1;
  ConfigurationText current = ConfigurationFromModel();
  delete[] ForwardList;
  ForwardList = nullptr;
  return current;
}

bool SameRule(const RuleText& a, const RuleText& b) {
  return a.eventType == b.eventType && a.severityClass == b.severityClass &&
         a.command == b.command && a.arguments == b.arguments;
}

// What changes between the configuration now and the new one, one line each; none when the
// task would read the same. This one comparison decides whether apply writes, and says what.
std::vector<std::string> Changes(const ConfigurationText& now, const ConfigurationText& next) {
  std::vector<std::string> changes;
  if (now.version != next.version)
    changes.push_back("version: " + std::to_string(now.version) + " -> " + std::to_string(next.version));
  if (now.interval != next.interval)
    changes.push_back("interval: " + std::to_string(now.interval) + " -> " + std::to_string(next.interval));
  for (const ThresholdText& threshold : next.thresholds) {
    auto old = std::find_if(now.thresholds.begin(), now.thresholds.end(),
                            [&](const ThresholdText& t) { return t.statistic == threshold.statistic; });
    if (old == now.thresholds.end()) {
      changes.push_back("threshold added: " + DescribeThreshold(threshold));
    } else if (old->op != threshold.op || old->value != threshold.value ||
               !SameTuning(*old, threshold)) {
      changes.push_back("threshold changed: " + DescribeThreshold(*old) + " -> " +
                        DescribeThreshold(threshold));
    }
  }
  for (const ThresholdText& threshold : now.thresholds) {
    if (std::none_of(next.thresholds.begin(), next.thresholds.end(),
                     [&](const ThresholdText& t) { return t.statistic == threshold.statistic; }))
      changes.push_back("threshold removed: " + DescribeThreshold(threshold));
  }
  // Rules have no name: each one the new list lacks is removed, each one it adds is added,
  // counted as often as it stands there.
  std::vector<RuleText> left = now.rules;
  std::vector<RuleText> added;
  for (const RuleText& rule : next.rules) {
    auto same = std::find_if(left.begin(), left.end(), [&](const RuleText& r) { return SameRule(r, rule); });
    if (same != left.end()) left.erase(same);
    else added.push_back(rule);
  }
  for (const RuleText& rule : left) changes.push_back("rule removed: " + DescribeRule(rule));
  for (const RuleText& rule : added) changes.push_back("rule added: " + DescribeRule(rule));
  if (changes.empty() && now.rules.size() == next.rules.size()) {
    for (std::size_t i = 0; i < now.rules.size(); ++i) {
      if (!SameRule(now.rules[i], next.rules[i])) {
        changes.push_back("rules: the same rules in another order");
        break;
      }
    }
  }
  return changes;
}

void KeepFinding(const char* database, NoteId note, const char* form, const char* reason) {
  char line[512];
  if (note != 0) {
    std::snprintf(line, sizeof line, "%s note %#010lx%s%s%s: %s", database,
                  static_cast<unsigned long>(note), form[0] != '\0' ? ", Form \"" : "", form,
                  form[0] != '\0' ? "\"" : "", reason);
  } else {
    std::snprintf(line, sizeof line, "%s%s%s%s: %s", database, form[0] != '\0' ? ", Form \"" : "",
                  form, form[0] != '\0' ? "\"" : "", reason);
  }
  Findings.push_back(line);
}

void KeepArguments(const char* text) { OriginalArguments.push_back(text); }

// A database the task would read through a link, or that is no regular file, is refused.
bool Refused(const char* command, const char* name) {
  Status status = CheckDatabaseFile(name);
  if (status == 0 || status == kStatusNoDatabaseFile) return false;
  Fail(command, std::string(name) + ": " + StatusText(status));
  return true;
}

// Prints the changes, one line each, or "no change": all that apply prints on standard output.
void PrintChanges(const std::vector<std::string>& changes) {
  for (const std::string& change : changes) std::printf("%s\n", change.c_str());
  if (changes.empty()) std::puts("no change");
  std::fflush(stdout);
}

// The statistic a Statistic Monitor document names at item 4, as the parser reads it: up to a
// zero byte.
std::string StatisticOf(const StoredNote& note) {
  return note.items.size() >= 4 ? ItemText(note.items[3]).c_str() : "";
}

// Whether apply replaces a configuration document that is there now: the task reads something
// from it, or it names a statistic that the text gives a threshold. Every other document stays
// as it is, also one the task passes over, which export shows.
bool Replaced(const char* database, const StoredNote& note, const ConfigurationText& configuration) {
  // The tuning is the text's alone, wherever a document of it stands.
  if ((note.noteClass & kNoteClassDocument) != 0 && IsTuningForm(FormOf(note))) return true;
  if ((note.noteClass & kNoteClassDocument) == 0 || !IsMonitorOrEvent(note)) return false;
  if (Storing.count({database, note.id}) != 0) return true;
  if (FormOf(note) != "Statistic Monitor") return false;
  std::string statistic = StatisticOf(note);
  return std::any_of(configuration.thresholds.begin(), configuration.thresholds.end(),
                     [&](const ThresholdText& t) { return t.statistic == statistic; });
}

// The documents of a database as the task's load finds them: the documents only, by id.
std::vector<const StoredNote*> LoadOrder(const StoredDatabase& stored) {
  std::vector<const StoredNote*> notes;
  for (const StoredNote& note : stored.notes)
    if ((note.noteClass & kNoteClassDocument) != 0) notes.push_back(&note);
  std::sort(notes.begin(), notes.end(),
            [](const StoredNote* a, const StoredNote* b) { return a->id < b->id; });
  return notes;
}

// Reads the documents of a database as the task's load does.
void ReadStored(const char* database, const StoredDatabase& stored, bool configurationOnly) {
  for (const StoredNote* note : LoadOrder(stored))
    ReadDocument(database, note->id, note->items, configurationOnly);
}

// The configuration the task would read from these databases of version, and in Storing the
// documents it reads it from. ForwardList must be allocated.
ConfigurationText ReadsAs(const StoredDatabase& names, const StoredDatabase& events,
                          std::int32_t version) {
  ResetConfiguration();
  std::fill(ForwardList, ForwardList + kForwardRows, ForwardEntry{});
  Storing.clear();
  PlatformVersion = version;
  ConfigurationReasons = DropFinding;
  DocumentsRead = KeepOutcome;
  ReadStored(kDirectoryDatabase, names, false);
  if (version == 4) {
    MonitorInterval = kVersion4Interval;
    ReadStored(kEventDatabase, events, true);
  }
  // The tuning, after the thresholds it tunes, from where the version keeps the configuration.
  const char* database = version == 4 ? kEventDatabase : kDirectoryDatabase;
  for (const StoredNote* note : LoadOrder(version == 4 ? events : names))
    ReadTuningDocument(database, note->id, note->items);
  DocumentsRead = nullptr;
  ConfigurationReasons = nullptr;
  return ConfigurationFromModel();
}

// The databases the configuration goes into, composed from those there now: the configuration
// documents the task reads, and those that name a threshold of the text, are replaced by the
// text's; everything else is kept. Answers false, with the reason in why, when no composition
// reads as the text says. ForwardList must be allocated.
bool Compose(const ConfigurationText& configuration, const StoredDatabase& names,
             const StoredDatabase& events, StoredDatabase* newNames, StoredDatabase* newEvents,
             std::string* why) {
  bool version4 = configuration.version == 4;
  *newNames = names;
  newNames->exists = true;
  newNames->hasBuild = true;
  newNames->build = BuildFor(names, configuration.version);
  std::erase_if(newNames->notes, [&](const StoredNote& note) {
    return Replaced(kDirectoryDatabase, note, configuration);
  });
  std::vector<DocumentItems> documents = ConfigurationDocuments(configuration);
  bool appended;
  if (version4) {
    // The directory's Server documents are the servers' own; version 4 does not read their
    // interval, and they stay as they are.
    *newEvents = events;
    newEvents->exists = true;
    if (!events.hasBuild) {
      newEvents->hasBuild = true;
      newEvents->build = newNames->build;
    }
    std::erase_if(newEvents->notes, [&](const StoredNote& note) {
      return FormOf(note) == "Server" || Replaced(kEventDatabase, note, configuration);
    });
    documents.push_back(ServerDocument(configuration.interval));
    appended = AppendDocuments(newEvents, events, std::move(documents));
  } else {
    // Version 3 reads the interval from the directory's Server documents: each one gets it, and
    // a directory without one that is read gets one.
    bool serverRead = false;
    for (StoredNote& note : newNames->notes) {
      if (FormOf(note) != "Server") continue;
      SetInterval(&note, configuration.interval);
      serverRead = serverRead || IsReadServer(note);
    }
    if (!serverRead) documents.push_back(ServerDocument(configuration.interval));
    appended = AppendDocuments(newNames, names, std::move(documents));
  }
  if (!appended) {
    *why = "no note id is left for the configuration documents";
    return false;
  }
  // A kept document that the task passes over now may be read beside the text's (under the
  // other version's layout, or once fewer rules fill the list): it goes too, until the
  // databases read exactly as the text says. Each round removes one at least.
  std::vector<std::string> otherwise;
  for (;;) {
    ConfigurationText read = ReadsAs(*newNames, *newEvents, configuration.version);
    otherwise = Changes(read, configuration);
    if (otherwise.empty()) return true;
    std::size_t before = newNames->notes.size() + newEvents->notes.size();
    auto keptAndRead = [&](const char* database) {
      return [database](const StoredNote& note) {
        return !note.fromText && FormOf(note) != "Server" && Storing.count({database, note.id}) != 0;
      };
    };
    std::erase_if(newNames->notes, keptAndRead(kDirectoryDatabase));
    if (version4) std::erase_if(newEvents->notes, keptAndRead(kEventDatabase));
    if (newNames->notes.size() + newEvents->notes.size() == before) break;
  }
  *why = "the databases would not read as the text says (" + otherwise[0] + ")";
  return false;
}

// The data directory as the runtime finds it, for the line that says where apply writes.
std::string DataDirectoryShown() {
  const char* data = std::getenv("NNOTES_DATA");
  bool set = data != nullptr && *data != '\0';
  std::error_code error;
  std::filesystem::path path = std::filesystem::absolute(set ? data : ".", error);
  std::string shown = error ? std::string(set ? data : ".") : path.lexically_normal().string();
  if (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  return shown + (set ? " (NNOTES_DATA)" : " (the current directory: NNOTES_DATA is not set)");
}

// A finding about a text's documents, said where the text holds what it concerns.
void PrintTextFinding(const char*, NoteId note, const char*, const char* reason) {
  ++TextFindings;
  std::string said = reason;
  // The note a reason names is a table of the text: say its line.
  for (std::size_t id = 1; id < NoteLines.size(); ++id) {
    char name[32];
    std::snprintf(name, sizeof name, "note %#010lx", static_cast<unsigned long>(id));
    for (std::size_t at; (at = said.find(name)) != std::string::npos;)
      said.replace(at, std::strlen(name), "line " + std::to_string(NoteLines[id]));
  }
  std::uint32_t line = note < NoteLines.size() ? NoteLines[note] : 0;
  if (line != 0) std::printf("%s:%u: %s\n", CheckedPath, line, said.c_str());
  else std::printf("%s: %s\n", CheckedPath, said.c_str());
  std::fflush(stdout);
}

}  // namespace

int ApplyCommand(int argc, char** argv) {
  // 1. The arguments: --dry-run, --init and the file.
  if (IsHelp(argc, argv)) {
    std::fputs(kApplyUsage, stdout);
    return kDone;
  }
  bool dryRun = false, init = false;
  int at = 0;
  for (; at < argc - 1; ++at) {
    if (std::strcmp(argv[at], "--dry-run") == 0 && !dryRun) dryRun = true;
    else if (std::strcmp(argv[at], "--init") == 0 && !init) init = true;
    else break;
  }
  if (argc == 0 || at != argc - 1 || argv[at][0] == '\0' ||
      (argv[at][0] == '-' && argv[at][1] != '\0')) {
    std::fputs(kApplyUsage, stderr);
    return kUsageError;
  }
  std::string path = argv[at];

  // 2. The text, checked whole before anything is read or written.
  ConfigurationText configuration;
  if (!ReadChecked("apply", path, &configuration)) return kFailed;

  // 3. The runtime, as marlist starts it; where it writes, said on standard error so that
  //    standard output holds only what changes.
  if (Status status = InitRuntime(0, argv)) return Fail("apply", StatusText(status));
  std::fprintf(stderr, "marlowctl apply: data directory %s\n", DataDirectoryShown().c_str());
  std::fflush(stderr);

  // 4. The one writer of the databases from here on; then what the directory holds now. A link
  //    or a non-regular file where a database goes stops it, and so does a directory that
  //    holds no configuration unless --init says to make one there.
  int result = kFailed;
  StoredDatabase names, events, newNames, newEvents;
  bool readable = false;
  bool wroteEvents = false;
  ConfigurationText current;
  std::vector<std::string> changes;
  std::string why;
  Status status = dryRun ? Status{0} : LockDatabases();
  if (status != 0) {
    Fail("apply", "the databases cannot be locked: " + StatusText(status));
    goto end;
  }
  if (Refused("apply", kDirectoryDatabase) || Refused("apply", kEventDatabase)) goto end;
  if (!init && CheckDatabaseFile(kDirectoryDatabase) == kStatusNoDatabaseFile) {
    Fail("apply", "there is no NAMES.NSF in the data directory: give --init to make the "
                  "configuration databases there, or set NNOTES_DATA to the server's");
    goto end;
  }
  current = CurrentConfiguration(&readable);
  status = ReadDatabase(kDirectoryDatabase, &names);
  if (status == 0 && configuration.version == 4) status = ReadDatabase(kEventDatabase, &events);
  if (status != 0) {
    Fail("apply", "the configuration databases cannot be read: " + StatusText(status));
    goto end;
  }
  if (!readable) {
    // Nothing is read now: everything the text holds is new.
    current = ConfigurationText{};
    current.version = configuration.version;
    current.interval = 0;
  }

  // 5. What changes: the one comparison that decides whether anything is written. A dry run
  //    says it now; apply once it is written.
  changes = Changes(current, configuration);
  if (changes.empty() || dryRun) {
    PrintChanges(changes);
    result = kDone;
    goto end;
  }

  // 6. The new databases, which must read as the text says.
  ForwardList = new (std::nothrow) ForwardEntry[kForwardRows]();
  if (ForwardList == nullptr) {
    Fail("apply", "cannot get memory");
    goto end;
  }
  if (!Compose(configuration, names, events, &newNames, &newEvents, &why)) {
    Fail("apply", why + "; nothing is written");
    goto end;
  }

  // 7. The event database first, so that a directory that says version 4 finds it complete.
  //    When the directory then cannot be written, the event database gets its old documents
  //    back, so that a failed apply leaves the configuration as it was.
  wroteEvents = configuration.version == 4 && !SameNotes(events, newEvents);
  if (wroteEvents) {
    status = Write(kEventDatabase, newEvents);
    if (status != 0) {
      Fail("apply", std::string(kEventDatabase) + " cannot be written: " + StatusText(status));
      goto end;
    }
  }
  if (!SameNotes(names, newNames)) {
    status = Write(kDirectoryDatabase, newNames);
    if (status != 0) {
      Fail("apply", std::string(kDirectoryDatabase) + " cannot be written: " + StatusText(status));
      if (wroteEvents && events.exists && Write(kEventDatabase, events) != 0)
        Fail("apply", std::string(kEventDatabase) + " holds the new configuration, " +
                          kDirectoryDatabase + " the old one");
      goto end;
    }
  }

  // 8. What changed, and how the task comes to read it.
  PrintChanges(changes);
  // The system's own way to reload comes from the runtime (systemd's, or the service's).
  char reload[80];
  if (DescribeReload("marlowd", reload, sizeof reload) != 0)
    std::snprintf(reload, sizeof reload, "a restart");
  std::fprintf(stderr, kRestartHint, reload);
  std::fflush(stderr);
  result = kDone;
end:
  delete[] ForwardList;
  ForwardList = nullptr;
  TermRuntime();
  return result;
}

int ExportCommand(int argc, char** argv) {
  // 1. The command takes no arguments.
  if (IsHelp(argc, argv)) {
    std::fputs(kExportUsage, stdout);
    return kDone;
  }
  if (argc > 0) {
    std::fprintf(stderr, "marlowctl export: unexpected argument '%s'\n%s", argv[0], kExportUsage);
    return kUsageError;
  }

  // 2. The runtime; databases reached through a link, or that are no regular files, are refused.
  if (Status status = InitRuntime(0, argv)) return Fail("export", StatusText(status));
  if (Refused("export", kDirectoryDatabase) || Refused("export", kEventDatabase)) {
    TermRuntime();
    return kFailed;
  }

  // 3. The load, as the task reads it, telling why for every document passed over or read
  //    otherwise, and what each rule's document holds.
  ForwardList = new (std::nothrow) ForwardEntry[kForwardRows]();
  if (ForwardList == nullptr) {
    TermRuntime();
    return Fail("export", "cannot get memory");
  }
  Findings.clear();
  OriginalArguments.clear();
  ConfigurationReasons = KeepFinding;
  RuleArgumentsRead = KeepArguments;
  LoadLogging = 0;
  bool loaded = LoadConfiguration() == 0 && LoadTuning() == 0;
  LoadLogging = 1;
  RuleArgumentsRead = nullptr;
  ConfigurationReasons = nullptr;
  ConfigurationText configuration = ConfigurationFromModel();
  delete[] ForwardList;
  ForwardList = nullptr;
  Status names = CheckDatabaseFile(kDirectoryDatabase);
  TermRuntime();
  if (!loaded) {
    return Fail("export", names == kStatusNoDatabaseFile
                              ? "there is no NAMES.NSF in the data directory"
                              : "the configuration cannot be read (marlist tells why)");
  }

  // 4. The text, with the remarks that say what the task does otherwise than written.
  TextRemarks remarks;
  remarks.header.push_back("The event configuration as marlowd reads it (marlowctl export).");
  if (configuration.version == 4 && DirectoryInterval != 0 &&
      DirectoryInterval != configuration.interval) {
    remarks.header.push_back("NAMES.NSF's Server document sets the interval " +
                             std::to_string(DirectoryInterval) +
                             ", which version 4 does not read.");
  }
  for (std::size_t i = 0; i < configuration.rules.size(); ++i) {
    // Said where the task reads the document's text otherwise, unless apply wrote it so. A
    // warning rule's arguments run as written.
    const std::string original = i < OriginalArguments.size() ? OriginalArguments[i] : "";
    const std::string& arguments = configuration.rules[i].arguments;
    bool otherwise = configuration.rules[i].severityClass != 'W' && original != arguments &&
                     original != DocumentArguments(arguments);
    remarks.arguments.push_back(otherwise ? "the document holds " + original : "");
  }
  if (!Findings.empty()) {
    remarks.trailer.push_back("Passed over, or read otherwise than written (apply keeps the "
                              "documents passed over):");
    remarks.trailer.insert(remarks.trailer.end(), Findings.begin(), Findings.end());
  }
  std::vector<std::string> unwritten;
  std::fputs(WriteConfigurationText(configuration, remarks, &unwritten).c_str(), stdout);
  std::fflush(stdout);

  // 5. What the text cannot say fails the export: apply of it would give another configuration.
  for (const std::string& what : unwritten)
    Fail("export", "not written, as apply would refuse it or read it otherwise: " + what);
  return unwritten.empty() ? kDone : kFailed;
}

int CheckTextCommand(const char* path) {
  // 1. The text itself.
  ConfigurationText configuration;
  if (!ReadChecked("check", path, &configuration)) return kFailed;

  // 2. The documents apply would write of it into an empty directory, read as the task reads
  //    them; every finding that check makes of the databases is said of the text's lines. What
  //    this machine supplies is not judged: the text may be meant for another.
  ForwardList = new (std::nothrow) ForwardEntry[kForwardRows]();
  if (ForwardList == nullptr) return Fail("check", "cannot get memory");
  std::vector<DocumentItems> documents = ConfigurationDocuments(configuration);
  documents.push_back(ServerDocument(configuration.interval));
  NoteLines.assign(1, 0);
  for (std::uint32_t line : DocumentLines(configuration)) NoteLines.push_back(line);
  NoteLines.push_back(0);
  CheckedPath = path;
  TextFindings = 0;
  ResetConfiguration();
  PlatformVersion = configuration.version;
  ConfigurationReasons = PrintTextFinding;
  const char* database = configuration.version == 4 ? kEventDatabase : kDirectoryDatabase;
  if (configuration.version == 4) MonitorInterval = kVersion4Interval;
  for (std::size_t i = 0; i < documents.size(); ++i)
    ReadDocument(database, static_cast<NoteId>(i + 1), documents[i], configuration.version == 4);
  for (std::size_t i = 0; i < documents.size(); ++i)
    ReadTuningDocument(database, static_cast<NoteId>(i + 1), documents[i]);
  ExplainRules(PrintTextFinding);
  ConfigurationReasons = nullptr;
  delete[] ForwardList;
  ForwardList = nullptr;

  // 3. The count, and whether anything was found.
  std::printf("%s: %zu threshold%s, %zu rule%s, interval %d, version %d", path,
              configuration.thresholds.size(), configuration.thresholds.size() == 1 ? "" : "s",
              configuration.rules.size(), configuration.rules.size() == 1 ? "" : "s",
              configuration.interval, configuration.version);
  if (TextFindings > 0) std::printf("; %d finding%s", TextFindings, TextFindings == 1 ? "" : "s");
  std::printf("\n");
  std::fflush(stdout);
  return TextFindings == 0 ? kDone : kFailed;
}
