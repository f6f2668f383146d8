// The runtime's start and end, its settings, and the task's life: its start, intervals, stop and
// restart, over the system's own means (task_*.cc).
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/os.h"

namespace nnotes {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kDefaultTickMs = 1000;
constexpr std::int64_t kMaxTickMs = 3600000;
constexpr std::int64_t kNsPerMs = 1000000;
// How long a command runs before the task says so on standard error.
constexpr std::int64_t kCommandNoticeMs = 60000;

// Settings; written by InitRuntime, cleared by TermRuntime.
bool started = false;
std::string dataDirectory;
std::int64_t tickMs = kDefaultTickMs;
bool hostStatistics = true;
std::vector<DiskMount> diskMounts;     // NNOTES_DISKS, and the system's drives by default
std::int64_t commandNoticeMs = kCommandNoticeMs;
#ifdef NNOTES_TESTING
// How long a restart waits after the task was promised it, before it blocks the stop signals;
// only the tests' own copy of the runtime has it, so that a signal can be sent in between.
std::int64_t restartPauseMs = 0;
#endif
MainRoutine mainRoutine = nullptr;   // written by RegisterMainRoutine; nothing calls it

// The task; written by InitTask and TermTask, released by TermRuntime as well.
bool taskOpen = false;
bool taskWatched = false;              // the task's console watch is on; UnwatchTask ends it
std::string taskName;                  // kept until TermRuntime, for the runtime's own lines
char** taskArgv = nullptr;             // the program's arguments, for a restart; main's own
bool readySent = false;                // READY=1 went out; written by ShouldTaskStop
bool reloadingSent = false;            // RELOADING=1 went out; written by ShouldTaskStop, TermTask
bool restartPromised = false;          // ShouldTaskRestart said yes; written by it
bool passRecorded = false;             // the record says the run passed; written by ShouldTaskStop
bool taskSucceeded = false;            // TermTask ended the task with 0; written by it

// Intervals; written by HasIntervalElapsed, read by ShouldTaskStop.
bool intervalAsked = false;            // HasIntervalElapsed was called since InitRuntime
bool intervalStarted = false;          // a nonzero answer was given since InitRuntime
Clock::time_point lastElapsed;         // the time of the last nonzero answer
std::int32_t lastInterval = 0;         // the interval last handed over

std::int64_t NsSince(Clock::time_point then) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - then).count();
}

// Reads a whole number of milliseconds from 1 to kMaxTickMs; anything else is refused.
bool ParseTick(const std::string& setting, std::int64_t* tick) {
  const char* text = setting.c_str();
  if (*text == '\0') return false;
  std::int64_t value = 0;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
    value = value * 10 + (*text - '0');
    // Stop before the value can overflow: any longer number is out of range anyway.
    if (value > kMaxTickMs) return false;
  }
  if (value < 1) return false;
  *tick = value;
  return true;
}

// An environment variable, with an empty value read as unset ("").
std::string Setting(const char* name) { return ReadEnvironment(name); }

Status ReadDataDirectory() {
  std::string setting = Setting("NNOTES_DATA");
  std::string directory;
  if (!setting.empty()) {
    directory = setting;
    TrimSeparators(&directory);
  } else if (SystemError error = CurrentDirectory(&directory)) {
    if (FileStatus(error, kNoDataDirectory) == kNoMemory) return kNoMemory;
    SayRefused("nnotes", "data directory (the current directory) not usable: %s",
               ErrorText(error).c_str());
    return kNoDataDirectory;
  }
  if (SystemError error = CheckDirectory(directory)) {
    SayRefused("nnotes", "data directory %s (%s) not usable: %s", directory.c_str(),
               !setting.empty() ? "NNOTES_DATA" : "the current directory",
               ErrorText(error).c_str());
    return kNoDataDirectory;
  }
  dataDirectory.swap(directory);
  return 0;
}

// The drive letters that the Disk facility's catalogue has: C.Free, C.Size to M.Free, M.Size.
constexpr char kFirstDrive = 'C';
constexpr char kLastDrive = 'M';

// Reads NNOTES_DISKS ("C=/ D=/srv", entries separated by blanks) into diskMounts: each letter
// of the catalogue at most once, each path absolute and on a file system that can be read
// now. The letters not given are the system's own drives (DefaultDisks). Anything else refuses
// the start, naming the entry at fault.
Status ReadDisks() {
  std::string setting = Setting("NNOTES_DISKS");
  std::vector<DiskMount> mounts;
  bool given[kLastDrive - kFirstDrive + 1] = {};
  const char* at = setting.c_str();
  for (;;) {
    while (*at == ' ' || *at == '\t') ++at;
    if (*at == '\0') break;
    const char* end = at;
    while (*end != '\0' && *end != ' ' && *end != '\t') ++end;
    std::string entry(at, end);
    at = end;
    if (entry.size() < 2 || entry[1] != '=') {
      SayRefused("nnotes", "NNOTES_DISKS=%s is invalid: %s is no LETTER=PATH", setting.c_str(),
                 entry.c_str());
      return kBadSetting;
    }
    char letter = entry[0];
    std::string path = entry.substr(2);
    if (letter < kFirstDrive || letter > kLastDrive) {
      SayRefused("nnotes", "NNOTES_DISKS=%s is invalid: drive %c is not in the Disk catalogue "
                 "(C to M)", setting.c_str(), letter);
      return kBadSetting;
    }
    if (given[letter - kFirstDrive]) {
      SayRefused("nnotes", "NNOTES_DISKS=%s is invalid: drive %c is given twice", setting.c_str(),
                 letter);
      return kBadSetting;
    }
    given[letter - kFirstDrive] = true;
    if (path.empty() || !IsAbsolutePath(path)) {
      SayRefused("nnotes", "NNOTES_DISKS=%s is invalid: the path of drive %c is not absolute: %s",
                 setting.c_str(), letter, path.c_str());
      return kBadSetting;
    }
    // The file system found now is the drive's for the run: a later one at the path is not.
    DiskFigures figures;
    if (SystemError error = LookAtDisk(path, &figures)) {
      SayRefused("nnotes", "NNOTES_DISKS=%s is invalid: the file system of drive %c at %s "
                 "cannot be read: %s", setting.c_str(), letter, path.c_str(),
                 ErrorText(error).c_str());
      return kBadSetting;
    }
    mounts.push_back(DiskMount{letter, std::move(path), figures.device});
  }
  for (DefaultDisk& disk : DefaultDisks(dataDirectory)) {
    if (disk.letter < kFirstDrive || disk.letter > kLastDrive || given[disk.letter - kFirstDrive])
      continue;
    DiskFigures figures;
    if (SystemError error = LookAtDisk(disk.path, &figures)) {
      if (!disk.required) continue;
      SayRefused("nnotes", "data directory %s cannot be looked at: %s", disk.path.c_str(),
                 ErrorText(error).c_str());
      return kNoDataDirectory;
    }
    mounts.push_back(DiskMount{disk.letter, std::move(disk.path), figures.device});
  }
  std::sort(mounts.begin(), mounts.end(),
            [](const DiskMount& a, const DiskMount& b) { return a.letter < b.letter; });
  diskMounts.swap(mounts);
  return 0;
}

// Sleeps until a stop is requested or the interval last asked about falls due, so that an idle
// task wakes once per interval. Without an interval (0 or less, never due) it waits one unit,
// as it always did, rather than for good.
void WaitForStopOrDueTime() {
  // In whole milliseconds, as HasIntervalElapsed counts them; the longest interval
  // (0x7FFFFFFF units of an hour) fits, where nanoseconds would not.
  std::int64_t dueMs = lastInterval > 0 ? tickMs * lastInterval : tickMs;
  Clock::time_point from = lastInterval > 0 ? lastElapsed : Clock::now();
  // The idle wait writes nothing of its own: the watchdog sleeps with it.
  if (taskWatched) EndConsoleWatch();
  while (!StopRequested()) {
    std::int64_t leftMs = dueMs - NsSince(from) / kNsPerMs;
    if (leftMs <= 0) break;
    // The wait never ends before its timeout, so a wait for the due time does not spin; a
    // wake-up that is no stop request just waits again.
    WaitForWake(leftMs);
  }
  if (taskWatched) BeginConsoleWatch();
}

// Ends the watch on the task's console, once; its watchdog must not outlive the task's handler,
// nor an exec (the new run would die of the alarm).
void UnwatchTask() {
  if (!taskWatched) return;
  EndConsoleWatch();
  taskWatched = false;
}

// Releases what the task holds: the notify socket and the lock. The lock file stays, since
// removing it could let a second copy lock a new file while a third still holds the old one.
void CloseTask() {
  UnwatchTask();
  CloseNotifySocket();
  UnlockTask();
  taskOpen = false;
  readySent = false;
  reloadingSent = false;
  restartPromised = false;
}

// Says on standard error when a database or document is still open at the runtime's end.
void ReportOpenHandles() {
  int databases = 0;
  int documents = 0;
  CountOpenHandles(&databases, &documents);
  if (databases != 0 || documents != 0)
    SayOnConsole("nnotes: %d database(s) and %d document(s) left open", databases, documents);
}

// Tells the service manager once that the task reloads: before its run ends, so that the unit
// shows it reloading rather than stopping.
void SayReloading() {
  if (reloadingSent) return;
  NotifyManager("RELOADING=1");
  reloadingSent = true;
}

// Ends the run and executes the program anew in this process, with the same arguments and
// environment: the lock is handed over, so that no other copy can take it in between, and the
// stop signals are blocked until the new run's InitTask, so that one that comes meanwhile stops
// the new run rather than kill the process. Nothing is written while they are blocked, since no
// stop signal could then free a console that takes nothing. Returns only when the restart
// cannot be made, with the task ended as on a stop.
Status RestartTask() {
#ifdef NNOTES_TESTING
  // The moment between the promise of the restart and the blocked signals, made long enough
  // for a test to send a signal into it; said first, so that the test knows when.
  if (restartPauseMs > 0) {
    SayOnConsole("%s: pausing before the restart", ReportName());
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(restartPauseMs);
    while (!EndWanted() && Clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
#endif
  SayOnConsole("%s: restarting", ReportName());
  ReportOpenHandles();
  std::fflush(nullptr);
  UnwatchTask();
  // A stop signal after the task was promised a restart (its state file already says that it
  // runs on) is handed on to the new run, which ends at once, the normal way.
  HoldStopSignals();
  SayReloading();
  ReleaseData();
  ReleaseStatistics();
  CloseNotifySocket();
  SystemError error = ExecuteAgain(taskArgv, mainRoutine);
  ReleaseStopSignals();
  SayOnConsole("%s: not restarted: %s: %s", ReportName(), OwnProgram(), ErrorText(error).c_str());
  OpenNotifySocket();
  NotifyManager("STOPPING=1");
  CloseTask();
  // The task ends as a failure, so that a service manager starts it again; the line above
  // says why, so no status text is shown beside it.
  return kNotStarted | 0x8000;
}

}  // namespace

void SayRefused(const char* who, const char* format, ...) {
  va_list args;
  va_start(args, format);
  try {
    SayOnConsole("%s: %s", who, Formatted(format, args).c_str());
  } catch (const std::bad_alloc&) {
    // The status the start fails with says what matters.
  }
  va_end(args);
}

bool RuntimeStarted() { return started; }

const std::string& DataDirectory() { return dataDirectory; }

bool HostStatisticsEnabled() { return hostStatistics; }

const std::vector<DiskMount>& DiskMounts() { return diskMounts; }

bool TaskOpen() { return taskOpen; }

std::int64_t CommandNoticeMs() { return commandNoticeMs; }

const char* ReportName() { return taskName.empty() ? "nnotes" : taskName.c_str(); }

}  // namespace nnotes

using namespace nnotes;

Status InitRuntime(int, char**) {
  if (started) return 0;
  PrepareStandardStreams();
  // A service learns so before anything can fail, so that its failure reaches the service
  // manager too.
  ConnectServiceManager();
  // A run that a restart started takes over the file that says the task is down first, so that
  // any failure from here on leaves it.
  TakeDownFileHandover();
  Status status;
  try {
    // The failpoints come first so that they can make this very call fail.
    std::string failpoints = Setting("NNOTES_FAIL");
    status = LoadFailpoints(failpoints.empty() ? nullptr : failpoints.c_str());
    if (status != 0) {
      SayRefused("nnotes", "NNOTES_FAIL=%s is invalid: a list of Operation=status or "
                 "Operation#N=status, status 1 to 65535", failpoints.c_str());
    }
    if (status == 0) status = Failpoint("InitRuntime");
    if (status == 0) status = ReadDataDirectory();
  } catch (const std::bad_alloc&) {
    status = kNoMemory;
  }
  if (status == 0) {
    std::string tick = Setting("NNOTES_TICK_MS");
    tickMs = kDefaultTickMs;
    if (!tick.empty() && !ParseTick(tick, &tickMs)) {
      SayRefused("nnotes", "NNOTES_TICK_MS=%s is invalid: a whole number of milliseconds from "
                 "1 to 3600000", tick.c_str());
      status = kBadSetting;
    }
  }
  if (status == 0) ReadLockHandover();
  if (status == 0) GuardSqliteOpens();
  if (status == 0) {
    try {
      status = ReadDisks();
    } catch (const std::bad_alloc&) {
      status = kNoMemory;
    }
  }
  commandNoticeMs = kCommandNoticeMs;
#ifdef NNOTES_TESTING
  // Only the tests' own copy of the runtime reads this, so that a test need not run a command
  // for a minute; the installed runtime has no such setting.
  if (status == 0) {
    std::string notice = Setting("NNOTES_TEST_COMMAND_NOTICE_MS");
    if (!notice.empty() && !ParseTick(notice, &commandNoticeMs)) {
      SayRefused("nnotes", "NNOTES_TEST_COMMAND_NOTICE_MS=%s is invalid", notice.c_str());
      status = kBadSetting;
    }
  }
  restartPauseMs = 0;
  if (status == 0) {
    std::string pause = Setting("NNOTES_TEST_RESTART_PAUSE_MS");
    if (!pause.empty() && !ParseTick(pause, &restartPauseMs)) {
      SayRefused("nnotes", "NNOTES_TEST_RESTART_PAUSE_MS=%s is invalid", pause.c_str());
      status = kBadSetting;
    }
  }
#endif
  if (status == 0) status = OpenWakeChannel();
  if (status != 0) {
    WritePendingDownFile();
    ClearFailpoints();
    dataDirectory.clear();
    diskMounts.clear();
    EndService(false);
    return status;
  }
  hostStatistics = Setting("NNOTES_HOST_STATS") != "0";
  ForgetStopRequests();
  intervalAsked = false;
  intervalStarted = false;
  lastInterval = 0;
  started = true;
  StartConsole();
  return 0;
}

void TermRuntime() {
  if (!started) return;
  WritePendingDownFile();
  ReportOpenHandles();
  ReleaseData();
  ReleaseStatistics();
  CloseTask();
  CloseConsoleGuard();
  std::string().swap(taskName);
  CloseWakeChannel();
  ClearFailpoints();
  std::string().swap(dataDirectory);
  std::vector<DiskMount>().swap(diskMounts);
  mainRoutine = nullptr;
  ForgetStopRequests();
  started = false;
  EndService(taskSucceeded);
  taskSucceeded = false;
}

void nnotes::ClearRunState() {
  CloseConsoleGuard();
  std::string().swap(taskName);
  ClearFailpoints();
  std::string().swap(dataDirectory);
  std::vector<DiskMount>().swap(diskMounts);
  mainRoutine = nullptr;
  taskOpen = false;
  taskWatched = false;
  taskArgv = nullptr;
  readySent = false;
  reloadingSent = false;
  restartPromised = false;
  passRecorded = false;
  taskSucceeded = false;
  StartNewRun();
  started = false;
}

Status RegisterMainRoutine(MainRoutine entry, int, char**, int, int) {
  if (Status status = Failpoint("RegisterMainRoutine")) return status;
  if (!started) return kNotStarted;
  mainRoutine = entry;
  return 0;
}

Status InitTask(int argc, char** argv) {
  if (Status status = Failpoint("InitTask")) return status;
  if (!started) return kNotStarted;
  // The task is named after the program file, without its directory.
  std::string name;
  if (argc > 0 && argv != nullptr && argv[0] != nullptr) name = ProgramName(argv[0]);
  if (name.empty()) name = "task";

  if (Status status = LockTask(JoinPath(dataDirectory, name + ".lock"), name)) return status;
  taskOpen = true;
  taskArgv = argv;
  taskName.swap(name);
  InstallStopHandlers();
  OpenConsoleGuard();
  BeginConsoleWatch();
  taskWatched = true;
  OpenNotifySocket();
  return 0;
}

Status GetTaskModule(TaskModule* module, int, int) {
  if (Status status = Failpoint("GetTaskModule")) return status;
  if (!started) return kNotStarted;
  if (module != nullptr) *module = 0;
  return 0;
}

Status TermTask(Status status) {
  if (Status failure = Failpoint("TermTask")) return failure;
  if (!started) return kNotStarted;
  if (taskOpen) {
    // A run that ended well on a SIGHUP starts again; one that failed ends as a failure.
    if (status == 0 && taskArgv != nullptr && (restartPromised || RestartWanted()))
      return RestartTask();
    NotifyManager("STOPPING=1");
    CloseTask();
    taskSucceeded = status == 0;
  }
  return status;
}

int ShouldTaskRestart() {
  if (!started || !taskOpen || !RestartWanted()) return 0;
  restartPromised = true;
  return 1;
}

int ShouldTaskStop() {
  if (!started) return 1;
  // A task asks this first once its configuration is read and it starts to monitor: only then
  // is it ready, so that a start whose configuration cannot be read never reports success.
  if (taskOpen && !readySent) {
    NotifyManager("READY=1");
    readySent = true;
  }
  // The run's first pass is over: its record says so, for a tool that waits on a reload.
  if (taskOpen && intervalStarted && !passRecorded) {
    RecordTaskPass();
    passRecorded = true;
  }
  // The pass is over: the statistics store is let go before the task idles.
  EndStorePass();
  CollectOrphans();
  // Before the task has asked about an interval there is nothing to wait for: the first pass
  // comes at once.
  if (!StopRequested() && intervalAsked) WaitForStopOrDueTime();
  DrainWakeUps();
  if (taskOpen && RestartWanted()) SayReloading();
  return StopRequested() ? 1 : 0;
}

Status GetIntervalUnit(std::uint32_t* milliseconds) {
  if (Status status = Failpoint("GetIntervalUnit")) return status;
  if (!started) return kNotStarted;
  if (milliseconds != nullptr) *milliseconds = static_cast<std::uint32_t>(tickMs);
  return 0;
}

int HasIntervalElapsed(std::int32_t interval) {
  if (!started) return 0;
  intervalAsked = true;
  lastInterval = interval;
  if (interval <= 0) return 0;
  if (intervalStarted && NsSince(lastElapsed) / kNsPerMs < tickMs * interval) return 0;
  intervalStarted = true;
  lastElapsed = Clock::now();
  return 1;
}
