// What differs between the operating systems: each concern has a POSIX file and a Windows file
// (<concern>_posix.cc, <concern>_windows.cc) and the build picks one; the runtime's other files
// reach the system only through the routines declared here.
#ifndef MARLOW_PLATFORM_OS_H_
#define MARLOW_PLATFORM_OS_H_

#include <chrono>
#include <ctime>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/internal.h"

namespace nnotes {

// An error of the system: errno on POSIX, GetLastError()'s code on Windows.
using SystemError = int;

// Files, paths and settings (file_*.cc).

// The system's own words for error.
std::string ErrorText(SystemError error);
// Whether path is absolute on this system ("/x"; "C:\x" or "\\server\share").
bool IsAbsolutePath(const std::string& path);
// The name SQLite is to open the file at path by: never read as a URI, and naming that file
// wherever the process stands ("./" before a relative path; on Windows the whole path, as
// "\x" and "C:x" depend on the current drive).
std::string DatabaseFilePath(const std::string& path);
// directory and name joined by the system's separator.
std::string JoinPath(const std::string& directory, const std::string& name);
// path without the separators it ends with, but never less than a root ("/", "C:\"); on
// Windows also without the blanks and dots that end its last name, which Windows drops.
void TrimSeparators(std::string* path);
// The value of the environment variable name, "" when it is unset.
std::string ReadEnvironment(const char* name);
// The process's working directory into *path; answers 0 or the error.
SystemError CurrentDirectory(std::string* path);
// 0 when path is a directory, else the error that says why it is not one.
SystemError CheckDirectory(const std::string& path);

// What a look at a path, without following a link, found there.
struct FileFacts {
  bool regular = false;           // a regular file
  bool directory = false;
  bool link = false;              // a symbolic link (POSIX) or any reparse point (Windows)
  std::uint64_t device = 0;       // the file system's device, or the volume's serial number
  std::uint64_t inode = 0;        // the file's number on it
  std::uint64_t size = 0;
  std::uint32_t owner = 0;        // POSIX: user, group and mode; 0 on Windows
  std::uint32_t group = 0;
  std::uint32_t mode = 0;
};
// Looks at path without following a link: 0 with *facts, or the error (missing: see IsMissing).
SystemError LookAtPath(const std::string& path, FileFacts* facts);
// The same, following a link to what it leads to.
SystemError LookThroughPath(const std::string& path, FileFacts* facts);
// Whether error says that the path, or a directory on it, does not exist.
bool IsMissing(SystemError error);
// The names in directory, "." and ".." left out; empty when it cannot be read.
std::vector<std::string> ListDirectory(const std::string& directory);

// Replaces the file at path whole with length bytes of content, readable by all (a new file
// beside it put in its place; never through a link), and remembers what it left there for
// MarkFile. Answers 0 or the error, with the file it failed on (path or the new one) in *failed.
SystemError ReplaceWholeFile(const std::string& path, const char* content, std::size_t length,
                             std::string* failed);
// TouchFile's body: marks the regular file at path with the time, when it is the one this
// process last left there through ReplaceWholeFile or MarkFile.
Status MarkFile(const std::string& path);
// ReadInputFile's body: a regular file, pipe or socket read to its end, a directory or device
// refused.
Status ReadInput(const char* path, char* text, std::uint32_t size, std::uint32_t* length);
// ReadWholeFile's body, for a path made absolute or joined to the data directory.
Status ReadRegularFile(const std::string& path, char* text, std::uint32_t size,
                       std::uint32_t* length, double* modified, bool ownOnly);
// Appends lines to the log file at path in one write: never through a link, only to a regular
// file of one name. Answers "" or why it was not written.
std::string AppendLog(const std::string& path, const std::string& lines);

// An open file of the system: a descriptor, or a handle.
using FileHandle = std::intptr_t;
// A new file beside path, under a hidden name of its own that nobody else can have prepared
// (".NAME.XXXXXX"), for a database to be written into by SQLite: answers 0 with its name in
// *temporary and the file open in *handle, or the error.
SystemError CreateFileBeside(const std::string& path, std::string* temporary, FileHandle* handle);
// Closes handle: 0 or the error of the close.
SystemError CloseFileHandle(FileHandle handle);
// path with every link on it resolved, into *resolved: 0 or the error.
SystemError ResolvePath(const std::string& path, std::string* resolved);
// Puts the file temporary in the place of target, at once for readers, never through a link
// (keeping an old file's security where the system keeps it apart): 0 or the error.
SystemError RenameOver(const std::string& temporary, const std::string& target);
// Puts the directory's entries on the disk.
void SyncDirectory(const std::string& path);
// Removes the file at path, if it is there.
void RemoveFile(const std::string& path);

// The databases' writer (writer_*.cc), beside ReleaseWriterLock (internal.h).

// Makes this process the one writer of the data directory's databases, waited for while another
// writer holds them (kDatabasesLocked when that takes too long); then removes what a killed
// writer left, which no other writer can be making now. Answers 0 or why not.
Status TakeWriterLock();
// Whether this process is the databases' writer now.
bool HoldsWriterLock();
// Whether name, a file in the data directory, is a new database or one of its journals that a
// writer killed midway left there (".NAME.NSF.XXXXXX"; writer.cc). No other file ever is.
bool IsWriterLeftover(std::string_view name);
// Gives the new database open at handle what the old one at path has that the system keeps
// apart from its data (facts of it, where it exists) or a new database's, and puts its data on
// the disk before it takes the old one's place: 0 or why not.
Status SettleDatabase(FileHandle handle, const std::string& path, bool exists,
                      const FileFacts& facts);

// The task (task_*.cc): the process's start, stop requests and waiting, the lock, the restart in
// place and the service manager.

// Makes the standard streams usable before the runtime opens anything; InitRuntime, first.
void PrepareStandardStreams();
// A restart in place hands the lock and the file that says the task is down to the new run; the
// new run's InitRuntime takes them (ReadLockHandover, TakeDownFileHandover in file_*.cc).
void ReadLockHandover();
// What wakes a waiting task: made by InitRuntime (kNoMemory when it cannot be), closed by
// TermRuntime.
Status OpenWakeChannel();
void CloseWakeChannel();
// Forgets every stop request: InitRuntime and TermRuntime.
void ForgetStopRequests();
// Whether the stop requested restarts the task in place, and whether one that ends it came too.
bool RestartWanted();
bool EndWanted();
// Turns the system's stop events into the stop request, for good; InitTask.
void InstallStopHandlers();
// Sleeps until a stop or another wake-up comes, or ms milliseconds have passed.
void WaitForWake(std::int64_t ms);
// Empties what woke the task, once it has looked at the stop request; and collects the ended
// orphans of its commands where the task adopts them.
void DrainWakeUps();
void CollectOrphans();
// The task's name: the program file's name, without its directory (nor ".exe" on Windows).
std::string ProgramName(const char* argv0);
// Takes the task's lock, the file at path, for this process; name opens the lines that say why
// not. Answers 0, kTaskRunning when another process holds it, or why it cannot be taken.
Status LockTask(const std::string& path, const std::string& name);
void UnlockTask();
// Says in the task's record (its lock file) that its run has made its first pass.
void RecordTaskPass();
// The task's record, as its lock file holds it (task_record.cc): the process id, the run and its
// state on two lines, well within one write.
constexpr std::size_t kTaskRecordSize = 96;
// What a lock file's record says; pid 0 when it says nothing readable.
struct TaskRecord {
  long pid = 0;
  long long run = 0;
  bool passed = false;
};
// The record of process pid's current run, which has made its first pass or not yet.
std::string TaskRecordText(long pid, bool passed);
// What text, a lock file's first bytes, says.
TaskRecord ParseTaskRecord(const char* text);
// After a reload was asked of the task that before describes, waits up to waitMs for its new
// run's first pass (read gives the record now, holds whether its process still holds the lock):
// 0 once that pass is recorded, kTaskEnded when the task ended, else kTaskNotPassed.
Status AwaitNewRunPass(const TaskRecord& before, std::uint32_t waitMs,
                       const std::function<TaskRecord()>& read, const std::function<bool()>& holds);
// The restart in place: the stop events held back (one that ends the task raised again, for the
// new run), and let through again; ExecuteAgain runs the program anew with argv and the lock and
// the down file handed over, and returns only when it could not, with that undone and the error.
// POSIX executes the program file again; Windows runs entry, the program's registered routine,
// again in this process on a thread of its own, once ClearRunState has ended the old run's part.
void HoldStopSignals();
void ReleaseStopSignals();
SystemError ExecuteAgain(char** argv, MainRoutine entry);
// What ExecuteAgain runs, for the line that says it could not.
const char* OwnProgram();
// Ends the runtime's part of a run that this process runs again (runtime.cc): what TermRuntime
// lets go, but for the task's lock, the file that says it is down, the stop requests and the
// service manager's connection, which the next run's InitRuntime and InitTask take over.
void ClearRunState();
// The system's own command that reloads the running task name (task_record_*.cc).
std::string ReloadCommand(const char* name);
// Starts a new run's record (task_record.cc): its mark is taken afresh when it is next written.
void StartNewRun();
// The service manager, where the process runs as a service (service_*.cc; nothing on POSIX,
// whose service manager hears the notify socket): ConnectServiceManager, first in InitRuntime,
// connects once per process and, on Windows, takes the service's settings; EndService, last in
// TermRuntime or a failed InitRuntime, says that the service stopped, succeeded or not.
void ConnectServiceManager();
void EndService(bool succeeded);
// The service manager's notify socket, where the environment names one: opened by InitTask and
// again after a failed restart, closed when the task ends.
void OpenNotifySocket();
void CloseNotifySocket();

// The console (console_*.cc), beside the routines of internal.h: what the runtime sets up on the
// standard streams from its start, before any task (nothing on POSIX).
void StartConsole();

// Commands (command_*.cc).

// The process's own environment, as NAME=value entries.
std::vector<const char*> OwnEnvironment();
// Whether two NAME=value entries set the same variable.
bool SameEnvironmentName(const char* a, const char* b);
// A command started by StartCommand.
struct Child {
  std::intptr_t process = -1;   // the process id, or its handle
  std::intptr_t waiter = -1;    // what the wait sleeps on (a process descriptor), or -1
};
// Starts line through the system's command processor with environment (NAME=value entries,
// closed by nullptr), the null device as standard input and the task's standard output and
// error. Answers 0, or a status with the error in *error (0 when it was no system error).
Status StartCommand(const char* line, char* const* environment, Child* child, SystemError* error);
// Waits until child has ended, collecting how it ended into *ending, or until deadline when
// bounded; true when it ended. Stop requests meanwhile are kept, not acted on.
bool WaitForCommand(Child* child, bool bounded, std::chrono::steady_clock::time_point deadline,
                    long long* ending);
// Lets go of what WaitForCommand needed, once the command ended.
void ReleaseCommand(Child* child);
// false when ending says the command succeeded; else true, with how it ended ("exited with
// status 3") in what, at most size - 1 characters.
bool DescribeEnding(long long ending, char* what, std::size_t size);
// Whether the command processor would find name from the data directory.
bool CommandExists(const char* name);
// word, a filtered value for a command line, as one word that the command processor and the
// command read as data (QuoteCommandWord's rule): 0, or kBadSetting where it cannot be.
Status QuoteWord(const char* word, std::string* quoted);
// What the command processor makes of line that turns a value into commands (CheckCommandLine's
// words); "" when nothing.
std::string ExpansionHazard(const char* line);

// Host figures (host_*.cc).

// The local time of when into *local; false when it cannot be had.
bool LocalTime(std::time_t when, std::tm* local);
// Memory available to new work, all memory and swap, in bytes; false when unknown.
bool ReadMemory(std::uint64_t* available, std::uint64_t* total, std::uint64_t* swap);
// The processors online, 0 when unknown; the host name, "" when unknown; the system's name and
// release, "" when unknown.
long ProcessorCount();
std::string HostName();
std::string SystemVersion();
// The drives the Disk facility shows without NNOTES_DISKS: their letter and path, and whether a
// drive that cannot be looked at fails the start (else it is left out).
struct DefaultDisk {
  char letter;
  std::string path;
  bool required;
};
std::vector<DefaultDisk> DefaultDisks(const std::string& dataDirectory);

// The statistics store (store_vfs_*.cc, statistics.cc).

// The name of SQLite's own VFS that the store's is built on.
const char* BaseVfsName();
// The store at path as an SQLite URI of a file.
std::string FileUri(const std::string& path);
// Whether the store at path is in WAL mode by its header, and on a read-only file system.
void LookAtStore(const std::string& path, bool* wal, bool* readOnlyFileSystem);
// Decides on a side file (-wal, -journal) of the store store that SQLite opens read-write, as
// it is opened: answers SQLITE_OK with *flags as it may be opened (read-only where this process
// may not write it), or SQLITE_CANTOPEN with the refusal kept for TakeSideFileRefusal.
int PrepareSideFile(const std::string& store, const char* name, int* flags);
// The same for the store's -shm, before SQLite maps it.
int PrepareShm(const std::string& store);
// Keeps the refusal of a side file for TakeSideFileRefusal (store_vfs.cc).
void SetSideFileRefusal(std::string reason);

}  // namespace nnotes

#endif  // MARLOW_PLATFORM_OS_H_
