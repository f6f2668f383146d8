// What the runtime's Windows files share among themselves; only *_windows.cc include it.
#ifndef MARLOW_PLATFORM_WIN32_H_
#define MARLOW_PLATFORM_WIN32_H_

#include <windows.h>

// The runtime has routines of these names; Windows' macros for its own would rename them.
#undef ReplaceFile
#undef WriteConsole

#include <string>
#include <string_view>

namespace nnotes {

// UTF-8 text as UTF-16 for a …W call, and back (file_windows.cc). Bytes that are no UTF-8
// become U+FFFD; a path holding them names no file anyway.
std::wstring Wide(std::string_view utf8);
std::string Narrow(std::wstring_view wide);

// The task's lock is one byte far past any text of its lock file: Windows locks keep other
// processes from reading the bytes they cover, and the task's record stays readable.
constexpr DWORD kLockOffsetLow = 0xFFFFFFFE;
constexpr DWORD kLockOffsetHigh = 0xFFFFFFFF;

// Opens path, a file that the runtime creates or appends to in the data directory, for access
// with disposition (CREATE_ALWAYS, OPEN_ALWAYS, OPEN_EXISTING), shared for reading, writing and
// deleting (readers and log rotation never wait on the task): never through a reparse point
// (a symbolic link or junction), and never anything but a file on a disk (file_windows.cc).
// Answers the handle, or INVALID_HANDLE_VALUE with the last error set; *refusal then says why
// the file was refused for what it is, or is nullptr when the open failed for another reason.
HANDLE OpenDataFile(const std::string& path, DWORD access, DWORD disposition,
                    const char** refusal);

// Whether the process runs as a service of the Service Control Manager (service_windows.cc).
bool RunsAsService();

// Asks the task to stop and end, or to stop and run again in place (task_windows.cc), from the
// console's control handler and the service's, each on a thread of its own.
void RequestStop();
void RequestRestart();

}  // namespace nnotes

#endif  // MARLOW_PLATFORM_WIN32_H_
