// What the runtime's own files share with each other; nothing outside platform/ includes it.
#ifndef MARLOW_PLATFORM_INTERNAL_H_
#define MARLOW_PLATFORM_INTERNAL_H_

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "startup/nnotes.h"

struct sqlite3_stmt;

namespace nnotes {

// The runtime's statuses.
constexpr Status kNoDataDirectory = 0x0101;
constexpr Status kNoDatabaseFile = 0x0102;
constexpr Status kNotADatabase = 0x0103;
constexpr Status kNameHasPath = 0x0104;
constexpr Status kNoBuildNumber = 0x0105;
constexpr Status kNoSuchNote = 0x0106;
constexpr Status kInvalidHandle = 0x0107;
constexpr Status kNoMemory = 0x0108;
constexpr Status kTaskRunning = 0x0109;
constexpr Status kStoreUnreadable = 0x010A;
constexpr Status kNotStarted = 0x010B;
constexpr Status kBadSetting = 0x010C;
constexpr Status kCommandFailed = 0x810D;   // quiet: a command ended non-zero or by a signal
constexpr Status kNotWritten = 0x010E;
constexpr Status kNoSuchFile = kStatusNoSuchFile;
constexpr Status kNotRegularFile = kStatusNotRegularFile;
constexpr Status kFileTooLarge = kStatusFileTooLarge;
constexpr Status kNotOwnFile = kStatusNotOwnFile;
constexpr Status kNotReadable = kStatusNotReadable;
constexpr Status kNotAsWritten = kStatusNotAsWritten;
// The operating system's reasons a file could not be read or written, in its own words.
constexpr Status kAccessDenied = 0x0130;
constexpr Status kNotPermitted = 0x0131;
constexpr Status kNoSpace = 0x0132;
constexpr Status kQuotaExceeded = 0x0133;
constexpr Status kReadOnlyFileSystem = 0x0134;
constexpr Status kIsDirectory = 0x0135;
constexpr Status kIoError = 0x0136;
constexpr Status kIsDevice = 0x0137;
// A new file that cannot take the old one's access control list or other extended attributes.
constexpr Status kAttributesNotSupported = 0x0138;
constexpr Status kAttributesNotPermitted = 0x0139;
// ReloadTask: no process holds the task's lock; the task ended, or its new run made no pass in
// the time given.
constexpr Status kTaskNotRunning = 0x013A;
constexpr Status kTaskEnded = 0x013B;
constexpr Status kTaskNotPassed = 0x013C;
// Another process writes the data directory's databases, and did not finish in time.
constexpr Status kDatabasesLocked = 0x013D;
// Another process keeps a transaction open on a database, so that its write-ahead log, which
// would be read as the new file's, cannot be emptied.
constexpr Status kDatabaseInUse = 0x013E;
// ReloadTask: the task runs on a system where it does not restart in place.
constexpr Status kNoReloadInPlace = 0x0140;

// The status for an error of the system (errno on POSIX, GetLastError()'s on Windows) of a file
// operation: the operating system's reason where the status table has its words, else fallback
// (file_*.cc).
Status FileStatus(int error, Status fallback);

// Settings, valid between a successful InitRuntime and TermRuntime (runtime.cc).
bool RuntimeStarted();
const std::string& DataDirectory();      // absolute or as given; no trailing "/"
bool HostStatisticsEnabled();
// The drives of the Disk facility, in letter order: every letter that NNOTES_DISKS maps, and the
// system's own drives that it does not (POSIX: C, the data directory's; Windows: the real
// drive letters), each with the path whose file system it shows and that file system's device
// as the start found it: the figures come from no other.
struct DiskMount {
  char letter;
  std::string path;
  std::uint64_t device;
};
const std::vector<DiskMount>& DiskMounts();
// What the path of a drive shows now (host_*.cc): the device of the file system that holds it
// (Windows: its volume's serial number), and its free and whole size in whole mebibytes. Answers
// 0, or the system's error for a path that cannot be looked at; the path is never opened for
// reading, so nothing there can hold it up.
struct DiskFigures {
  std::uint64_t device;
  double freeMebibytes;
  double sizeMebibytes;
};
int LookAtDisk(const std::string& path, DiskFigures* figures);
// Whole mebibytes, rounded down, of a count of units of unitBytes (statistics.cc).
double WholeMebibytes(unsigned long long count, unsigned long long unitBytes);

// Counts one call of operation and answers the status its failpoint gives this call, or 0
// (failpoint.cc). Every operation that returns a status asks first and, on nonzero, does
// nothing else but return it.
Status Failpoint(const char* operation);
// Arms the failpoints of an NNOTES_FAIL list, counts from 0 (kBadSetting, nothing armed, when it
// does not parse); ClearFailpoints disarms them (failpoint.cc).
Status LoadFailpoints(const char* list);
void ClearFailpoints();

// The task, for the log (runtime.cc): whether InitTask succeeded and TermTask has not ended it;
// sending one message to the service manager when there is one to hear it (task_*.cc: the
// socket NOTIFY_SOCKET names on POSIX).
bool TaskOpen();
void NotifyManager(const char* message);

// Stop requests (task_*.cc): whether one came, and waiting up to ms for one (answers whether
// one came). A process that is no task never hears one.
bool StopRequested();
bool WaitForStop(std::int64_t ms);

// The file that says the task is down, which SetTaskDownFile leaves the runtime (file.cc): the
// one pending (false when none is), making one pending (false, and nothing pending, for a path
// that is empty or holds a NUL, or more than DownFileLimit bytes in all), and the most it
// may hold. A restart hands it on to the next run, whose InitRuntime takes it over before
// anything can fail (TakeDownFileHandover, file_*.cc). It is written when the runtime ends
// (WritePendingDownFile: by TermRuntime, and by an InitRuntime that fails) unless this process
// has asked to replace that file itself since.
bool PendingDownFile(std::string* path, std::string* content);
bool SetPendingDownFile(std::string path, std::string content);
std::size_t DownFileLimit();
void TakeDownFileHandover();
void WritePendingDownFile();

// Database files (database.cc): whether name is a plain file name of the data directory; the
// entry of directory that holds the database name (the exact name, else the first that equals it
// ignoring ASCII case), or empty when there is none.
bool IsPlainName(const char* name);
std::string FindDatabaseFile(const std::string& directory, const char* name);

// The name that opens the runtime's own lines on standard error: the task's, or "nnotes" outside
// a task (runtime.cc).
const char* ReportName();
// One line on standard error, "who: " and the formatted text: what a refused start concerns
// (the setting, directory or file, and its value), beside the status text that the program
// shows in its own words (runtime.cc). A value with a line break in it still makes one line.
__attribute__((format(printf, 2, 3))) void SayRefused(const char* who, const char* format, ...);
// How long a command runs before RunCommand says so on standard error, in milliseconds
// (runtime.cc): 60 s, shorter only in the tests' own copy of the runtime.
std::int64_t CommandNoticeMs();

// The task's console (console_*.cc). OpenConsoleGuard, run by InitTask, readies the giving up of
// a stalled console (POSIX: keeps /dev/null open and installs the watchdog's handler, and the
// stop handler points standard output and error at /dev/null when they are a pipe or socket
// that takes nothing now, so that a write blocked on them ends). A ConsoleWatch lives around
// what may write to the console: while one does, a stream that takes nothing for a whole second
// is given up as well (1.0 to 1.25 s after it stopped taking). TakeConsoleGivenUp answers the
// streams given up since it last answered, as bits (1 << 1 standard output, 1 << 2 standard
// error).
void OpenConsoleGuard();
void CloseConsoleGuard();   // by TermRuntime
// A watch without a scope, as the task's: its program may write at any moment (the load's
// lines, the carried alarms', its traces), so it is watched from InitTask to its end but for
// its idle waits, when the watchdog's looks would cost it its sleep; a line written in such a
// wait is watched on its own.
void BeginConsoleWatch();
void EndConsoleWatch();
class ConsoleWatch {
 public:
  ConsoleWatch();
  ~ConsoleWatch();
  ConsoleWatch(const ConsoleWatch&) = delete;
  ConsoleWatch& operator=(const ConsoleWatch&) = delete;
};
int TakeConsoleGivenUp();
// The one way the runtime writes to the console: text to stream (stdout or stderr), flushed,
// under a ConsoleWatch; while the stop signals are blocked and no task has its handlers yet, a
// console that takes nothing now gets nothing.
void WriteConsole(std::FILE* stream, std::string_view text);
// One line of the runtime's own on standard error, formatted as printf formats, through
// WriteConsole; line breaks and other control characters in it are written as escapes, so that
// it stays one line.
__attribute__((format(printf, 1, 2))) void SayOnConsole(const char* format, ...);
// text with its line breaks written as \n and its other control characters as \xNN.
std::string OneLine(std::string_view text);
// The text that format and args make, as vsnprintf makes it (args is used up).
std::string Formatted(const char* format, va_list args);
// Says in log.txt, once, that the console was given up (log.cc).
void SayConsoleGivenUp();

// One log entry from a message text, its arguments and a status (log.cc).
std::string FormatEntry(const char* text, Status status, va_list args);

// Copies text into out: at most size - 1 characters, always terminated, nothing when size is 0;
// answers the length copied (status.cc).
std::uint16_t CopyBounded(std::string_view text, char* out, std::uint16_t size);

// Runs the body of an operation, turning a failed allocation into kNoMemory.
template <typename Body>
Status Guarded(Body body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
}

// Databases, documents and statistics (database.cc, statistics.cc), for TermRuntime:
// how many handles are still open, and releasing everything the data side holds.
void CountOpenHandles(int* databases, int* documents);
void ReleaseData();
// Lays out the value in column of statement as the item routines see it: type word and data
// (database.cc); what WriteDatabase compares with what it is handed.
void EncodeItemValue(sqlite3_stmt* statement, int column, std::string* value);
// Lets go of the data directory's writer lock that LockDatabases took (writer.cc).
void ReleaseWriterLock();
void ReleaseStatistics();
// The statistics store's VFS (store_vfs.cc): its name, registered at the first call (nullptr
// when SQLite has not the system's own VFS to build it on); why it or SQLite's guarded opens
// last refused a file on this thread ("" when none did since the last call), which the call
// clears.
const char* StoreVfs();
std::string TakeSideFileRefusal();
// Makes every open of SQLite's unix VFS in this process refuse, unopened or without waiting, a
// symbolic link and anything but a regular file or directory (store_vfs_*.cc; nothing on
// Windows); InitRuntime.
void GuardSqliteOpens();
// The databases' VFS (store_vfs.cc): the system's own SQLite VFS with the store's VFS's sleep,
// registered at the first call (nullptr when SQLite has not the system's VFS).
const char* DataVfs();
// The wait for writers of the store and the databases, shared by SQLite's busy handler and the
// two VFSs' sleeps: what is left of it in microseconds (the first call after its end starts it),
// and its end with each pass (the load before the first pass has it too), so that the next
// pass starts afresh. Nothing waits on once a stop is requested.
constexpr std::int64_t kStoreWaitBudgetMs = 1000;
std::int64_t StoreWaitLeftUs();
void EndStoreWaits();
// SQLite's busy handler for the runtime's connections: waits a little longer each time, within
// what is left of that wait, and gives up at once on a stop request or when it is spent.
int WaitForWriter(void*, int count);
// Ends a pass over the statistics (statistics.cc): the store's connection is closed and its
// wait for writers starts afresh. ShouldTaskStop ends each pass of a task.
void EndStorePass();

}  // namespace nnotes

#endif  // MARLOW_PLATFORM_INTERNAL_H_
