// A writer's hold on a WAL-mode statistics store, for the Windows tests: holds every read mark
// of the store's -shm locked, so that no reader can begin, until it is told to let go.
// Usage: hold_store STORE READY RELEASE. Locks, then creates the file READY; lets go once the
// file RELEASE exists. Ends 0, or 1 with the reason when the store cannot be held.
#include <windows.h>

#include <sqlite3.h>

#include <cstdio>
#include <string>

namespace {

std::wstring Wide(const std::string& text) {
  int count =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(count), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), count);
  return wide;
}

int Fail(const char* what) {
  std::fprintf(stderr, "hold_store: %s (%lu)\n", what, GetLastError());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: hold_store STORE READY RELEASE\n");
    return 2;
  }
  const std::string store = argv[1];
  // A connection kept open keeps the -shm (and its index of the WAL) in place.
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr) !=
          SQLITE_OK) {
    std::fprintf(stderr, "hold_store: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  // SQLite's win32 VFS locks the -shm's bytes from 120 on, one per lock; the read marks are
  // locks 3 to 7. A lock of this handle of its own holds them against every connection.
  HANDLE shm = CreateFileW(Wide(store + "-shm").c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (shm == INVALID_HANDLE_VALUE) return Fail("the -shm cannot be opened");
  OVERLAPPED at = {};
  at.Offset = 123;
  if (!LockFileEx(shm, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 5, 0, &at))
    return Fail("the read marks cannot be locked");
  HANDLE ready = CreateFileW(Wide(argv[2]).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (ready == INVALID_HANDLE_VALUE) return Fail("the ready file cannot be made");
  CloseHandle(ready);
  const std::wstring release = Wide(argv[3]);
  while (GetFileAttributesW(release.c_str()) == INVALID_FILE_ATTRIBUTES) Sleep(20);
  UnlockFileEx(shm, 0, 5, 0, &at);
  CloseHandle(shm);
  sqlite3_close(db);
  return 0;
}
