// The host's figures on POSIX: memory from /proc/meminfo, file systems by statvfs, the host's
// name and system, and the local time.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "platform/os.h"

namespace nnotes {

bool LocalTime(std::time_t when, std::tm* local) { return localtime_r(&when, local) != nullptr; }

// The kB figures of /proc/meminfo that the memory statistics need.
bool ReadMemory(std::uint64_t* available, std::uint64_t* total, std::uint64_t* swap) {
  std::FILE* file = std::fopen("/proc/meminfo", "re");
  if (file == nullptr) return false;
  int found = 0;
  char line[256];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    unsigned long long kb = 0;
    if (std::sscanf(line, "MemAvailable: %llu", &kb) == 1) *available = kb * 1024, found |= 1;
    else if (std::sscanf(line, "MemTotal: %llu", &kb) == 1) *total = kb * 1024, found |= 2;
    else if (std::sscanf(line, "SwapTotal: %llu", &kb) == 1) *swap = kb * 1024, found |= 4;
  }
  std::fclose(file);
  return found == 7;
}

long ProcessorCount() { return sysconf(_SC_NPROCESSORS_ONLN); }

std::string HostName() {
  char name[256];
  if (gethostname(name, sizeof name) != 0) return "";
  name[sizeof name - 1] = '\0';
  return name;
}

std::string SystemVersion() {
  struct utsname system;
  if (uname(&system) != 0) return "";
  return std::string(system.sysname) + " " + system.release;
}

// C is the data directory's file system, which the start needs.
std::vector<DefaultDisk> DefaultDisks(const std::string& dataDirectory) {
  return {DefaultDisk{'C', dataDirectory, true}};
}

int LookAtDisk(const std::string& path, DiskFigures* figures) {
  // O_PATH looks the path up without opening what is there: a FIFO or a device never waits.
  int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat info;
  struct statvfs fs;
  int error = fstat(fd, &info) != 0 || fstatvfs(fd, &fs) != 0 ? errno : 0;
  close(fd);
  if (error != 0) return error;
  figures->device = info.st_dev;
  figures->freeMebibytes = WholeMebibytes(fs.f_bavail, fs.f_frsize);
  figures->sizeMebibytes = WholeMebibytes(fs.f_blocks, fs.f_frsize);
  return 0;
}

}  // namespace nnotes
