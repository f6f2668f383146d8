// What the runtime's POSIX files share among themselves; only *_posix.cc include it.
#ifndef MARLOW_PLATFORM_POSIX_H_
#define MARLOW_PLATFORM_POSIX_H_

#include <string>

namespace nnotes {

// Opens path, a file that the runtime creates or appends to in the data directory, with flags
// (O_CREAT creates it with mode 0644; O_CLOEXEC is added): never through a symbolic link, and
// never anything but a regular file (file_posix.cc). Answers the descriptor, or -1 with errno
// set; *refusal then says why the file was refused for what it is ("it is a symbolic link"),
// or is nullptr when the open failed for another reason.
int OpenDataFile(const std::string& path, int flags, const char** refusal);

// The file that says the task is down, across a restart (file_posix.cc): HandDownFileOver sets
// the variable that names the descriptor it answers (-1 when there is nothing to hand on);
// TakeBackDownFile undoes that when the restart failed.
int HandDownFileOver();
void TakeBackDownFile(int fd);

// Collects every child that has ended, when the task adopts the orphans of its commands
// (process 1 of its namespace, or a child subreaper) (command_posix.cc). Commands are waited for
// by RunCommand itself; this runs only outside it.
void ReapOrphans();

// Points standard output and error at /dev/null when they are a pipe or socket that takes
// nothing now, so that a write blocked on them ends (console_posix.cc); run by the stop handler.
// Async-signal-safe.
void GiveUpStalledConsole();

// The task's record in its lock file open at fd (task_record.cc): its process id on the first
// line, then its run and whether that run has made its first pass, rewritten at the task's start
// and after that pass; erased when the task ends.
void WriteTaskRecord(int fd, bool passed);
void EraseTaskRecord(int fd);

}  // namespace nnotes

#endif  // MARLOW_PLATFORM_POSIX_H_
