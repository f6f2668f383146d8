// Files that others read, replaced whole: a new file beside the old one, renamed over it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

// The replacement itself; answers 0 or the errno of the step that failed, leaving nothing behind.
int Replace(const std::string& path, const char* content, std::size_t length) {
  std::size_t slash = path.rfind('/');
  // The new file is hidden and ends otherwise than the file itself, so that a reader that picks
  // files by their ending (as node_exporter's textfile collector does, "*.prom") passes it over.
  std::string temporary = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".XXXXXX";
  std::vector<char> name(temporary.begin(), temporary.end());
  name.push_back('\0');
  // mkostemp creates the file exclusively: it never opens an existing file or follows a link.
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  int error = 0;
  // Readable by all whatever the umask: the file's readers run as other users.
  if (fchmod(fd, 0644) != 0) error = errno;
  if (error == 0) error = WriteAll(fd, content, length);
  if (close(fd) != 0 && error == 0) error = errno;
  // rename replaces a symbolic link at path itself, never the file it points to.
  if (error == 0 && rename(name.data(), path.c_str()) != 0) error = errno;
  if (error != 0) unlink(name.data());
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
