// The fake runtime's operating-system needs on Linux: lstat and /bin/sh.
#include "tests/fake_os.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace fake {

Status CheckDiskFile(const char* path, int ownOnly, double* modified) {
  struct stat info;
  if (lstat(path, &info) != 0) return errno == ENOENT ? kStatusNoSuchFile : kStatusNotReadable;
  if (!S_ISREG(info.st_mode)) return kStatusNotRegularFile;
  if (ownOnly != 0 && info.st_uid != geteuid()) return kStatusNotOwnFile;
  *modified = static_cast<double>(info.st_mtim.tv_sec) +
              static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
  return 0;
}

bool RunShell(const char* commandLine, const std::vector<std::string>& environment) {
  // putenv takes writable text and keeps it: the child's copy of the entries.
  std::vector<std::string> entries = environment;
  pid_t child = fork();
  if (child == 0) {
    for (std::string& entry : entries) putenv(entry.data());
    execl("/bin/sh", "sh", "-c", "--", commandLine, static_cast<char*>(nullptr));
    _exit(127);
  }
  int wait = 0;
  while (child > 0 && waitpid(child, &wait, 0) < 0 && errno == EINTR) {
  }
  return child > 0 && WIFEXITED(wait) && WEXITSTATUS(wait) == 0;
}

}  // namespace fake
