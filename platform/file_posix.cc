// Files on POSIX: paths and settings, the runtime's own files opened without a link, files
// replaced whole by a swap of names, marked and read whole, and the down file handed across a
// restart in a memory file.
#include <dirent.h>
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
#include <vector>

#include "platform/os.h"
#include "platform/posix.h"

namespace nnotes {
namespace {

// Names the descriptor of the down file that a task hands on to itself across a restart, and the
// name of that descriptor's memory file, by which the new run knows it for its own.
constexpr const char* kDownHandover = "NNOTES_TASK_DOWN_FD";
constexpr const char* kDownMemoryName = "nnotes-down";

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

// A status for the errno of a file that could not be read.
Status ReadFailure(int error) {
  if (error == ENOENT || error == ENOTDIR) return kNoSuchFile;
  if (error == ELOOP || error == ENXIO || error == EISDIR) return kNotRegularFile;
  if (error == ENOMEM) return kNoMemory;
  return kNotReadable;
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

std::string ErrorText(SystemError error) { return std::strerror(error); }

// The errnos whose words the status table has, one row each.
struct ErrorEntry {
  int error;
  Status status;
};
constexpr ErrorEntry kErrorTable[] = {
    {ENOENT, kNoSuchFile},     {ENOTDIR, kNoSuchFile},         {EACCES, kAccessDenied},
    {EPERM, kNotPermitted},    {ENOSPC, kNoSpace},             {EDQUOT, kQuotaExceeded},
    {EROFS, kReadOnlyFileSystem}, {EISDIR, kIsDirectory},      {EIO, kIoError},
    {ENOMEM, kNoMemory},
};

Status FileStatus(SystemError error, Status fallback) {
  for (const ErrorEntry& entry : kErrorTable)
    if (entry.error == error) return entry.status;
  return fallback;
}

bool IsAbsolutePath(const std::string& path) { return !path.empty() && path[0] == '/'; }

std::string DatabaseFilePath(const std::string& path) {
  return IsAbsolutePath(path) ? path : "./" + path;
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  return directory + "/" + name;
}

void TrimSeparators(std::string* path) {
  while (path->size() > 1 && path->back() == '/') path->pop_back();
}

std::string ReadEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

SystemError CurrentDirectory(std::string* path) {
  char* cwd = getcwd(nullptr, 0);
  if (cwd == nullptr) return errno;
  *path = cwd;
  std::free(cwd);
  return 0;
}

SystemError CheckDirectory(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) != 0 ? errno : S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

namespace {

void TakeFacts(const struct stat& info, FileFacts* facts) {
  facts->regular = S_ISREG(info.st_mode);
  facts->directory = S_ISDIR(info.st_mode);
  facts->link = S_ISLNK(info.st_mode);
  facts->device = info.st_dev;
  facts->inode = info.st_ino;
  facts->size = static_cast<std::uint64_t>(info.st_size);
  facts->owner = info.st_uid;
  facts->group = info.st_gid;
  facts->mode = info.st_mode;
}

}  // namespace

SystemError LookAtPath(const std::string& path, FileFacts* facts) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return errno;
  TakeFacts(info, facts);
  return 0;
}

SystemError LookThroughPath(const std::string& path, FileFacts* facts) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return errno;
  TakeFacts(info, facts);
  return 0;
}

bool IsMissing(SystemError error) { return error == ENOENT; }

std::vector<std::string> ListDirectory(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
  }
  closedir(dir);
  return names;
}

int OpenDataFile(const std::string& path, int flags, const char** refusal) {
  *refusal = nullptr;
  // Whoever may write the data directory could put a link there to any file of the system, or
  // a FIFO to hold the task up: O_NOFOLLOW refuses the link (even a dangling one, which O_CREAT
  // would otherwise follow), and O_NONBLOCK lets a FIFO open at once, to be refused below.
  int fd = open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == ELOOP) *refusal = "it is a symbolic link";
    // A FIFO without a reader, refused for writing before it could be looked at. (A directory
    // says so itself: "Is a directory".)
    if (errno == ENXIO) *refusal = "it is not a regular file";
    return -1;
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    *refusal = "it is not a regular file";
    errno = EINVAL;
    return -1;
  }
  // A regular file never blocks anyway; the flag goes, so that the descriptor is as asked.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// A log file that cannot be opened (a directory, no permission), or that is a link, no regular
// file or a file of more than one name (another name of it may be any file of the system), is
// never written.
std::string AppendLog(const std::string& path, const std::string& lines) {
  const char* refusal = nullptr;
  int fd = OpenDataFile(path, O_WRONLY | O_APPEND | O_CREAT, &refusal);
  const char* reason = refusal != nullptr ? refusal : fd < 0 ? std::strerror(errno) : nullptr;
  struct stat info;
  if (fd >= 0 && fstat(fd, &info) == 0 && info.st_nlink > 1) {
    close(fd);
    fd = -1;
    reason = "it has more than one name (hard link)";
  }
  if (fd < 0) return reason;
  std::size_t written = 0;
  while (written < lines.size()) {
    ssize_t count = write(fd, lines.data() + written, lines.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    written += static_cast<std::size_t>(count);
  }
  close(fd);
  return "";
}

// The replacement itself: nothing is left behind on failure, and the file left is remembered.
SystemError ReplaceWholeFile(const std::string& path, const char* content, std::size_t length,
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

Status MarkFile(const std::string& target) {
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
  return 0;
}

Status ReadRegularFile(const std::string& target, char* text, std::uint32_t size,
                       std::uint32_t* length, double* modified, bool ownOnly) {
  // A device is never opened at all: opening some of them does something.
  struct stat info;
  if (lstat(target.c_str(), &info) != 0) return ReadFailure(errno);
  if (!S_ISREG(info.st_mode)) return kNotRegularFile;
  // O_NOFOLLOW refuses a link, O_NONBLOCK opens a FIFO at once so that it is refused by its
  // type instead of waited on; O_NOCTTY keeps a terminal from becoming the process's own.
  int fd = open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return ReadFailure(errno);
  Status status = ReadOpenFile(fd, text, size, length, modified, ownOnly);
  close(fd);
  if (status != 0) text[0] = '\0';
  return status;
}

SystemError CreateFileBeside(const std::string& path, std::string* temporary,
                             FileHandle* handle) {
  int fd = CreateBeside(path, temporary);
  if (fd < 0) return errno;
  *handle = fd;
  return 0;
}

SystemError CloseFileHandle(FileHandle handle) {
  return close(static_cast<int>(handle)) == 0 ? 0 : errno;
}

SystemError ResolvePath(const std::string& path, std::string* resolved) {
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return errno;
  *resolved = real;
  std::free(real);
  return 0;
}

// rename replaces a link itself, never its target.
SystemError RenameOver(const std::string& temporary, const std::string& target) {
  return rename(temporary.c_str(), target.c_str()) == 0 ? 0 : errno;
}

void SyncDirectory(const std::string& path) {
  int directory = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    fsync(directory);
    close(directory);
  }
}

void RemoveFile(const std::string& path) { unlink(path.c_str()); }

namespace {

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

}  // namespace

Status ReadInput(const char* path, char* text, std::uint32_t size, std::uint32_t* length) {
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
}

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
    for (off_t at = 0; content.size() <= DownFileLimit();) {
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
  if (content.size() > DownFileLimit() || nul == std::string::npos || nul == 0) return;
  SetPendingDownFile(content.substr(0, nul), content.substr(nul + 1));
}

int HandDownFileOver() {
  std::string path, content;
  if (!PendingDownFile(&path, &content)) return -1;
  // Inherited through the exec, and closed by the new run as soon as it has read it.
  int fd = memfd_create(kDownMemoryName, 0);
  if (fd < 0) return -1;
  char name[32];
  std::snprintf(name, sizeof name, "%d", fd);
  if (WriteAll(fd, path.c_str(), path.size() + 1) != 0 ||
      WriteAll(fd, content.data(), content.size()) != 0 || setenv(kDownHandover, name, 1) != 0) {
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

}  // namespace nnotes
