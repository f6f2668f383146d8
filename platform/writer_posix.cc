// The databases' writer on POSIX: the writer's lock on the data directory, and a new database
// given the old one's owner, mode and extended attributes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/internal.h"
#include "platform/os.h"

namespace nnotes {
namespace {

constexpr mode_t kNewDatabaseMode = 0640;
// How long a write waits for another writer of the databases to finish.
constexpr auto kWriterWait = std::chrono::seconds(30);
constexpr auto kWriterPoll = std::chrono::milliseconds(20);

// The data directory's writer lock; written by TakeWriterLock, ReleaseWriterLock.
int writerLockFd = -1;

// Removes what a writer killed midway left beside the databases (IsWriterLeftover): regular
// files only, by their names in the locked directory.
void RemoveLeftovers(int directory) {
  int fd = dup(directory);
  if (fd < 0) return;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return;
  }
  std::vector<std::string> leftovers;
  while (const dirent* entry = readdir(dir)) {
    if (IsWriterLeftover(entry->d_name)) leftovers.push_back(entry->d_name);
  }
  closedir(dir);
  for (const std::string& name : leftovers) {
    struct stat info;
    if (fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
      unlinkat(directory, name.c_str(), 0);
  }
}

}  // namespace

// An exclusive flock on the directory itself.
Status TakeWriterLock() {
  if (writerLockFd >= 0) return 0;
  int fd = open(DataDirectory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? kNoDataDirectory : FileStatus(errno, kNotWritten);
  auto giveUp = std::chrono::steady_clock::now() + kWriterWait;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    if (error == EINTR) continue;
    if (error != EWOULDBLOCK || std::chrono::steady_clock::now() > giveUp) {
      close(fd);
      return error == EWOULDBLOCK ? kDatabasesLocked : FileStatus(error, kNotWritten);
    }
    std::this_thread::sleep_for(kWriterPoll);
  }
  writerLockFd = fd;
  RemoveLeftovers(fd);
  return 0;
}

bool HoldsWriterLock() { return writerLockFd >= 0; }

void ReleaseWriterLock() {
  if (writerLockFd >= 0) close(writerLockFd);
  writerLockFd = -1;
}

namespace {

// Gives the new file fd the extended attributes of the old one at path, among them its access
// control list, and takes away any it has that the old one lacks (a directory's default ACL).
Status CopyAttributes(const std::string& path, int fd) {
  auto listOf = [](ssize_t size, std::vector<char>* names, auto list) -> int {
    for (;;) {
      if (size < 0) return errno == ENOTSUP ? 0 : errno;
      names->resize(static_cast<std::size_t>(size));
      ssize_t got = list(names->data(), names->size());
      if (got >= 0) {
        names->resize(static_cast<std::size_t>(got));
        return 0;
      }
      if (errno != ERANGE) return errno == ENOTSUP ? 0 : errno;
      size = list(nullptr, 0);
    }
  };
  std::vector<char> oldNames, newNames;
  int error = listOf(llistxattr(path.c_str(), nullptr, 0), &oldNames, [&](char* out, std::size_t size) {
    return llistxattr(path.c_str(), out, size);
  });
  if (error == 0) {
    error = listOf(flistxattr(fd, nullptr, 0), &newNames,
                   [&](char* out, std::size_t size) { return flistxattr(fd, out, size); });
  }
  if (error != 0) return FileStatus(error, kNotWritten);
  auto split = [](const std::vector<char>& names) {
    std::set<std::string> set;
    for (std::size_t at = 0; at < names.size();) {
      std::string name(names.data() + at);
      at += name.size() + 1;
      if (!name.empty()) set.insert(name);
    }
    return set;
  };
  std::set<std::string> keep = split(oldNames);
  auto refused = [](int why) {
    if (why == ENOTSUP) return kAttributesNotSupported;
    if (why == EPERM || why == EACCES) return kAttributesNotPermitted;
    return FileStatus(why, kNotWritten);
  };
  for (const std::string& name : split(newNames)) {
    if (keep.count(name) == 0 && fremovexattr(fd, name.c_str()) != 0) return refused(errno);
  }
  std::vector<char> value;
  for (const std::string& name : keep) {
    ssize_t size = lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (size >= 0) {
      value.resize(static_cast<std::size_t>(size));
      size = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    }
    if (size < 0) return FileStatus(errno, kNotWritten);
    if (fsetxattr(fd, name.c_str(), value.data(), static_cast<std::size_t>(size), 0) != 0)
      return refused(errno);
  }
  return 0;
}

}  // namespace

// The old file's owner, group, mode and extended attributes (its access control list), or a new
// database's: the directory's group and 0640.
Status SettleDatabase(FileHandle handle, const std::string& path, bool exists,
                      const FileFacts& facts) {
  int fd = static_cast<int>(handle);
  uid_t owner = exists ? static_cast<uid_t>(facts.owner) : static_cast<uid_t>(-1);
  gid_t group;
  mode_t mode;
  if (exists) {
    group = static_cast<gid_t>(facts.group);
    mode = static_cast<mode_t>(facts.mode & 07777);
  } else {
    struct stat directory;
    if (stat(DataDirectory().c_str(), &directory) != 0) return FileStatus(errno, kNotWritten);
    group = directory.st_gid;
    mode = kNewDatabaseMode;
  }
  // A file whose owner or group cannot be kept is not replaced by one that others own.
  if (fchown(fd, owner, group) != 0) return FileStatus(errno, kNotWritten);
  // The attributes after the owner, which takes some of them away; the mode last, which sets
  // the group bits from the access control list's mask as they were.
  if (exists) {
    if (Status status = CopyAttributes(path, fd)) return status;
  }
  if (fchmod(fd, mode) != 0) return FileStatus(errno, kNotWritten);
  if (fsync(fd) != 0) return FileStatus(errno, kNotWritten);
  return 0;
}


}  // namespace nnotes
