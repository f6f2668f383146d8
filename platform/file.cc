// Files that others read, replaced whole (a new file beside the old one, swapped into its place),
// marked with the time, and files of others read whole, with a bound and without a link; and the
// file that says a task is down, kept for the ends its program never sees.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/internal.h"

namespace nnotes {
namespace {

// Names the descriptor of the down file that a task hands on to itself across a restart, and the
// name of that descriptor's memory file, by which the new run knows it for its own.
constexpr const char* kDownHandover = "NNOTES_TASK_DOWN_FD";
constexpr const char* kDownMemoryName = "nnotes-down";
// The most a handed-over down file may hold, its path included.
constexpr std::size_t kDownLimit = 16 << 20;

// The down file; written by SetTaskDownFile and TakeDownFileHandover, forgotten by ReplaceFile
// of that path and by WritePendingDownFile.
bool downPending = false;
// As Target gives it: relative when the data directory is named so, which the new run of a
// restart finds the same, in the same working directory with the same environment.
std::string downPath;
std::string downContent;

// What this process last left at a path, through ReplaceFile or TouchFile, so that TouchFile can
// tell that file from one put in its place since (restored, cut, written into, given away);
// written by RememberLeft.
struct LeftFile {
  std::string path;                    // as Target gives it; empty: nothing left yet
  dev_t device;
  ino_t inode;
  off_t size;
  uid_t owner;
  mode_t mode;
  struct timespec modified;            // as the file system keeps it
};
LeftFile leftFile;

void RememberLeft(const std::string& path, const struct stat& info) {
  leftFile = {path, info.st_dev, info.st_ino, info.st_size, info.st_uid, info.st_mode, info.st_mtim};
}

// Whether info is what this process left at path; a path it left nothing at is taken as it is.
// A time left on a whole second says that the file system keeps no fractions (ext4 with small
// inodes, FAT): a file written into in place later in that second has the same time, so it
// cannot be told from the one left, and is not taken for it.
bool IsAsLeft(const std::string& path, const struct stat& info) {
  const LeftFile& left = leftFile;
  return left.path != path ||
         (left.modified.tv_nsec != 0 && info.st_dev == left.device && info.st_ino == left.inode &&
          info.st_size == left.size &&
          info.st_uid == left.owner && info.st_mode == left.mode &&
          info.st_mtim.tv_sec == left.modified.tv_sec && info.st_mtim.tv_nsec == left.modified.tv_nsec);
}

// Whether the last replacement failed; written by ReportReplaceOutcome, so that a file that
// cannot be written is said once on standard error, not at every pass. The line names the file
// that failed: the file itself, or the new one beside it.
bool replaceFailing = false;
void ReportReplaceOutcome(const std::string& path, const std::string& failed, int error) {
  bool failing = error != 0;
  if (failing == replaceFailing) return;
  replaceFailing = failing;
  if (failing) {
    SayOnConsole("%s: %s cannot be written: %s", ReportName(), failed.c_str(),
                 std::strerror(error));
  } else {
    SayOnConsole("%s: %s can be written again", ReportName(), path.c_str());
  }
}

// Writes all of content to fd; answers 0 or the errno of the failure.
int WriteAll(int fd, const char* content, std::size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, content, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    content += written;
    length -= static_cast<std::size_t>(written);
  }
  return 0;
}

// Puts the new file in the old one's place; answers 0 or an errno. A symbolic link at path is
// replaced itself, never the file it points to. Where there is an old file, the two names are
// swapped and the old file then removed under the new one's name: as atomic for readers as a
// rename over it, but a rename over an existing file makes ext4 start writing the new one out
// at once (its auto_da_alloc), which would cost the idle task a wake-up and a tenth of a
// millisecond at every pass. Where there is none, or the file system cannot swap, a rename.
int Rename(const char* temporary, const char* path) {
  struct stat info;
  // A directory in the file's place is never swapped away.
  if (lstat(path, &info) == 0 && S_ISDIR(info.st_mode)) return EISDIR;
  if (renameat2(AT_FDCWD, temporary, AT_FDCWD, path, RENAME_EXCHANGE) == 0) {
    unlink(temporary);
    return 0;
  }
  return rename(temporary, path) == 0 ? 0 : errno;
}

// Creates the new file beside path, exclusively, under a name of its own that nobody else can
// have taken or prepared (mkostemp: never an existing file, never through a link). It is
// hidden and ends otherwise than the file itself, so that a reader that picks files by their
// ending (node_exporter's textfile collector reads "*.prom") passes it over.
int CreateBeside(const std::string& path, std::string* temporary) {
  std::size_t slash = path.rfind('/');
  *temporary = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".XXXXXX";
  return mkostemp(temporary->data(), O_CLOEXEC);
}

// The replacement itself; answers 0 or the errno of the step that failed, with the file it
// failed on in *failed, leaving nothing behind. The file left is remembered.
int Replace(const std::string& path, const char* content, std::size_t length,
            std::string* failed) {
  std::string temporary;
  int fd = CreateBeside(path, &temporary);
  *failed = temporary;
  if (fd < 0) return errno;
  int error = 0;
  struct stat info;
  // Readable by all whatever the umask: the file's readers run as other users.
  if (fchmod(fd, 0644) != 0) error = errno;
  if (error == 0) error = WriteAll(fd, content, length);
  if (error == 0 && fstat(fd, &info) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0) {
    *failed = path;
    error = Rename(temporary.c_str(), path.c_str());
  }
  if (error != 0) unlink(temporary.c_str());
  if (error == 0) RememberLeft(path, info);
  return error;
}

// A status for the errno of a file that could not be read.
Status ReadFailure(int error) {
  if (error == ENOENT || error == ENOTDIR) return kNoSuchFile;
  if (error == ELOOP || error == ENXIO || error == EISDIR) return kNotRegularFile;
  if (error == ENOMEM) return kNoMemory;
  return kNotReadable;
}

// What a tool's input file is not: a directory or a device (a terminal, /dev/zero), which is
// refused by name; 0 for a regular file, a pipe or a socket.
Status InputRefusal(mode_t mode) {
  if (S_ISDIR(mode)) return kIsDirectory;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return kIsDevice;
  return 0;
}

// Reads fd to its end into text (at most size - 1 bytes, terminated); more is refused.
Status ReadToEnd(int fd, char* text, std::uint32_t size, std::uint32_t* length) {
  std::uint32_t have = 0;
  for (;;) {
    ssize_t count = read(fd, text + have, size - have);
    if (count < 0) {
      if (errno == EINTR) continue;
      return FileStatus(errno, kNotReadable);
    }
    if (count == 0) break;
    have += static_cast<std::uint32_t>(count);
    if (have >= size) return kFileTooLarge;
  }
  text[have] = '\0';
  *length = have;
  return 0;
}

// Reads fd's regular file whole into text (at most size - 1 bytes, terminated).
Status ReadOpenFile(int fd, char* text, std::uint32_t size, std::uint32_t* length,
                    double* modified, bool ownOnly) {
  struct stat info;
  if (fstat(fd, &info) != 0) return ReadFailure(errno);
  if (!S_ISREG(info.st_mode)) return kNotRegularFile;
  if (ownOnly && info.st_uid != geteuid()) return kNotOwnFile;
  std::uint32_t have = 0;
  // Read to the end rather than trust the size: the file may grow meanwhile, and a file that
  // does not fit is refused whole rather than cut.
  for (;;) {
    std::uint32_t room = size - have;   // one byte more than may be kept, to see a larger file
    ssize_t count = read(fd, text + have, room);
    if (count < 0) {
      if (errno == EINTR) continue;
      return ReadFailure(errno);
    }
    if (count == 0) break;
    have += static_cast<std::uint32_t>(count);
    if (have >= size) return kFileTooLarge;
  }
  text[have] = '\0';
  *length = have;
  *modified = static_cast<double>(info.st_mtim.tv_sec) +
              static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
  return 0;
}

// The path as the runtime writes it: absolute, or a name in the data directory.
std::string Target(const char* path) {
  return path[0] == '/' ? std::string(path) : DataDirectory() + "/" + path;
}

}  // namespace

void TakeDownFileHandover() {
  const char* handover = std::getenv(kDownHandover);
  if (handover == nullptr) return;
  char* end = nullptr;
  long fd = std::strtol(handover, &end, 10);
  unsetenv(kDownHandover);
  if (end == handover || *end != '\0' || fd <= 2 || fd >= INT_MAX) return;
  // Only the memory file a restart of this very process made: anything else under that number
  // (a descriptor someone started the task with) is left alone.
  char link[64];
  char target[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%ld", fd);
  ssize_t length = readlink(link, target, sizeof target - 1);
  std::string expected = std::string("/memfd:") + kDownMemoryName + " ";
  if (length < 0 || std::string(target, static_cast<std::size_t>(length)).rfind(expected, 0) != 0)
    return;
  std::string content;
  try {
    char buffer[65536];
    for (off_t at = 0; content.size() <= kDownLimit;) {
      ssize_t count = pread(static_cast<int>(fd), buffer, sizeof buffer, at);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
      content.append(buffer, static_cast<std::size_t>(count));
      at += count;
    }
  } catch (const std::bad_alloc&) {
    content.clear();
  }
  close(static_cast<int>(fd));
  std::size_t nul = content.find('\0');
  if (content.size() > kDownLimit || nul == std::string::npos || nul == 0) return;
  downPath = content.substr(0, nul);
  downContent = content.substr(nul + 1);
  downPending = true;
}

int HandDownFileOver() {
  if (!downPending) return -1;
  // Inherited through the exec, and closed by the new run as soon as it has read it.
  int fd = memfd_create(kDownMemoryName, 0);
  if (fd < 0) return -1;
  char name[32];
  std::snprintf(name, sizeof name, "%d", fd);
  if (WriteAll(fd, downPath.c_str(), downPath.size() + 1) != 0 ||
      WriteAll(fd, downContent.data(), downContent.size()) != 0 ||
      setenv(kDownHandover, name, 1) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void TakeBackDownFile(int fd) {
  if (fd < 0) return;
  unsetenv(kDownHandover);
  close(fd);
}

void WritePendingDownFile() {
  if (!downPending) return;
  downPending = false;
  std::string failed;
  int error = Replace(downPath, downContent.data(), downContent.size(), &failed);
  ReportReplaceOutcome(downPath, failed, error);
  std::string().swap(downPath);
  std::string().swap(downContent);
}

}  // namespace nnotes

using namespace nnotes;

Status SetTaskDownFile(const char* path, const char* content, std::uint32_t length) {
  if (Status status = Failpoint("SetTaskDownFile")) return status;
  if (!RuntimeStarted()) return kNotStarted;
  return Guarded([&]() -> Status {
    if (path == nullptr || *path == '\0' || (content == nullptr && length > 0)) return kBadSetting;
    std::string target = Target(path);
    // The path goes to the next run first, closed by a NUL, which no path holds.
    if (target.size() + 1 + length > kDownLimit) return kBadSetting;
    downContent.assign(content, length);
    downPath.swap(target);
    downPending = true;
    return Status{0};
  });
}

Status ReplaceFile(const char* path, const char* content, std::uint32_t length) {
  if (Status status = Failpoint("ReplaceFile")) return status;
  if (!RuntimeStarted()) return kNotStarted;
  return Guarded([&]() -> Status {
    if (path == nullptr || *path == '\0' || (content == nullptr && length > 0)) return kBadSetting;
    std::string target = Target(path);
    // The process writes the file itself: the down file it was left is out of date.
    if (downPending && target == downPath) {
      downPending = false;
      std::string().swap(downContent);
    }
    std::string failed;
    int error = Replace(target, content, length, &failed);
    ReportReplaceOutcome(target, failed, error);
    if (error == ENOMEM) return kNoMemory;
    return error == 0 ? 0 : kNotWritten;
  });
}

Status TouchFile(const char* path) {
  if (Status status = Failpoint("TouchFile")) return status;
  if (!RuntimeStarted()) return kNotStarted;
  return Guarded([&]() -> Status {
    if (path == nullptr || *path == '\0') return kBadSetting;
    std::string target = Target(path);
    // The link itself would be marked, never what it points to; but a link is not the file
    // that ReplaceFile leaves, so it is refused before, and the caller writes the file anew.
    struct stat info;
    if (lstat(target.c_str(), &info) != 0) return errno == ENOENT ? kNoSuchFile : kNotWritten;
    if (!S_ISREG(info.st_mode)) return kNotRegularFile;
    // Anyone may have put another file in its place, or changed it, since: the caller writes
    // it anew rather than mark what it did not leave. The identity and times suffice, so an
    // idle task never reads its file back.
    if (!IsAsLeft(target, info)) return kNotAsWritten;
    if (utimensat(AT_FDCWD, target.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0) return kNotWritten;
    // The time as the file system keeps it, which the next mark compares with.
    if (lstat(target.c_str(), &info) == 0) RememberLeft(target, info);
    return Status{0};
  });
}

Status ReadWholeFile(const char* path, char* text, std::uint32_t size, std::uint32_t* length,
                     double* modified, int ownOnly) {
  if (Status status = Failpoint("ReadWholeFile")) return status;
  if (path == nullptr || *path == '\0' || text == nullptr || size == 0 || length == nullptr ||
      modified == nullptr) {
    return kBadSetting;
  }
  // An absolute path needs nothing of the runtime; a name is one of the data directory.
  if (path[0] != '/' && !RuntimeStarted()) return kNotStarted;
  return Guarded([&]() -> Status {
    std::string target = Target(path);
    // A device is never opened at all: opening some of them does something.
    struct stat info;
    if (lstat(target.c_str(), &info) != 0) return ReadFailure(errno);
    if (!S_ISREG(info.st_mode)) return kNotRegularFile;
    // O_NOFOLLOW refuses a link, O_NONBLOCK opens a FIFO at once so that it is refused by its
    // type instead of waited on; O_NOCTTY keeps a terminal from becoming the process's own.
    int fd = open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return ReadFailure(errno);
    Status status = ReadOpenFile(fd, text, size, length, modified, ownOnly != 0);
    close(fd);
    if (status != 0) text[0] = '\0';
    return status;
  });
}

Status ReadInputFile(const char* path, char* text, std::uint32_t size, std::uint32_t* length) {
  if (Status status = Failpoint("ReadInputFile")) return status;
  if (path == nullptr || *path == '\0' || text == nullptr || size == 0 || length == nullptr)
    return kBadSetting;
  text[0] = '\0';
  return Guarded([&]() -> Status {
    // Looked at before it is opened: opening a device may do something, and a directory opens.
    struct stat info;
    if (stat(path, &info) != 0) return FileStatus(errno, kNotReadable);
    if (Status refused = InputRefusal(info.st_mode)) return refused;
    // O_NONBLOCK opens a FIFO without a writer at once (it then reads as empty); the reads
    // themselves wait for a pipe's writer as usual.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return FileStatus(errno, kNotReadable);
    Status status = 0;
    if (fstat(fd, &info) != 0) status = FileStatus(errno, kNotReadable);
    if (status == 0) status = InputRefusal(info.st_mode);
    if (status == 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
      status = FileStatus(errno, kNotReadable);
    if (status == 0) status = ReadToEnd(fd, text, size, length);
    close(fd);
    if (status != 0) text[0] = '\0';
    return status;
  });
}
