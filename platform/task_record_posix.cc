// The task's record on POSIX: written into its lock file, and the reload of a running task that
// a tool asks for by it (SIGHUP to the lock's holder).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "platform/internal.h"
#include "platform/os.h"
#include "platform/posix.h"

namespace nnotes {
namespace {

// Reads the record of the lock file open at fd.
TaskRecord ReadRecord(int fd) {
  char text[kTaskRecordSize + 1];
  ssize_t length = pread(fd, text, kTaskRecordSize, 0);
  if (length <= 0) return TaskRecord{};
  text[length] = '\0';
  TaskRecord record = ParseTaskRecord(text);
  if (record.pid > std::numeric_limits<pid_t>::max()) return TaskRecord{};
  return record;
}

// Whether process pid holds the task's lock itself: one of its descriptors is open on the file
// of info and holds the exclusive flock through it, which its fdinfo lists. A process that only
// has the file open (a reader, a later process given the same number) does not; 0 when it holds
// the lock, else kTaskNotRunning, or the reason its descriptors cannot be looked at.
Status CheckHolder(long pid, const struct stat& info) {
  std::string process = "/proc/" + std::to_string(pid);
  DIR* fds = opendir((process + "/fd").c_str());
  if (fds == nullptr) return errno == EACCES ? kAccessDenied : kTaskNotRunning;
  Status status = kTaskNotRunning;
  while (const dirent* entry = readdir(fds)) {
    struct stat open;
    if (entry->d_name[0] == '.') continue;
    std::string descriptor = process + "/fd/" + entry->d_name;
    if (stat(descriptor.c_str(), &open) != 0 || open.st_dev != info.st_dev ||
        open.st_ino != info.st_ino)
      continue;
    // "lock:\t1: FLOCK  ADVISORY  WRITE 1126 fe:00:10961119 0 EOF"
    std::FILE* fdinfo = std::fopen((process + "/fdinfo/" + entry->d_name).c_str(), "re");
    if (fdinfo == nullptr) continue;
    char line[256];
    while (status != 0 && std::fgets(line, sizeof line, fdinfo) != nullptr) {
      if (std::strncmp(line, "lock:", 5) == 0 && std::strstr(line, " FLOCK ") != nullptr &&
          std::strstr(line, " WRITE ") != nullptr)
        status = 0;
    }
    std::fclose(fdinfo);
    if (status == 0) break;
  }
  closedir(fds);
  return status;
}

}  // namespace

void WriteTaskRecord(int fd, bool passed) {
  if (fd < 0) return;
  std::string text = TaskRecordText(static_cast<long>(getpid()), passed);
  // A lock file this user may not write (opened for reading only) keeps no record.
  if (pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size())) {
    if (ftruncate(fd, static_cast<off_t>(text.size())) != 0) return;
  }
}

// The task runs as a systemd unit of its own name, which sends it SIGHUP.
std::string ReloadCommand(const char* name) { return std::string("systemctl reload ") + name; }

void EraseTaskRecord(int fd) {
  if (fd >= 0 && ftruncate(fd, 0) != 0) return;
}

}  // namespace nnotes

using namespace nnotes;

Status ReloadTask(const char* name, std::uint32_t waitMs, std::uint32_t* pid) {
  if (Status s = Failpoint("ReloadTask")) return s;
  if (!RuntimeStarted()) return kNotStarted;
  if (!IsPlainName(name) || pid == nullptr) return kBadSetting;
  return Guarded([&]() -> Status {
    std::string path = DataDirectory() + "/" + name + ".lock";
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? kTaskNotRunning : FileStatus(errno, kNotReadable);
    struct stat info;
    TaskRecord before = ReadRecord(fd);
    Status status = 0;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) status = kNotRegularFile;
    else if (before.pid == 0) status = kTaskNotRunning;
    // The process is held by a pidfd before it is looked at, so that the signal reaches the one
    // looked at, or none when it has ended meanwhile, never a later one given its number.
    int process = -1;
    if (status == 0) {
      process = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(before.pid), 0));
      bool gone = process < 0 && (errno == ESRCH || errno == EINVAL);
      if (process < 0) status = gone ? kTaskNotRunning : FileStatus(errno, kNotPermitted);
    }
    // Only the lock's holder is the task; else no task runs, or it is one that keeps no record.
    if (status == 0) status = CheckHolder(before.pid, info);
    if (status == 0) {
      *pid = static_cast<std::uint32_t>(before.pid);
      if (syscall(SYS_pidfd_send_signal, process, SIGHUP, nullptr, 0) != 0)
        status = errno == ESRCH ? kTaskNotRunning : FileStatus(errno, kNotPermitted);
    }
    if (status == 0) {
      status = AwaitNewRunPass(before, waitMs, [&] { return ReadRecord(fd); },
                               [&] { return CheckHolder(before.pid, info) == 0; });
    }
    if (process >= 0) close(process);
    close(fd);
    return status;
  });
}
