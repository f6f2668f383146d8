// The runtime's own files in the data directory, opened so that no link can redirect them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/internal.h"

namespace nnotes {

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

}  // namespace nnotes
