// Files that others read, replaced whole (a new file beside the old one, swapped into its place),
// marked with the time, and files of others read whole, with a bound and without a link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/internal.h"

namespace nnotes {
namespace {

// Whether the last replacement failed; written by ReportReplaceOutcome, so that a file that
// cannot be written is said once on standard error, not at every pass. The line names the file
// that failed: the file itself, or the new one beside it.
bool replaceFailing = false;
void ReportReplaceOutcome(const std::string& path, const std::string& failed, int error) {
  bool failing = error != 0;
  if (failing == replaceFailing) return;
  replaceFailing = failing;
  if (failing) {
    std::fprintf(stderr, "%s: %s cannot be written: %s\n", ReportName(), failed.c_str(),
                 std::strerror(error));
  } else {
    std::fprintf(stderr, "%s: %s can be written again\n", ReportName(), path.c_str());
  }
  std::fflush(stderr);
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
// failed on in *failed, leaving nothing behind.
int Replace(const std::string& path, const char* content, std::size_t length,
            std::string* failed) {
  std::string temporary;
  int fd = CreateBeside(path, &temporary);
  *failed = temporary;
  if (fd < 0) return errno;
  int error = 0;
  // Readable by all whatever the umask: the file's readers run as other users.
  if (fchmod(fd, 0644) != 0) error = errno;
  if (error == 0) error = WriteAll(fd, content, length);
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0) {
    *failed = path;
    error = Rename(temporary.c_str(), path.c_str());
  }
  if (error != 0) unlink(temporary.c_str());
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

}  // namespace
}  // namespace nnotes

using namespace nnotes;

Status ReplaceFile(const char* path, const char* content, std::uint32_t length) {
  if (Status status = Failpoint("ReplaceFile")) return status;
  if (!RuntimeStarted()) return kNotStarted;
  return Guarded([&]() -> Status {
    if (path == nullptr || *path == '\0' || (content == nullptr && length > 0)) return kBadSetting;
    std::string target = path[0] == '/' ? std::string(path) : DataDirectory() + "/" + path;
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
    std::string target = path[0] == '/' ? std::string(path) : DataDirectory() + "/" + path;
    // The link itself would be marked, never what it points to; but a link is not the file
    // that ReplaceFile leaves, so it is refused before, and the caller writes the file anew.
    struct stat info;
    if (lstat(target.c_str(), &info) != 0) return errno == ENOENT ? kNoSuchFile : kNotWritten;
    if (!S_ISREG(info.st_mode)) return kNotRegularFile;
    if (utimensat(AT_FDCWD, target.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0) return kNotWritten;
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
    std::string target = path[0] == '/' ? std::string(path) : DataDirectory() + "/" + path;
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
