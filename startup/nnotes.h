// The operations of the server runtime `nnotes` that both programs call; the only runtime header they include.
#ifndef MARLOW_STARTUP_NNOTES_H_
#define MARLOW_STARTUP_NNOTES_H_

#include <cstdint>

using Status = std::uint16_t;       // 0 is success; bit 15 set: never shown on the console
using MessageId = std::uint16_t;    // an id of the program's message table
using DbHandle = std::uint32_t;     // an open database
using NoteHandle = std::uint32_t;   // an open document
using NoteId = std::uint32_t;       // a document's id within its database
using TaskModule = std::uint32_t;   // the task's resource module

// Value types of a statistic or published value.
constexpr std::uint16_t kValueText = 1;    // value points to a NUL-terminated text
constexpr std::uint16_t kValueNumber = 2;  // value points to a double

// Type words of an item value as ScanNoteItems hands it over.
constexpr std::uint16_t kItemText = 0x0001;     // the text's bytes follow
constexpr std::uint16_t kItemNumber = 0x0002;   // an 8-byte little-endian double follows

// Statuses of the runtime that the programs tell apart.
constexpr Status kStatusNoMemory = 0x0108;          // memory ran out
constexpr Status kStatusStoreUnreadable = 0x010A;   // the statistics store cannot be read
constexpr Status kStatusNoDatabaseFile = 0x0102;    // the database file does not exist
// Statuses of ReadWholeFile: no file at the path, a link or anything else but a regular file,
// more than the space given, another user's file where only the process's own will do, and a
// file that cannot be opened or read for another reason.
constexpr Status kStatusNoSuchFile = 0x010F;
constexpr Status kStatusNotRegularFile = 0x0110;
constexpr Status kStatusFileTooLarge = 0x0111;
constexpr Status kStatusNotOwnFile = 0x0112;
constexpr Status kStatusNotReadable = 0x0113;
// TouchFile: the file is not the one this process last left at the path.
constexpr Status kStatusNotAsWritten = 0x0114;

// Note class of a document; the class mask that searches for documents only.
constexpr std::uint16_t kNoteClassDocument = 0x0001;

// Size of the match record that SearchDatabase hands to its routine; the note id is at kMatchNoteIdOffset.
constexpr int kMatchRecordSize = 64;
constexpr int kMatchNoteIdOffset = 16;

// The program's entry point, as registered with the runtime.
using MainRoutine = int (*)(int argc, char** argv);

// Called once per document found by SearchDatabase; a nonzero status ends the search.
using SearchRoutine = Status (*)(void* param, const void* match, const void* summary);

// Called once per item of a document, in stored order; a nonzero status ends the scan.
// value starts with a 2-byte type word (little-endian), the data follow.
using ItemRoutine = Status (*)(std::uint16_t spare, std::uint16_t itemFlags, const char* name,
                               std::uint16_t nameLength, const void* value,
                               std::uint32_t valueLength, void* param);

// Called once per statistic of a facility; a nonzero status ends the traversal.
using StatisticRoutine = Status (*)(void* context, const char* facility, const char* name,
                                    std::uint16_t valueType, const void* value);

// Runtime and task.
Status InitRuntime(int argc, char** argv);                 // reads the settings; first of all calls
void TermRuntime();                                         // last of all calls
Status RegisterMainRoutine(MainRoutine entry, int argc, char** argv, int reserved1, int reserved2);
Status InitTask(int argc, char** argv);                    // makes the process a single-instance task
Status GetTaskModule(TaskModule* module, int reserved1, int reserved2);
Status TermTask(Status status);                            // ends the task; answers status
int ShouldTaskStop();                                      // nonzero once a stop was requested; may wait a little
// Nonzero when the stop that was requested restarts the task in place (SIGHUP): TermTask(0)
// then runs the program anew in the same process, and the task has not stopped meanwhile.
int ShouldTaskRestart();
int HasIntervalElapsed(std::int32_t interval);             // nonzero when interval units have passed
// Asks the running task name of the data directory (the process that holds its lock and whose
// id its lock file holds) to reload, as SIGHUP does, and waits up to waitMs for its new run's
// first pass; *pid gets its process id. Answers 0 once that pass is over, or why not: no such
// task runs, it ended (a configuration it could not read), or it made no pass in time.
Status ReloadTask(const char* name, std::uint32_t waitMs, std::uint32_t* pid);
Status GetIntervalUnit(std::uint32_t* milliseconds);       // the length of one interval unit
// Says into out how an administrator has the running task name read its configuration afresh
// with the system's own tools, for a program's advice ("systemctl reload marlowd"; on Windows,
// where the task reloads as a service, "sc control marlowd paramchange"): at most size - 1
// characters, always terminated. Answers 0, or 0x010C for a missing argument. Needs no runtime.
Status DescribeReload(const char* name, char* out, std::uint32_t size);

// Runs commandLine through /bin/sh -c and waits for it to end. environment lists extra
// "NAME=value" entries (closed by nullptr; nullptr for none) that the command gets on top
// of the task's own environment, for the command only. Stop requests that arrive meanwhile
// are kept. Answers 0 once the command has run, or a status when it could not be started.
Status RunCommand(const char* commandLine, const char* const* environment);

// Makes word, a value that a command line takes in place of a placeholder (already kept to
// letters, digits, bytes from 0x80 and " .,:/_+-=@"), one word that the command processor and
// the command read as data, into out: at most size - 1 characters, always terminated. On POSIX
// the word stays as it is; on Windows a leading "/" goes as a leading "-" does, and a word that
// cmd.exe or a batch file would split ("1,5", "a=b") is quoted. Answers 0, or 0x010C when the
// word does not fit or cannot be made data. Needs no runtime.
Status QuoteCommandWord(const char* word, char* out, std::uint32_t size);
// Says into why what the command processor makes of commandLine, a rule's command and
// arguments, that turns a value into commands: on Windows a %MARLOW_...% variable, which cmd.exe
// expands before it reads & | < >. At most size - 1 characters, always terminated; "" when there
// is nothing to say (always on POSIX, where "$MARLOW_VALUE" stays data). Answers 0, or 0x010C
// for a missing argument. Needs no runtime.
Status CheckCommandLine(const char* commandLine, char* why, std::uint32_t size);

// Sets found to 1 when the command processor would find the command name where a task's commands
// run, in the data directory (its service's working directory): a name holding "/" names an
// executable regular file, any other is looked up in the directories of PATH, a relative one
// taken from the data directory; else 0. Answers 0 once it has looked.
Status FindCommand(const char* name, int* found);
// Replaces the file at path (absolute, or a name in the data directory) whole with length bytes
// of content: they are written to a new file beside it, which is then renamed over it, so that
// a reader sees the old file or the new one, never part of one. The file is readable by all
// (mode 0644) whatever the umask; a symbolic link at path is replaced, never followed.
Status ReplaceFile(const char* path, const char* content, std::uint32_t length);

// Leaves the runtime the text of path (absolute, or a name in the data directory) that says the
// task is down, for the ends of a task that its program never sees: a restart that cannot be
// made, and a restarted run that fails before its program writes path. The runtime replaces
// path with it then, as ReplaceFile does, handing it on across a restart; once this process
// asks ReplaceFile to replace path, it is forgotten.
Status SetTaskDownFile(const char* path, const char* content, std::uint32_t length);

// Sets the modification time of the regular file at path (absolute, or a name in the data
// directory) to now, without writing it; a symbolic link there is never followed. Answers
// kStatusNoSuchFile, kStatusNotRegularFile or 0x010E when there is no regular file to mark, and
// kStatusNotAsWritten, marking nothing, when the file is not the one this process last left
// there through ReplaceFile or TouchFile: another file in its place, or another size, owner,
// mode or modification time than it left; also whenever the time it left was a whole second,
// as a file system that keeps no fractions gives, where a change within it would not show.
Status TouchFile(const char* path);

// Reads the whole regular file at path (absolute, or a name in the data directory) into text:
// opened without following a symbolic link and without blocking (a FIFO or a device is refused,
// never waited for), at most size - 1 bytes, always terminated, its length in *length and its
// modification time in Unix seconds in *modified. A larger file is refused
// (kStatusFileTooLarge), not cut; with ownOnly nonzero, so is a file that the process's
// effective user does not own (kStatusNotOwnFile).
Status ReadWholeFile(const char* path, char* text, std::uint32_t size, std::uint32_t* length,
                     double* modified, int ownOnly);

// Reads the file at path (as given: relative to the working directory) whole into text, as a
// tool reads the file named on its command line: a regular file, or a pipe read to its end (a
// shell's <(...), /dev/stdin of a pipe); a directory or a device is refused by what it is, never
// opened. At most size - 1 bytes, always terminated, the length in *length; more is refused
// (kStatusFileTooLarge), not cut. Failures carry the operating system's reason. Needs no
// runtime.
Status ReadInputFile(const char* path, char* text, std::uint32_t size, std::uint32_t* length);

// Texts of statuses: copied into text, at most size - 1 characters, always terminated; answer the length.
std::uint16_t LoadErrorText(Status status, char* text, std::uint16_t size);
std::uint16_t LoadStatusText(Status status, char* text, std::uint16_t size);

// Log and task status line, by message id. The arguments are NUL-terminated texts for "%s"
// and 32-bit signed integers for "%d", in the order of the text's placeholders.
Status LogMessage(MessageId id, Status status, ...);
Status SetTaskStatus(MessageId id);

// The text of a message id, or none; each program defines it beside its message table.
const char* MessageText(MessageId id);

// Statistics.
Status PublishStatistic(const char* facility, const char* name, std::uint16_t flags,
                        std::uint16_t valueType, const void* value);
Status TraverseStatistics(const char* facility, const char* name, StatisticRoutine routine,
                          void* context);
Status FormatStatistic(const char* facility, const char* name, std::uint16_t valueType,
                       const void* value, char* nameText, std::uint16_t nameSize,
                       char* valueText, std::uint16_t valueSize);
// The server's name (the host name) into name: at most size - 1 characters, always terminated.
Status GetServerName(char* name, std::uint16_t size);

// Databases and documents.
Status OpenDatabase(const char* name, DbHandle* database);
Status CloseDatabase(DbHandle database);
Status GetDatabaseBuild(DbHandle database, std::uint16_t* build);
Status SearchDatabase(DbHandle database, const void* formula, const char* viewTitle,
                      std::uint16_t flags, std::uint16_t classMask, const void* since,
                      SearchRoutine routine, void* param, void* until);
Status GetNoteInfo(DbHandle database, NoteId note, void* originator, void* modified,
                   std::uint16_t* noteClass);
Status OpenNote(DbHandle database, NoteId note, std::uint16_t flags, NoteHandle* handle);
Status ScanNoteItems(NoteHandle note, ItemRoutine routine, void* param);
Status CloseNote(NoteHandle note);

// One item of a document to write: its name and its value as ScanNoteItems hands it over (type
// word and data). A text and an 8-byte number are stored as such; any other value as it stands.
struct ItemRecord {
  const char* name;
  std::uint16_t nameLength;
  const void* value;
  std::uint32_t valueLength;
};

// One document to write: its id (1 to 4294967295, each once), its class and its items in order.
struct NoteRecord {
  NoteId id;
  std::uint16_t noteClass;
  const ItemRecord* items;
  std::uint32_t itemCount;
};

// Writes the database name of the data directory whole, with build and exactly these documents:
// into a new file beside it, which is then renamed over the old one, so that a reader opens the
// old database or the new one, never part of one. The new file starts as a copy of the old one
// and only what differs is changed: its other tables, indexes, triggers and views, its settings,
// the documents and items that read back the same, and every value's type and bytes stay as
// they were. An existing file keeps its owner, group, mode and extended attributes (its access
// control list), or nothing is written; a new one takes the directory's group and mode 0640.
// Where a symbolic link or anything but a regular file stands at the name, or another process
// keeps a transaction open on the old file's write-ahead log, nothing is written.
Status WriteDatabase(const char* name, std::uint16_t build, const NoteRecord* notes,
                     std::uint32_t noteCount);

// Makes this process the one writer of the data directory's databases until TermRuntime, so
// that it can read them and write them anew with nobody else writing meanwhile: waits up to 30 s
// while another writer is at work, then removes the new files that a writer killed midway left
// beside the databases. WriteDatabase does the same for its own call in a process that is not
// the writer already.
Status LockDatabases();

// Answers 0 when the database name of the data directory is a regular file that OpenDatabase
// would open, not reached through a symbolic link; the status OpenDatabase gives for a missing
// file, or the refusal WriteDatabase gives, otherwise.
Status CheckDatabaseFile(const char* name);

#endif  // MARLOW_STARTUP_NNOTES_H_
