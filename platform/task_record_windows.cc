// The reload of a running task on Windows: the task does not restart in place here, so a tool
// learns whether it runs, and which process it is, and that it reloads only by a restart.
#include "platform/win32.h"

#include <cstdint>
#include <string>

#include "platform/internal.h"
#include "platform/os.h"

using namespace nnotes;

Status ReloadTask(const char* name, std::uint32_t, std::uint32_t* pid) {
  if (Status s = Failpoint("ReloadTask")) return s;
  if (!RuntimeStarted()) return kNotStarted;
  if (!IsPlainName(name) || pid == nullptr) return kBadSetting;
  return Guarded([&]() -> Status {
    std::string path = JoinPath(DataDirectory(), std::string(name) + ".lock");
    HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      DWORD error = GetLastError();
      if (error == ERROR_FILE_NOT_FOUND) return kTaskNotRunning;
      return FileStatus(static_cast<SystemError>(error), kNotReadable);
    }
    Status status = 0;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
        GetFileType(file) != FILE_TYPE_DISK) {
      status = kNotRegularFile;
    }
    char text[kTaskRecordSize + 1];
    DWORD length = 0;
    if (status == 0 && !ReadFile(file, text, kTaskRecordSize, &length, nullptr)) length = 0;
    text[length] = '\0';
    TaskRecord record = ParseTaskRecord(text);
    // The task holds its lock while it runs: a lock this process can take is held by none.
    if (status == 0) {
      OVERLAPPED at = {};
      at.Offset = kLockOffsetLow;
      at.OffsetHigh = kLockOffsetHigh;
      if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        UnlockFileEx(file, 0, 1, 0, &at);
        status = kTaskNotRunning;
      } else if (DWORD error = GetLastError(); error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
        status = FileStatus(static_cast<SystemError>(error), kNotReadable);
      } else if (record.pid == 0) {
        status = kTaskNotRunning;   // a task that keeps no record
      } else {
        // *pid stays 0: the task was not asked for anything, so its log has nothing to add.
        status = kNoReloadInPlace;
      }
    }
    CloseHandle(file);
    return status;
  });
}
