// The statistics store's side files on POSIX: made only where the store's owner can write them,
// born with their final owner, group and mode; and every open of SQLite's unix VFS guarded, so
// that a FIFO or a link put where a side file belongs is refused rather than waited on or
// followed.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef NNOTES_TESTING
#include <spawn.h>
#include <sys/wait.h>
#endif

#include "platform/os.h"

extern char** environ;

namespace nnotes {
namespace {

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

bool opensGuarded = false;        // GuardedOpen is the unix VFS's open; GuardSqliteOpens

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
    if (error == ELOOP) SetSideFileRefusal(std::string(BaseName(path)) + " is a symbolic link");
    if (error == ENXIO) SetSideFileRefusal(std::string(BaseName(path)) + " is not a regular file");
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
    SetSideFileRefusal(std::string(BaseName(path)) + " is not a regular file");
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
    SetSideFileRefusal(kOutsideRefusal);
    return SQLITE_CANTOPEN;
  }
  // On a read-only file system no setup of the directory's would help.
  struct statvfs fileSystem;
  if (statvfs(directory.c_str(), &fileSystem) == 0 && (fileSystem.f_flag & ST_RDONLY) != 0) {
    SetSideFileRefusal(kReadOnlyRefusal);
    return SQLITE_CANTOPEN;
  }
  if (faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    SetSideFileRefusal(errno == EROFS ? kReadOnlyRefusal : kDirectoryRefusal);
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
    SetSideFileRefusal(kGroupRefusal);
    return SQLITE_CANTOPEN;
  }
  gid_t group = storeGroup ? storeInfo.st_gid : setGroupId ? directoryInfo.st_gid : getegid();
  // The store's owner must be able to write it as well: root writes anything.
  uid_t storeOwner = storeInfo.st_uid;
  bool ownerWrites = storeOwner == 0 || owner == storeOwner ||
                     (UserInGroup(storeOwner, group) ? (mode & S_IWGRP) != 0
                                                     : (mode & S_IWOTH) != 0);
  if (!ownerWrites) {
    SetSideFileRefusal(kOwnerRefusal);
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

}  // namespace

const char* BaseVfsName() { return "unix"; }

// The path as an SQLite URI of a file: "%", "?" and "#" escaped. An absolute path follows an
// empty authority, so that one starting with "//" is not read as a host.
std::string FileUri(const std::string& path) {
  std::string uri = path[0] == '/' ? "file://" : "file:";
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
      uri += escaped;
    } else {
      uri += c;
    }
  }
  return uri;
}

// Whether the store at path is in WAL mode by its header, and on a read-only file system.
void LookAtStore(const std::string& path, bool* wal, bool* readOnlyFileSystem) {
  unsigned char header[20] = {};
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return;
  ssize_t got = pread(fd, header, sizeof header, 0);
  struct statvfs fs;
  if (fstatvfs(fd, &fs) == 0) *readOnlyFileSystem = (fs.f_flag & ST_RDONLY) != 0;
  close(fd);
  *wal = got == sizeof header && std::memcmp(header, "SQLite format 3", 16) == 0 &&
         (header[18] == 2 || header[19] == 2);
}

int PrepareSideFile(const std::string& store, const char* name, int* flags) {
  // The side file is never created by the unix VFS, which does it in steps.
  bool create = (*flags & SQLITE_OPEN_CREATE) != 0;
  *flags &= ~SQLITE_OPEN_CREATE;
  if (access(name, F_OK) != 0) {
    if (!create) return SQLITE_CANTOPEN;
    if (int rc = CreateSideFile(store, name)) return rc;
  } else if (faccessat(AT_FDCWD, name, W_OK, AT_EACCESS) != 0) {
    *flags = (*flags & ~SQLITE_OPEN_READWRITE) | SQLITE_OPEN_READONLY;
  }
  return SQLITE_OK;
}

int PrepareShm(const std::string& store) {
  std::string shm = store + "-shm";
  // An existing -shm is left to SQLite, which opens it read-only where it may not write it.
  if (access(shm.c_str(), F_OK) == 0) return SQLITE_OK;
  return CreateSideFile(store, shm);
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

}  // namespace nnotes
