// Files that others read, replaced whole: a new file beside the old one, swapped into its place.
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
// cannot be written is said once on standard error, not at every pass.
bool replaceFailing = false;
void ReportReplaceOutcome(const std::string& path, int error) {
  bool failing = error != 0;
  if (failing == replaceFailing) return;
  replaceFailing = failing;
  if (failing) {
    std::fprintf(stderr, "%s: %s cannot be written: %s\n", ReportName(), path.c_str(),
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

// Creates the new file beside path, exclusively: never an existing file, never through a link.
// Its name is fixed, so that one a crash left behind is removed by the next replacement rather
// than piling up; it is hidden and ends otherwise than the file itself, so that a reader that
// picks files by their ending (node_exporter's textfile collector reads "*.prom") passes it over.
int CreateBeside(const std::string& path, std::string* temporary) {
  std::size_t slash = path.rfind('/');
  *temporary = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".new";
  int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = open(temporary->c_str(), flags, 0644);
  if (fd < 0 && errno == EEXIST && unlink(temporary->c_str()) == 0)
    fd = open(temporary->c_str(), flags, 0644);
  return fd;
}

// The replacement itself; answers 0 or the errno of the step that failed, leaving nothing behind.
int Replace(const std::string& path, const char* content, std::size_t length) {
  std::string temporary;
  int fd = CreateBeside(path, &temporary);
  if (fd < 0) return errno;
  int error = 0;
  // Readable by all whatever the umask: the file's readers run as other users.
  if (fchmod(fd, 0644) != 0) error = errno;
  if (error == 0) error = WriteAll(fd, content, length);
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0) error = Rename(temporary.c_str(), path.c_str());
  if (error != 0) unlink(temporary.c_str());
  return error;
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
    int error = Replace(target, content, length);
    ReportReplaceOutcome(target, error);
    if (error == ENOMEM) return kNoMemory;
    return error == 0 ? 0 : kNotWritten;
  });
}
