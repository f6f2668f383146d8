// The statistics store's SQLite VFS: the system's own VFS (unix, win32), with its side files
// decided on as they are opened (store_vfs_*.cc) and every wait bounded by the pass; and the
// databases' VFS, the system's own VFS with the same bounded wait.
//
// SQLite opens the store's -wal and -journal through xOpen and its -shm through the main file's
// xShmMap. The shim takes, at that moment, the one decision the runtime owns, which the
// system's file makes (POSIX: a side file born with the owner, group and mode the store's
// writers need, or not made). SQLite's sleeps (busy and WAL read-mark retries) end with the
// pass's wait budget or a stop request.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/os.h"

namespace nnotes {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kVfsName = "nnotes-store";
constexpr const char* kDataVfsName = "nnotes-data";
// The longest single wait of the busy handler, so that a writer that lets go is seen soon.
constexpr std::int64_t kLongestBusyStepMs = 64;

// A file of the store as the shim hands it to SQLite: the real VFS's own file follows it in
// the same allocation.
struct StoreFile {
  sqlite3_file base;
  sqlite3_file* real;
  const char* name;   // the main file's name, for its -shm; nullptr for other files
  bool shmReady;      // the -shm has been looked at (and created where needed)
  bool wal;           // a -wal file
};

// The size of a WAL's header; a WAL of this size holds no frame.
constexpr sqlite3_int64 kWalHeaderSize = 32;

// Module state.
sqlite3_vfs* baseVfs = nullptr;   // the real VFS; StoreVfs
sqlite3_vfs storeVfs;             // the shim; StoreVfs
sqlite3_vfs dataVfs;              // the system's VFS with the shim's sleep; DataVfs
bool dataVfsRegistered = false;   // DataVfs
// Why the last file was refused: the side file's decision, or SQLite's guarded opens, on the
// thread that opened it.
thread_local std::string refusal;
// The pass's wait budget: started by the first wait of a pass, ended by EndStoreWaits.
bool waited = false;
Clock::time_point waitEnd;

sqlite3_file* Real(sqlite3_file* file) { return reinterpret_cast<StoreFile*>(file)->real; }

// The io methods: every one forwards to the real VFS's file; xShmMap first decides on the -shm.
int Close(sqlite3_file* file) {
  sqlite3_file* real = Real(file);
  int rc = real->pMethods != nullptr ? real->pMethods->xClose(real) : SQLITE_OK;
  file->pMethods = nullptr;
  return rc;
}
int Read(sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
  return Real(f)->pMethods->xRead(Real(f), data, amount, offset);
}
int Write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  return Real(f)->pMethods->xWrite(Real(f), data, amount, offset);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  return Real(f)->pMethods->xTruncate(Real(f), size);
}
int Sync(sqlite3_file* f, int flags) { return Real(f)->pMethods->xSync(Real(f), flags); }
// Whether header, a WAL's first kWalHeaderSize bytes, is one that SQLite reads frames after:
// its magic number, and a page size that is a power of two from 512 to 65536.
bool IsWalHeader(const unsigned char* header) {
  auto word = [&](int at) {
    return std::uint32_t{header[at]} << 24 | std::uint32_t{header[at + 1]} << 16 |
           std::uint32_t{header[at + 2]} << 8 | std::uint32_t{header[at + 3]};
  };
  std::uint32_t pageSize = word(8);
  return (word(0) & 0xFFFFFFFE) == 0x377F0682 && pageSize >= 512 && pageSize <= 65536 &&
         (pageSize & (pageSize - 1)) == 0;
}

// A WAL that holds no frame SQLite would read is shown as the empty WAL it is: one of its
// header alone, as a writer that died right after writing the header leaves it, and one whose
// header SQLite takes for none, whatever follows (SQLite passes such a WAL over whole). SQLite's
// own read-only path (a -shm this process may not write, which SQLite rebuilds in memory from
// the WAL) reads an empty WAL as "the database file only", but rebuilds the index of either
// without the header's salt and then takes the salt in the file for a writer's restart of the
// WAL, retrying until it gives up with SQLITE_PROTOCOL, for good, until a writer opens the
// store again.
int FileSize(sqlite3_file* f, sqlite3_int64* size) {
  sqlite3_file* real = Real(f);
  int rc = real->pMethods->xFileSize(real, size);
  if (rc != SQLITE_OK || !reinterpret_cast<StoreFile*>(f)->wal || *size < kWalHeaderSize) return rc;
  unsigned char header[kWalHeaderSize];
  if (*size == kWalHeaderSize ||
      (real->pMethods->xRead(real, header, sizeof header, 0) == SQLITE_OK && !IsWalHeader(header)))
    *size = 0;
  return rc;
}
int Lock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) {
  return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
}
int FileControl(sqlite3_file* f, int op, void* arg) {
  return Real(f)->pMethods->xFileControl(Real(f), op, arg);
}
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) {
  return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
}
int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  StoreFile* file = reinterpret_cast<StoreFile*>(f);
  if (!file->shmReady && file->name != nullptr) {
    *out = nullptr;
    int rc = PrepareShm(file->name);
    if (rc != SQLITE_OK) return rc;
    file->shmReady = true;
  }
  return file->real->pMethods->xShmMap(file->real, region, size, extend, out);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int deleteFlag) {
  reinterpret_cast<StoreFile*>(f)->shmReady = false;
  return Real(f)->pMethods->xShmUnmap(Real(f), deleteFlag);
}
int Fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  return Real(f)->pMethods->xFetch(Real(f), offset, amount, out);
}
int Unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  return Real(f)->pMethods->xUnfetch(Real(f), offset, page);
}

const sqlite3_io_methods kStoreMethods = {
    3,        Close,    Read,       Write,    Truncate,   Sync,
    FileSize, Lock,     Unlock,     CheckReservedLock,    FileControl,
    SectorSize,         DeviceCharacteristics,            ShmMap,
    ShmLock,  ShmBarrier,           ShmUnmap, Fetch,      Unfetch,
};

// The side file that name is, with its store's name, when it is one.
bool SideFile(const char* name, int flags, std::string* store) {
  if (name == nullptr || (flags & (SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL)) == 0) return false;
  std::string path = name;
  for (const char* suffix : {"-wal", "-journal"}) {
    std::size_t length = std::strlen(suffix);
    if (path.size() > length && path.compare(path.size() - length, length, suffix) == 0) {
      *store = path.substr(0, path.size() - length);
      return true;
    }
  }
  return false;
}

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  StoreFile* file = reinterpret_cast<StoreFile*>(f);
  file->base.pMethods = nullptr;
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  file->name = (flags & SQLITE_OPEN_MAIN_DB) != 0 ? name : nullptr;
  file->shmReady = false;
  file->wal = (flags & SQLITE_OPEN_WAL) != 0;
  std::string store;
  if (SideFile(name, flags, &store) && (flags & SQLITE_OPEN_READWRITE) != 0) {
    if (int rc = PrepareSideFile(store, name, &flags)) return rc;
  }
  int rc = baseVfs->xOpen(baseVfs, name, file->real, flags, outFlags);
  if (file->real->pMethods != nullptr) file->base.pMethods = &kStoreMethods;
  return rc;
}

int Delete(sqlite3_vfs*, const char* name, int syncDirectory) {
  return baseVfs->xDelete(baseVfs, name, syncDirectory);
}
int Access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return baseVfs->xAccess(baseVfs, name, flags, out);
}
int FullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return baseVfs->xFullPathname(baseVfs, name, size, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return baseVfs->xDlOpen(baseVfs, name); }
void DlError(sqlite3_vfs*, int size, char* out) { baseVfs->xDlError(baseVfs, size, out); }
void (*DlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return baseVfs->xDlSym(baseVfs, handle, symbol);
}
void DlClose(sqlite3_vfs*, void* handle) { baseVfs->xDlClose(baseVfs, handle); }
int Randomness(sqlite3_vfs*, int size, char* out) {
  return baseVfs->xRandomness(baseVfs, size, out);
}

// Sleeps within what is left of the pass's budget, starting it at the pass's first wait; at
// once on a stop request or once it is spent. Answers the microseconds slept.
int Sleep(sqlite3_vfs*, int microseconds) {
  if (StopRequested()) return 0;
  std::int64_t leftUs = StoreWaitLeftUs();
  if (leftUs <= 0) return 0;
  std::int64_t us = std::min<std::int64_t>(microseconds, leftUs);
  Clock::time_point from = Clock::now();
  WaitForStop((us + 999) / 1000);
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - from).count());
}
int CurrentTime(sqlite3_vfs*, double* out) { return baseVfs->xCurrentTime(baseVfs, out); }
int GetLastError(sqlite3_vfs*, int size, char* out) {
  return baseVfs->xGetLastError(baseVfs, size, out);
}
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  return baseVfs->xCurrentTimeInt64(baseVfs, out);
}

}  // namespace

void SetSideFileRefusal(std::string reason) { refusal = std::move(reason); }

std::int64_t StoreWaitLeftUs() {
  Clock::time_point now = Clock::now();
  if (!waited) {
    waited = true;
    waitEnd = now + std::chrono::milliseconds(kStoreWaitBudgetMs);
  }
  return std::chrono::duration_cast<std::chrono::microseconds>(waitEnd - now).count();
}

void EndStoreWaits() { waited = false; }

int WaitForWriter(void*, int count) {
  if (StopRequested()) return 0;
  std::int64_t leftMs = StoreWaitLeftUs() / 1000;
  if (leftMs <= 0) return 0;
  std::int64_t stepMs = std::int64_t{1} << std::min(count, 6);
  return WaitForStop(std::min({leftMs, stepMs, kLongestBusyStepMs})) ? 0 : 1;
}

std::string TakeSideFileRefusal() {
  std::string reason;
  reason.swap(refusal);
  return reason;
}

const char* DataVfs() {
  if (!dataVfsRegistered) {
    sqlite3_vfs* real = sqlite3_vfs_find(BaseVfsName());
    if (real == nullptr) return nullptr;
    // The system's VFS itself, its file methods and all, but for its sleep: the WAL's retries of a
    // read (up to ten seconds of them) wait as the store's do.
    dataVfs = *real;
    dataVfs.pNext = nullptr;
    dataVfs.zName = kDataVfsName;
    dataVfs.xSleep = Sleep;
    if (sqlite3_vfs_register(&dataVfs, 0) != SQLITE_OK) return nullptr;
    dataVfsRegistered = true;
  }
  return kDataVfsName;
}

const char* StoreVfs() {
  if (baseVfs == nullptr) {
    sqlite3_vfs* real = sqlite3_vfs_find(BaseVfsName());
    if (real == nullptr || real->iVersion < 2) return nullptr;
    storeVfs = sqlite3_vfs{};
    storeVfs.iVersion = 2;
    storeVfs.szOsFile = static_cast<int>(sizeof(StoreFile)) + real->szOsFile;
    storeVfs.mxPathname = real->mxPathname;
    storeVfs.zName = kVfsName;
    storeVfs.xOpen = Open;
    storeVfs.xDelete = Delete;
    storeVfs.xAccess = Access;
    storeVfs.xFullPathname = FullPathname;
    storeVfs.xDlOpen = DlOpen;
    storeVfs.xDlError = DlError;
    storeVfs.xDlSym = DlSym;
    storeVfs.xDlClose = DlClose;
    storeVfs.xRandomness = Randomness;
    storeVfs.xSleep = Sleep;
    storeVfs.xCurrentTime = CurrentTime;
    storeVfs.xGetLastError = GetLastError;
    storeVfs.xCurrentTimeInt64 = CurrentTimeInt64;
    if (sqlite3_vfs_register(&storeVfs, 0) != SQLITE_OK) return nullptr;
    baseVfs = real;
  }
  return kVfsName;
}

}  // namespace nnotes
