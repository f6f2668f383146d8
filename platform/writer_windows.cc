// The databases' writer on Windows: the writer's lock, a file in the data directory, and a new
// database put on the disk (ReplaceFileW keeps the old one's owner and access list).
#include "platform/win32.h"

#include <chrono>
#include <string>
#include <thread>

#include "platform/internal.h"
#include "platform/os.h"

namespace nnotes {
namespace {

// How long a write waits for another writer of the databases to finish.
constexpr auto kWriterWait = std::chrono::seconds(30);
constexpr auto kWriterPoll = std::chrono::milliseconds(20);
// The file whose lock makes a process the writer. A directory cannot be locked on Windows; a
// file in it is guarded by the directory's access list as the directory itself is.
constexpr const char* kWriterLockName = ".writer.lock";

// The writer's lock file, held locked; written by TakeWriterLock, ReleaseWriterLock.
HANDLE writerLock = INVALID_HANDLE_VALUE;

// Removes what a writer killed midway left beside the databases (IsWriterLeftover): regular
// files only.
void RemoveLeftovers() {
  for (const std::string& name : ListDirectory(DataDirectory())) {
    if (!IsWriterLeftover(name)) continue;
    std::string path = JoinPath(DataDirectory(), name);
    FileFacts facts;
    if (LookAtPath(path, &facts) == 0 && facts.regular && !facts.link) RemoveFile(path);
  }
}

}  // namespace

Status TakeWriterLock() {
  if (writerLock != INVALID_HANDLE_VALUE) return 0;
  const char* refusal = nullptr;
  HANDLE file = OpenDataFile(JoinPath(DataDirectory(), kWriterLockName),
                             GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, &refusal);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (refusal != nullptr) return kNotRegularFile;
    return error == ERROR_PATH_NOT_FOUND ? kNoDataDirectory
                                         : FileStatus(static_cast<SystemError>(error), kNotWritten);
  }
  auto giveUp = std::chrono::steady_clock::now() + kWriterWait;
  for (;;) {
    OVERLAPPED at = {};
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) break;
    DWORD error = GetLastError();
    bool held = error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING;
    if (!held || std::chrono::steady_clock::now() > giveUp) {
      CloseHandle(file);
      return held ? kDatabasesLocked : FileStatus(static_cast<SystemError>(error), kNotWritten);
    }
    std::this_thread::sleep_for(kWriterPoll);
  }
  writerLock = file;
  RemoveLeftovers();
  return 0;
}

bool HoldsWriterLock() { return writerLock != INVALID_HANDLE_VALUE; }

// The system lets the lock go with the handle.
void ReleaseWriterLock() {
  if (writerLock != INVALID_HANDLE_VALUE) CloseHandle(writerLock);
  writerLock = INVALID_HANDLE_VALUE;
}

// Owner and access stay with the old file, which ReplaceFileW keeps; a new database takes the
// directory's inherited access list, as any file made there does. What is left is the disk.
Status SettleDatabase(FileHandle handle, const std::string&, bool, const FileFacts&) {
  if (FlushFileBuffers(reinterpret_cast<HANDLE>(handle))) return 0;
  return FileStatus(static_cast<SystemError>(GetLastError()), kNotWritten);
}

}  // namespace nnotes
