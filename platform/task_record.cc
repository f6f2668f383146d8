// The task's record in its lock file, the same on every system: its process id, its run, and
// whether that run has made its first pass.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/internal.h"
#include "platform/os.h"

namespace nnotes {
namespace {

// The current run's mark, taken when its record is first written; written by TaskRecordText.
long long runMark = 0;

}  // namespace

void StartNewRun() { runMark = 0; }

std::string TaskRecordText(long pid, bool passed) {
  if (runMark == 0) {
    runMark = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  }
  // "start" and "ready" are as long as each other: a reader sees one record or the other whole.
  char text[kTaskRecordSize];
  int length = std::snprintf(text, sizeof text, "%ld\n%lld %s\n", pid, runMark,
                             passed ? "ready" : "start");
  return std::string(text, static_cast<std::size_t>(length));
}

TaskRecord ParseTaskRecord(const char* text) {
  TaskRecord record;
  long pid = 0;
  long long run = 0;
  char state[16] = "";
  if (std::sscanf(text, "%ld\n%lld %15s", &pid, &run, state) != 3 || pid <= 0) return record;
  record.pid = pid;
  record.run = run;
  record.passed = std::strcmp(state, "ready") == 0;
  return record;
}

Status AwaitNewRunPass(const TaskRecord& before, std::uint32_t waitMs,
                       const std::function<TaskRecord()>& read, const std::function<bool()>& holds) {
  constexpr auto kPollInterval = std::chrono::milliseconds(20);
  // The new run rewrites the record as it starts and once more after its first pass.
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    TaskRecord now = read();
    if (now.pid == before.pid && now.run != before.run && now.passed) return 0;
    if (!holds()) return kTaskEnded;
    if (std::chrono::steady_clock::now() >= giveUp) return kTaskNotPassed;
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace nnotes

using namespace nnotes;

Status DescribeReload(const char* name, char* out, std::uint32_t size) {
  if (Status status = Failpoint("DescribeReload")) return status;
  if (name == nullptr || out == nullptr || size == 0) return kBadSetting;
  return Guarded([&]() -> Status {
    CopyBounded(ReloadCommand(name), out,
                static_cast<std::uint16_t>(std::min<std::uint32_t>(size, 0xFFFF)));
    return Status{0};
  });
}
