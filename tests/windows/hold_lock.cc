// A holder of a task's lock with a record of the test's choosing, for the Windows service test:
// a task that could not rewrite its record, or one whose record names another process.
// Usage: hold_lock LOCKFILE RECORD READY RELEASE. Writes RECORD as the lock file's text, takes
// the task's lock, then creates the file READY; lets go once the file RELEASE exists. Ends 0,
// or 1 with the reason when the lock cannot be taken.
#include <windows.h>

#include <cstdio>
#include <cwchar>

#include "platform/win32.h"

namespace {

int Fail(const char* what) {
  std::fprintf(stderr, "hold_lock: %s (%lu)\n", what, GetLastError());
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: hold_lock LOCKFILE RECORD READY RELEASE\n");
    return 2;
  }
  HANDLE file = CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Fail("the lock file cannot be made");
  // The record's text is ASCII: a process id, a run and its state.
  char record[256];
  int length = std::snprintf(record, sizeof record, "%ls", argv[2]);
  for (int i = 0; i < length; ++i)
    if (record[i] == '|') record[i] = '\n';
  DWORD written = 0;
  if (length <= 0 || !WriteFile(file, record, static_cast<DWORD>(length), &written, nullptr))
    return Fail("the record cannot be written");
  OVERLAPPED at = {};
  at.Offset = nnotes::kLockOffsetLow;
  at.OffsetHigh = nnotes::kLockOffsetHigh;
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
    return Fail("the lock cannot be taken");
  HANDLE ready = CreateFileW(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (ready == INVALID_HANDLE_VALUE) return Fail("the ready file cannot be made");
  CloseHandle(ready);
  while (GetFileAttributesW(argv[4]) == INVALID_FILE_ATTRIBUTES) Sleep(20);
  UnlockFileEx(file, 0, 1, 0, &at);
  CloseHandle(file);
  return 0;
}
