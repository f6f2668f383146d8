// Files that others read, replaced whole (a new file beside the old one, swapped into its place),
// marked with the time, and files of others read whole, with a bound and without a link; and the
// file that says a task is down, kept for the ends its program never sees.
#include <cstring>
#include <string>

#include "platform/os.h"

namespace nnotes {
namespace {

// The most a down file may hold, its path included.
constexpr std::size_t kDownLimit = 16 << 20;

// The down file; written by SetTaskDownFile and SetPendingDownFile, forgotten by ReplaceFile of
// that path and by WritePendingDownFile.
bool downPending = false;
// As Target gives it: relative when the data directory is named so, which the new run of a
// restart finds the same, in the same working directory with the same environment.
std::string downPath;
std::string downContent;

// Whether the last replacement failed; written by ReportReplaceOutcome, so that a file that
// cannot be written is said once on standard error, not at every pass. The line names the file
// that failed: the file itself, or the new one beside it.
bool replaceFailing = false;
void ReportReplaceOutcome(const std::string& path, const std::string& failed, SystemError error) {
  bool failing = error != 0;
  if (failing == replaceFailing) return;
  replaceFailing = failing;
  if (failing) {
    SayOnConsole("%s: %s cannot be written: %s", ReportName(), failed.c_str(),
                 ErrorText(error).c_str());
  } else {
    SayOnConsole("%s: %s can be written again", ReportName(), path.c_str());
  }
}

// The path as the runtime writes it: absolute, or a name in the data directory.
std::string Target(const char* path) {
  return IsAbsolutePath(path) ? std::string(path) : JoinPath(DataDirectory(), path);
}

}  // namespace

bool PendingDownFile(std::string* path, std::string* content) {
  if (!downPending) return false;
  *path = downPath;
  *content = downContent;
  return true;
}

bool SetPendingDownFile(std::string path, std::string content) {
  if (path.empty() || path.find('\0') != std::string::npos ||
      path.size() + 1 + content.size() > kDownLimit) {
    return false;
  }
  downPath.swap(path);
  downContent.swap(content);
  downPending = true;
  return true;
}

std::size_t DownFileLimit() { return kDownLimit; }

void WritePendingDownFile() {
  if (!downPending) return;
  downPending = false;
  std::string failed;
  SystemError error = ReplaceWholeFile(downPath, downContent.data(), downContent.size(), &failed);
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
    // The path goes to the next run first, closed by a NUL, which no path holds.
    if (!SetPendingDownFile(Target(path), std::string(content, length))) return kBadSetting;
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
    SystemError error = ReplaceWholeFile(target, content, length, &failed);
    ReportReplaceOutcome(target, failed, error);
    if (error == 0) return 0;
    // Only a shortage is said apart; any other failure is the file's, said on standard error.
    return FileStatus(error, kNotWritten) == kNoMemory ? kNoMemory : kNotWritten;
  });
}

Status TouchFile(const char* path) {
  if (Status status = Failpoint("TouchFile")) return status;
  if (!RuntimeStarted()) return kNotStarted;
  return Guarded([&]() -> Status {
    if (path == nullptr || *path == '\0') return kBadSetting;
    return MarkFile(Target(path));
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
  if (!IsAbsolutePath(path) && !RuntimeStarted()) return kNotStarted;
  return Guarded(
      [&]() { return ReadRegularFile(Target(path), text, size, length, modified, ownOnly != 0); });
}

Status ReadInputFile(const char* path, char* text, std::uint32_t size, std::uint32_t* length) {
  if (Status status = Failpoint("ReadInputFile")) return status;
  if (path == nullptr || *path == '\0' || text == nullptr || size == 0 || length == nullptr)
    return kBadSetting;
  text[0] = '\0';
  return Guarded([&] { return ReadInput(path, text, size, length); });
}
