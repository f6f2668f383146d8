// The statistics store's SQLite VFS: SQLite's unix VFS, with the side files born right, every
// wait bounded by the pass, and no open that waits or follows a link; and the databases' VFS,
// the unix VFS with the same bounded wait.
//
// SQLite opens the store's -wal and -journal through xOpen and its -shm through the main file's
// xShmMap. The shim takes, at that moment, the one decision the runtime owns: a side file that
// exists is opened read-write only where this process may write it (else read-only, which
// SQLite reads through its own read-only path); one that must be created is created only where
// the store's owner will be able to write it, and then whole: under a temporary name beside the
// store in the data directory, given its final group, owner and mode, and linked into place, so
// that no other connection ever sees it with another owner or mode. SQLite's sleeps (busy and
// WAL read-mark retries) end with the pass's wait budget or a stop request. Below the shim,
// every open of the unix VFS goes through GuardedOpen, so that a FIFO or a link put where a
// side file belongs is refused rather than waited on or followed.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef NNOTES_TESTING
#include <spawn.h>
#include <sys/wait.h>
#endif

#include "platform/internal.h"

extern char** environ;

namespace nnotes {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kVfsName = "nnotes-store";
constexpr const char* kDataVfsName = "nnotes-data";
// The longest single wait of the busy handler, so that a writer that lets go is seen soon.
constexpr std::int64_t kLongestBusyStepMs = 64;

const char* const kDirectoryRefusal =
    "its WAL files stats.db-wal and stats.db-shm cannot be created: the task may not write its "
    "directory; make the data directory group-writable and set-group-ID, in a group of the task "
    "and of the store's writers (see marlowd(8))";
const char* const kOwnerRefusal =
    "the WAL files stats.db-wal and stats.db-shm that reading it would create could not be "
    "written by the store's owner; make the data directory group-writable and set-group-ID, in "
    "a group of the task and of the store's writers, and the store group-writable (see "
    "marlowd(8))";
const char* const kGroupRefusal =
    "the WAL files stats.db-wal and stats.db-shm that reading it would create could not be "
    "given the store's group, whose members may write the store; make the task a member of that "
    "group, or the data directory set-group-ID in it (see marlowd(8))";
const char* const kReadOnlyRefusal =
    "its WAL file stats.db-wal holds changes that cannot be read without a stats.db-shm, which "
    "cannot be made on a read-only file system; let a writer checkpoint the store (PRAGMA "
    "wal_checkpoint(TRUNCATE)) before the file system is made read-only, or mount it writable";
const char* const kOutsideRefusal =
    "its side files would be made outside the data directory (it is reached through a link)";

// A file of the store as the shim hands it to SQLite: the unix VFS's own file follows it in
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
sqlite3_vfs* unixVfs = nullptr;   // the real VFS; RegisterStoreVfs
sqlite3_vfs storeVfs;             // the shim; RegisterStoreVfs
sqlite3_vfs dataVfs;              // the unix VFS with the shim's sleep; DataVfs
bool dataVfsRegistered = false;   // DataVfs
// Why the last file was refused: CreateSideFile, or GuardedOpen on the thread that opened it.
thread_local std::string refusal;
bool opensGuarded = false;        // GuardedOpen is the unix VFS's open; GuardSqliteOpens
// The pass's wait budget: started by the first wait of a pass, ended by EndStoreWaits.
bool waited = false;
Clock::time_point waitEnd;

sqlite3_file* Real(sqlite3_file* file) { return reinterpret_cast<StoreFile*>(file)->real; }

#ifdef NNOTES_TESTING
// The tests' copy of the runtime runs NNOTES_TEST_SIDE_FILE_STEP, a shell command, between
// the steps of a side file's creation ($1: the step, $2: the side file), so that the tests can
// open the store at every moment of it.
void TestStep(const char* step, const std::string& path) {
  const char* command = std::getenv("NNOTES_TEST_SIDE_FILE_STEP");
  if (command == nullptr || *command == '\0') return;
  const char* argv[] = {"sh", "-c", command, "sh", step, path.c_str(), nullptr};
  pid_t child = -1;
  if (posix_spawn(&child, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    return;
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}
#else
void TestStep(const char*, const std::string&) {}
#endif

// Whether the user uid belongs to group gid by the group database: its primary group or a
// supplementary one. A user without a name belongs to none.
bool UserInGroup(uid_t uid, gid_t gid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  while (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE)
    buffer.resize(buffer.size() * 2);
  if (found == nullptr) return false;
  if (entry.pw_gid == gid) return true;
  std::vector<gid_t> groups(64);
  int count = static_cast<int>(groups.size());
  while (getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count) > groups.size() ? count : groups.size() * 2);
    count = static_cast<int>(groups.size());
  }
  return std::find(groups.begin(), groups.begin() + count, gid) != groups.begin() + count;
}

// Whether this process may give a file it creates the group gid.
bool MayUseGroup(gid_t gid) {
  if (geteuid() == 0 || getegid() == gid) return true;
  int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  count = getgroups(count, groups.data());
  return count > 0 && std::find(groups.begin(), groups.begin() + count, gid) != groups.begin() + count;
}

// The last component of path.
const char* BaseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// Every open of SQLite's unix VFS, in this process: never through a symbolic link, never
// waiting, and never of anything but a regular file or a directory (or the two devices SQLite
// reads itself). Whoever may write the data directory could put a FIFO where a side file
// belongs, and an open of it would wait for a writer for good (a stop signal restarts it), or a
// link to any file of the system. O_NONBLOCK lets such a file open at once, to be refused by
// its type; a file that is kept gets its flags back.
int GuardedOpen(const char* path, int flags, int mode) {
  int fd = open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode);
  if (fd < 0) {
    int error = errno;
    // ENXIO: a FIFO without a reader opened for writing, or a socket.
    if (error == ELOOP) refusal = std::string(BaseName(path)) + " is a symbolic link";
    if (error == ENXIO) refusal = std::string(BaseName(path)) + " is not a regular file";
    errno = error;
    return -1;
  }
  struct stat info;
  bool kept = fstat(fd, &info) == 0 &&
              (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode) ||
               (S_ISCHR(info.st_mode) &&
                (std::strcmp(path, "/dev/null") == 0 || std::strcmp(path, "/dev/urandom") == 0)));
  if (!kept) {
    close(fd);
    refusal = std::string(BaseName(path)) + " is not a regular file";
    errno = ENXIO;
    return -1;
  }
  if ((flags & O_NONBLOCK) == 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::string DirectoryOf(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Whether the directory that stat found info of is the data directory itself.
bool IsDataDirectory(const struct stat& info) {
  struct stat data;
  return stat(DataDirectory().c_str(), &data) == 0 && data.st_dev == info.st_dev &&
         data.st_ino == info.st_ino;
}

// Creates the side file path of the store store whole, or finds it there: answers SQLITE_OK,
// or SQLITE_CANTOPEN with refusal saying why when it may not be made.
int CreateSideFile(const std::string& store, const std::string& path) {
  struct stat storeInfo;
  if (stat(store.c_str(), &storeInfo) != 0) return SQLITE_CANTOPEN;
  std::string directory = DirectoryOf(path);
  struct stat directoryInfo;
  if (stat(directory.c_str(), &directoryInfo) != 0) return SQLITE_CANTOPEN;
  // SQLite names side files after the store's path with every link resolved: a store reached
  // through a link would have them made beside whatever it leads to.
  if (!IsDataDirectory(directoryInfo)) {
    refusal = kOutsideRefusal;
    return SQLITE_CANTOPEN;
  }
  // On a read-only file system no setup of the directory's would help.
  struct statvfs fileSystem;
  if (statvfs(directory.c_str(), &fileSystem) == 0 && (fileSystem.f_flag & ST_RDONLY) != 0) {
    refusal = kReadOnlyRefusal;
    return SQLITE_CANTOPEN;
  }
  if (faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    refusal = errno == EROFS ? kReadOnlyRefusal : kDirectoryRefusal;
    return SQLITE_CANTOPEN;
  }

  // What the file will be: the store's mode, and its owner where this process may give it away
  // (as root), else this process's user. Its group is the store's wherever this process can
  // give it (a group of its own, or the one a set-group-ID directory gives every new file);
  // where the store lets its group write and not everyone, no other will do, since every
  // member may write the store. Else the directory's group, else this process's.
  bool root = geteuid() == 0;
  uid_t owner = root ? storeInfo.st_uid : geteuid();
  mode_t mode = storeInfo.st_mode & 0777;
  bool setGroupId = (directoryInfo.st_mode & S_ISGID) != 0;
  bool storeGroup = MayUseGroup(storeInfo.st_gid) ||
                    (setGroupId && directoryInfo.st_gid == storeInfo.st_gid);
  if (!storeGroup && (mode & (S_IWGRP | S_IWOTH)) == S_IWGRP) {
    refusal = kGroupRefusal;
    return SQLITE_CANTOPEN;
  }
  gid_t group = storeGroup ? storeInfo.st_gid : setGroupId ? directoryInfo.st_gid : getegid();
  // The store's owner must be able to write it as well: root writes anything.
  uid_t storeOwner = storeInfo.st_uid;
  bool ownerWrites = storeOwner == 0 || owner == storeOwner ||
                     (UserInGroup(storeOwner, group) ? (mode & S_IWGRP) != 0
                                                     : (mode & S_IWOTH) != 0);
  if (!ownerWrites) {
    refusal = kOwnerRefusal;
    return SQLITE_CANTOPEN;
  }

  std::string temporary = path + ".XXXXXX";
  int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return SQLITE_CANTOPEN;
  TestStep("created", temporary);
  // The owner first: a change of owner may clear mode bits. Only a change is asked for: a
  // sandbox may refuse the call itself, though the file is already as it should be.
  struct stat created;
  bool made = fstat(fd, &created) == 0;
  uid_t newOwner = root && created.st_uid != owner ? owner : static_cast<uid_t>(-1);
  gid_t newGroup = created.st_gid != group ? group : static_cast<gid_t>(-1);
  if (made && (newOwner != static_cast<uid_t>(-1) || newGroup != static_cast<gid_t>(-1)))
    made = fchown(fd, newOwner, newGroup) == 0;
  TestStep("owned", temporary);
  made = made && fchmod(fd, mode) == 0;
  TestStep("moded", temporary);
  close(fd);
  // A file that another connection made meanwhile is used as it is.
  made = made && (link(temporary.c_str(), path.c_str()) == 0 || errno == EEXIST);
  TestStep("linked", path);
  unlink(temporary.c_str());
  return made ? SQLITE_OK : SQLITE_CANTOPEN;
}

// The io methods: every one forwards to the unix VFS's file; xShmMap first makes the -shm.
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
    std::string store = file->name;
    std::string shm = store + "-shm";
    // An existing -shm is left to SQLite, which opens it read-only where it may not write it.
    if (access(shm.c_str(), F_OK) != 0) {
      *out = nullptr;
      int rc = CreateSideFile(store, shm);
      if (rc != SQLITE_OK) return rc;
    }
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
    // The side file is never created by the unix VFS, which does it in steps.
    bool create = (flags & SQLITE_OPEN_CREATE) != 0;
    flags &= ~SQLITE_OPEN_CREATE;
    if (access(name, F_OK) != 0) {
      if (!create) return SQLITE_CANTOPEN;
      if (int rc = CreateSideFile(store, name)) return rc;
    } else if (faccessat(AT_FDCWD, name, W_OK, AT_EACCESS) != 0) {
      flags = (flags & ~SQLITE_OPEN_READWRITE) | SQLITE_OPEN_READONLY;
    }
  }
  int rc = unixVfs->xOpen(unixVfs, name, file->real, flags, outFlags);
  if (file->real->pMethods != nullptr) file->base.pMethods = &kStoreMethods;
  return rc;
}

int Delete(sqlite3_vfs*, const char* name, int syncDirectory) {
  return unixVfs->xDelete(unixVfs, name, syncDirectory);
}
int Access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return unixVfs->xAccess(unixVfs, name, flags, out);
}
int FullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return unixVfs->xFullPathname(unixVfs, name, size, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return unixVfs->xDlOpen(unixVfs, name); }
void DlError(sqlite3_vfs*, int size, char* out) { unixVfs->xDlError(unixVfs, size, out); }
void (*DlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return unixVfs->xDlSym(unixVfs, handle, symbol);
}
void DlClose(sqlite3_vfs*, void* handle) { unixVfs->xDlClose(unixVfs, handle); }
int Randomness(sqlite3_vfs*, int size, char* out) {
  return unixVfs->xRandomness(unixVfs, size, out);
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
int CurrentTime(sqlite3_vfs*, double* out) { return unixVfs->xCurrentTime(unixVfs, out); }
int GetLastError(sqlite3_vfs*, int size, char* out) {
  return unixVfs->xGetLastError(unixVfs, size, out);
}
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  return unixVfs->xCurrentTimeInt64(unixVfs, out);
}

}  // namespace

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

void GuardSqliteOpens() {
  if (opensGuarded) return;
  sqlite3_vfs* real = sqlite3_vfs_find("unix");
  if (real == nullptr || real->iVersion < 3 || real->xSetSystemCall == nullptr) return;
  // The unix VFS's system calls are shared by every VFS built on it, so one change covers the
  // store's and the databases' connections alike.
  opensGuarded = real->xSetSystemCall(real, "open",
                                      reinterpret_cast<sqlite3_syscall_ptr>(GuardedOpen)) ==
                 SQLITE_OK;
}

const char* DataVfs() {
  if (!dataVfsRegistered) {
    sqlite3_vfs* real = sqlite3_vfs_find("unix");
    if (real == nullptr) return nullptr;
    // The unix VFS itself, its file methods and all, but for its sleep: the WAL's retries of a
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
  if (unixVfs == nullptr) {
    sqlite3_vfs* real = sqlite3_vfs_find("unix");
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
    unixVfs = real;
  }
  return kVfsName;
}

}  // namespace nnotes
