// The runtime's start and end, its settings, and the task: lock, stop requests, intervals, notify.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/internal.h"

namespace nnotes {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kDefaultTickMs = 1000;
constexpr std::int64_t kMaxTickMs = 3600000;
constexpr std::int64_t kNsPerMs = 1000000;
// How long a command runs before the task says so on standard error.
constexpr std::int64_t kCommandNoticeMs = 60000;
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kStopSignalCount = sizeof(kStopSignals) / sizeof(kStopSignals[0]);
// What a restarted task is started as: the same program file, found afresh by the kernel.
constexpr const char* kOwnProgram = "/proc/self/exe";
// Names the descriptor of the task's lock that a task hands on to itself across a restart; the
// new run takes it back at once, so that its environment and its commands' are as they were.
constexpr const char* kLockHandover = "NNOTES_TASK_LOCK_FD";

// Settings; written by InitRuntime, cleared by TermRuntime.
bool started = false;
std::string dataDirectory;
std::int64_t tickMs = kDefaultTickMs;
bool hostStatistics = true;
std::vector<DiskMount> diskMounts;     // NNOTES_DISKS, with C defaulting to the data directory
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
int lockFd = -1;
int inheritedLockFd = -1;              // the lock a restart handed over; read by InitRuntime
char** taskArgv = nullptr;             // the program's arguments, for a restart; main's own
int notifyFd = -1;
bool readySent = false;                // READY=1 went out; written by ShouldTaskStop
bool reloadingSent = false;            // RELOADING=1 went out; written by ShouldTaskStop, TermTask
bool restartPromised = false;          // ShouldTaskRestart said yes; written by it
bool passRecorded = false;             // the record says the run passed; written by ShouldTaskStop
sockaddr_un notifyAddress;
socklen_t notifyAddressLength = 0;

// Stop requests. The self-pipe is made by InitRuntime; the handlers that InitTask installs set
// the flag and write one byte to the pipe so that a waiting ShouldTaskStop wakes at once. The
// handlers stay until the process ends: a second stop signal while the task ends must not be
// able to end it by the signal's default action.
volatile std::sig_atomic_t stopRequested = 0;
// SIGHUP asks the stop to restart the task in place; SIGINT or SIGTERM, also after it, to end it.
volatile std::sig_atomic_t restartRequested = 0;
volatile std::sig_atomic_t endRequested = 0;
volatile std::sig_atomic_t wakeWriteFd = -1;
int wakeReadFd = -1;
bool handlersInstalled = false;
// Whether the task collects children it did not start: process 1 of its namespace, or a child
// subreaper, inherits the orphans of its commands, and nobody else would collect them.
bool adoptsOrphans = false;

// Intervals; written by HasIntervalElapsed, read by ShouldTaskStop.
bool intervalAsked = false;            // HasIntervalElapsed was called since InitRuntime
bool intervalStarted = false;          // a nonzero answer was given since InitRuntime
Clock::time_point lastElapsed;         // the time of the last nonzero answer
std::int32_t lastInterval = 0;         // the interval last handed over

void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

std::int64_t NsSince(Clock::time_point then) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - then).count();
}

// Reads a whole number of milliseconds from 1 to kMaxTickMs; anything else is refused.
bool ParseTick(const char* text, std::int64_t* tick) {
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

// One line on standard error, "who: " and the formatted text: what a refused start concerns
// (the setting, directory or file, and its value), beside the status text that the program
// shows in its own words. A value with a line break in it still makes one line.
__attribute__((format(printf, 2, 3))) void SayRefused(const char* who, const char* format, ...) {
  va_list args;
  va_start(args, format);
  try {
    SayOnConsole("%s: %s", who, Formatted(format, args).c_str());
  } catch (const std::bad_alloc&) {
    // The status the start fails with says what matters.
  }
  va_end(args);
}

// An environment variable, with an empty value read as unset.
const char* Setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

Status ReadDataDirectory() {
  const char* setting = Setting("NNOTES_DATA");
  std::string directory;
  if (setting != nullptr) {
    directory = setting;
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  } else {
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) {
      if (errno == ENOMEM) return kNoMemory;
      SayRefused("nnotes", "data directory (the current directory) not usable: %s",
                 std::strerror(errno));
      return kNoDataDirectory;
    }
    directory = cwd;
    std::free(cwd);
  }
  struct stat info;
  int error = stat(directory.c_str(), &info) != 0 ? errno : S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
  if (error != 0) {
    SayRefused("nnotes", "data directory %s (%s) not usable: %s", directory.c_str(),
               setting != nullptr ? "NNOTES_DATA" : "the current directory", std::strerror(error));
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
// now. C, when not given, is the data directory. Anything else refuses the start, naming the
// entry at fault.
Status ReadDisks() {
  const char* setting = Setting("NNOTES_DISKS");
  std::vector<DiskMount> mounts;
  bool given[kLastDrive - kFirstDrive + 1] = {};
  const char* at = setting != nullptr ? setting : "";
  for (;;) {
    while (*at == ' ' || *at == '\t') ++at;
    if (*at == '\0') break;
    const char* end = at;
    while (*end != '\0' && *end != ' ' && *end != '\t') ++end;
    std::string entry(at, end);
    at = end;
    if (entry.size() < 2 || entry[1] != '=') {
      SayRefused("nnotes", "NNOTES_DISKS=%s is invalid: %s is no LETTER=PATH", setting,
                 entry.c_str());
      return kBadSetting;
    }
    char letter = entry[0];
    std::string path = entry.substr(2);
    if (letter < kFirstDrive || letter > kLastDrive) {
      SayRefused("nnotes", "NNOTES_DISKS=%s is invalid: drive %c is not in the Disk catalogue "
                 "(C to M)", setting, letter);
      return kBadSetting;
    }
    if (given[letter - kFirstDrive]) {
      SayRefused("nnotes", "NNOTES_DISKS=%s is invalid: drive %c is given twice", setting, letter);
      return kBadSetting;
    }
    given[letter - kFirstDrive] = true;
    if (path.empty() || path[0] != '/') {
      SayRefused("nnotes", "NNOTES_DISKS=%s is invalid: the path of drive %c is not absolute: %s",
                 setting, letter, path.c_str());
      return kBadSetting;
    }
    // The file system found now is the drive's for the run: a later one at the path is not.
    DiskFigures figures;
    if (int error = LookAtDisk(path, &figures)) {
      SayRefused("nnotes", "NNOTES_DISKS=%s is invalid: the file system of drive %c at %s "
                 "cannot be read: %s", setting, letter, path.c_str(), std::strerror(error));
      return kBadSetting;
    }
    mounts.push_back(DiskMount{letter, std::move(path), figures.device});
  }
  if (!given[0]) {
    DiskFigures figures;
    if (int error = LookAtDisk(dataDirectory, &figures)) {
      SayRefused("nnotes", "data directory %s cannot be looked at: %s", dataDirectory.c_str(),
                 std::strerror(error));
      return kNoDataDirectory;
    }
    mounts.push_back(DiskMount{kFirstDrive, dataDirectory, figures.device});
  }
  std::sort(mounts.begin(), mounts.end(),
            [](const DiskMount& a, const DiskMount& b) { return a.letter < b.letter; });
  diskMounts.swap(mounts);
  return 0;
}

// Wakes a waiting ShouldTaskStop; the stop handler and the handler of ended children share it.
void Wake() {
  if (wakeWriteFd >= 0) {
    char byte = 1;
    // A full pipe already holds a wake-up; the result does not matter.
    ssize_t ignored = write(wakeWriteFd, &byte, 1);
    (void)ignored;
  }
}

void OnStopSignal(int signal) {
  int savedErrno = errno;
  if (signal == SIGHUP) {
    restartRequested = 1;
  } else {
    endRequested = 1;
  }
  stopRequested = 1;
  // A console write that blocks would keep the task from ever seeing the request.
  GiveUpStalledConsole();
  Wake();
  errno = savedErrno;
}

// Whether the stop under way restarts the task: a SIGHUP came, and no SIGINT or SIGTERM.
bool RestartWanted() { return restartRequested != 0 && endRequested == 0; }

// The stop signals as a set, for blocking them across a restart.
sigset_t StopSignalSet() {
  sigset_t stops;
  sigemptyset(&stops);
  for (int i = 0; i < kStopSignalCount; ++i) sigaddset(&stops, kStopSignals[i]);
  return stops;
}

void OnChildEnded(int) {
  int savedErrno = errno;
  Wake();
  errno = savedErrno;
}

// Empties the self-pipe: the flag is what keeps a stop request.
void DrainWakeUps() {
  char bytes[64];
  while (read(wakeReadFd, bytes, sizeof bytes) > 0) {
  }
}

// Opens on /dev/null the standard streams that whoever started the process left closed, before
// the runtime opens anything: else its own descriptors (the lock, the log) would take their
// numbers, and the console's lines would land in them.
void OpenClosedStandardStreams() {
  for (int fd = 0; fd < 3; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is fd itself, those below it being open.
    int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) close(opened);
  }
}

// Installs the stop handlers, and ignores SIGPIPE: a task whose console went away (a pipe
// whose reader ended) goes on, logging to log.txt. Only a task does so, since a console tool
// ended by a closed pipe ("marlist | head") is what its users expect. Commands get the default
// dispositions back (RunCommand).
void InstallStopHandlers() {
  if (handlersInstalled) return;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // Restart interrupted calls: a stop is answered by ShouldTaskStop, not by failing reads.
  action.sa_flags = SA_RESTART;
  for (int i = 0; i < kStopSignalCount; ++i) sigaction(kStopSignals[i], &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  // A task started with its stop signals blocked (the mask passes through exec, so any wrapper
  // may leave them so) could never be stopped.
  sigset_t stops = StopSignalSet();
  int subreaper = 0;
  adoptsOrphans =
      getpid() == 1 || (prctl(PR_GET_CHILD_SUBREAPER, &subreaper) == 0 && subreaper != 0);
  if (adoptsOrphans) {
    // An orphan that ends wakes the waiting task, which collects it.
    action.sa_handler = OnChildEnded;
    action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &action, nullptr);
    sigaddset(&stops, SIGCHLD);
  } else {
    // An ignored SIGCHLD, inherited through exec, has the kernel collect ended children itself:
    // a command's exit status would be lost, and a failing command read as a success.
    std::signal(SIGCHLD, SIG_DFL);
  }
  sigprocmask(SIG_UNBLOCK, &stops, nullptr);
  handlersInstalled = true;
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
  while (!stopRequested) {
    std::int64_t leftMs = dueMs - NsSince(from) / kNsPerMs;
    if (leftMs <= 0) break;
    // poll never wakes before its timeout, so a wait for the due time does not spin; a signal
    // that is no stop request (EINTR) just waits again, and so does an ended orphan, once
    // collected.
    pollfd wake = {wakeReadFd, POLLIN, 0};
    if (poll(&wake, 1, static_cast<int>(std::min<std::int64_t>(leftMs, INT_MAX))) > 0) {
      DrainWakeUps();
      if (adoptsOrphans) ReapOrphans();
    }
  }
  if (taskWatched) BeginConsoleWatch();
}

// Opens the datagram socket of NOTIFY_SOCKET when it is set and usable; silent otherwise, since
// the service manager's messages are a courtesy the task does not depend on.
void OpenNotifySocket() {
  const char* path = Setting("NOTIFY_SOCKET");
  if (path == nullptr) return;
  std::size_t length = std::strlen(path);
  if (path[0] != '/' && path[0] != '@') return;
  if (length >= sizeof notifyAddress.sun_path) return;
  std::memset(&notifyAddress, 0, sizeof notifyAddress);
  notifyAddress.sun_family = AF_UNIX;
  std::memcpy(notifyAddress.sun_path, path, length);
  if (path[0] == '@') {
    // An abstract socket: its name starts with a NUL and has no terminator.
    notifyAddress.sun_path[0] = '\0';
    notifyAddressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  } else {
    notifyAddressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + 1);
  }
  notifyFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

// Ends the watch on the task's console, once; its watchdog must not outlive the task's handler,
// nor an exec (the new run would die of the alarm).
void UnwatchTask() {
  if (!taskWatched) return;
  EndConsoleWatch();
  taskWatched = false;
}

// Releases what the task holds: the notify socket and the lock (and a lock handed over but not
// taken). The lock file stays, since removing it could let a second copy lock a new file while a
// third still holds the old one.
void CloseTask() {
  UnwatchTask();
  CloseFd(&notifyFd);
  EraseTaskRecord(lockFd);
  CloseFd(&lockFd);
  CloseFd(&inheritedLockFd);
  taskOpen = false;
  readySent = false;
  reloadingSent = false;
  restartPromised = false;
}

// Takes the lock that the task's previous run handed over (kLockHandover) in place of fd, a
// fresh descriptor of the same lock file: only a descriptor of that very file that this process
// holds locked is taken, so that nothing but a restart can pass a lock on. Answers the
// descriptor to lock: the handed-over one, or fd.
int TakeHandedOverLock(int fd) {
  int inherited = inheritedLockFd;
  inheritedLockFd = -1;
  if (inherited < 0) return fd;
  struct stat mine, handed;
  if (fstat(fd, &mine) != 0 || fstat(inherited, &handed) != 0 || mine.st_dev != handed.st_dev ||
      mine.st_ino != handed.st_ino || flock(inherited, LOCK_EX | LOCK_NB) != 0) {
    // Another file by now (the lock file was removed meanwhile): the old lock goes, so that no
    // command inherits it.
    close(inherited);
    return fd;
  }
  close(fd);
  return inherited;
}

// Reads and removes kLockHandover: the new run's environment is the old one's again.
void ReadLockHandover() {
  inheritedLockFd = -1;
  const char* handover = std::getenv(kLockHandover);
  if (handover == nullptr) return;
  char* end = nullptr;
  long fd = std::strtol(handover, &end, 10);
  // Only a descriptor above the standard streams was ever handed over. It is close-on-exec
  // again at once, whatever becomes of it.
  if (end != handover && *end == '\0' && fd > 2 && fd < INT_MAX &&
      fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC) == 0) {
    inheritedLockFd = static_cast<int>(fd);
  }
  unsetenv(kLockHandover);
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
    while (endRequested == 0 && Clock::now() < end) poll(nullptr, 0, 1);
  }
#endif
  SayOnConsole("%s: restarting", ReportName());
  ReportOpenHandles();
  std::fflush(nullptr);
  UnwatchTask();
  sigset_t stops = StopSignalSet();
  sigset_t before;
  sigprocmask(SIG_BLOCK, &stops, &before);
  // A stop signal after the task was promised a restart (its state file already says that it
  // runs on) is handed on to the new run, which ends at once, the normal way.
  if (endRequested != 0) raise(SIGTERM);
  SayReloading();
  ReleaseData();
  ReleaseStatistics();
  CloseFd(&notifyFd);
  char handover[32];
  std::snprintf(handover, sizeof handover, "%d", lockFd);
  int error = 0;
  // The file that says the task is down goes along, for a new run that fails before its
  // program writes the state itself.
  int downFd = HandDownFileOver();
  if (fcntl(lockFd, F_SETFD, 0) != 0 || setenv(kLockHandover, handover, 1) != 0) {
    error = errno;
  } else {
    execv(kOwnProgram, taskArgv);
    error = errno;
    unsetenv(kLockHandover);
  }
  fcntl(lockFd, F_SETFD, FD_CLOEXEC);
  TakeBackDownFile(downFd);
  sigprocmask(SIG_SETMASK, &before, nullptr);
  SayOnConsole("%s: not restarted: %s: %s", ReportName(), kOwnProgram, std::strerror(error));
  OpenNotifySocket();
  NotifyManager("STOPPING=1");
  CloseTask();
  // The task ends as a failure, so that a service manager starts it again; the line above
  // says why, so no status text is shown beside it.
  return kNotStarted | 0x8000;
}

}  // namespace

bool RuntimeStarted() { return started; }

bool StopRequested() { return stopRequested != 0; }

bool WaitForStop(std::int64_t ms) {
  Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
  while (!stopRequested && wakeReadFd >= 0) {
    std::int64_t leftMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - Clock::now() + std::chrono::microseconds(999))
                              .count();
    if (leftMs <= 0) break;
    pollfd wake = {wakeReadFd, POLLIN, 0};
    // A wake-up that was no stop request (an ended orphan) is emptied, and the wait goes on.
    if (poll(&wake, 1, static_cast<int>(std::min<std::int64_t>(leftMs, INT_MAX))) > 0) {
      DrainWakeUps();
    }
  }
  return stopRequested != 0;
}

const std::string& DataDirectory() { return dataDirectory; }

bool HostStatisticsEnabled() { return hostStatistics; }

const std::vector<DiskMount>& DiskMounts() { return diskMounts; }

bool TaskOpen() { return taskOpen; }

std::int64_t CommandNoticeMs() { return commandNoticeMs; }

const char* ReportName() { return taskName.empty() ? "nnotes" : taskName.c_str(); }

void NotifyManager(const char* message) {
  if (notifyFd < 0) return;
  // Never waited on: a service manager that takes no message now does not hold the task up
  // (the messages are a courtesy, and a blocked send would outlast a stop request).
  sendto(notifyFd, message, std::strlen(message), MSG_NOSIGNAL | MSG_DONTWAIT,
         reinterpret_cast<const sockaddr*>(&notifyAddress), notifyAddressLength);
}

}  // namespace nnotes

using namespace nnotes;

Status InitRuntime(int, char**) {
  if (started) return 0;
  OpenClosedStandardStreams();
  // A run that a restart started takes over the file that says the task is down first, so that
  // any failure from here on leaves it.
  TakeDownFileHandover();
  Status status;
  try {
    // The failpoints come first so that they can make this very call fail.
    status = LoadFailpoints(Setting("NNOTES_FAIL"));
    if (status != 0) {
      SayRefused("nnotes", "NNOTES_FAIL=%s is invalid: a list of Operation=status or "
                 "Operation#N=status, status 1 to 65535", Setting("NNOTES_FAIL"));
    }
    if (status == 0) status = Failpoint("InitRuntime");
    if (status == 0) status = ReadDataDirectory();
  } catch (const std::bad_alloc&) {
    status = kNoMemory;
  }
  if (status == 0) {
    const char* tick = Setting("NNOTES_TICK_MS");
    tickMs = kDefaultTickMs;
    if (tick != nullptr && !ParseTick(tick, &tickMs)) {
      SayRefused("nnotes", "NNOTES_TICK_MS=%s is invalid: a whole number of milliseconds from "
                 "1 to 3600000", tick);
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
    const char* notice = Setting("NNOTES_TEST_COMMAND_NOTICE_MS");
    if (notice != nullptr && !ParseTick(notice, &commandNoticeMs)) {
      SayRefused("nnotes", "NNOTES_TEST_COMMAND_NOTICE_MS=%s is invalid", notice);
      status = kBadSetting;
    }
  }
  restartPauseMs = 0;
  if (status == 0) {
    const char* pause = Setting("NNOTES_TEST_RESTART_PAUSE_MS");
    if (pause != nullptr && !ParseTick(pause, &restartPauseMs)) {
      SayRefused("nnotes", "NNOTES_TEST_RESTART_PAUSE_MS=%s is invalid", pause);
      status = kBadSetting;
    }
  }
#endif
  if (status == 0) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      status = kNoMemory;
    } else {
      wakeReadFd = fds[0];
      wakeWriteFd = fds[1];
    }
  }
  if (status != 0) {
    WritePendingDownFile();
    ClearFailpoints();
    dataDirectory.clear();
    diskMounts.clear();
    return status;
  }
  const char* hostStats = Setting("NNOTES_HOST_STATS");
  hostStatistics = hostStats == nullptr || std::strcmp(hostStats, "0") != 0;
  stopRequested = 0;
  restartRequested = 0;
  endRequested = 0;
  intervalAsked = false;
  intervalStarted = false;
  lastInterval = 0;
  started = true;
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
  int writeFd = wakeWriteFd;
  wakeWriteFd = -1;
  CloseFd(&writeFd);
  CloseFd(&wakeReadFd);
  ClearFailpoints();
  std::string().swap(dataDirectory);
  std::vector<DiskMount>().swap(diskMounts);
  mainRoutine = nullptr;
  stopRequested = 0;
  restartRequested = 0;
  endRequested = 0;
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
  if (argc > 0 && argv != nullptr && argv[0] != nullptr) {
    const char* slash = std::strrchr(argv[0], '/');
    name = slash != nullptr ? slash + 1 : argv[0];
  }
  if (name.empty()) name = "task";

  std::string lockPath = dataDirectory + "/" + name + ".lock";
  const char* refusal = nullptr;
  int fd = OpenDataFile(lockPath, O_RDWR | O_CREAT, &refusal);
  int error = errno;
  // A lock file this user may not write (left by a run as root, or in a read-only directory)
  // locks as well when opened for reading only.
  if (fd < 0 && refusal == nullptr && (error == EACCES || error == EPERM || error == EROFS)) {
    fd = OpenDataFile(lockPath, O_RDONLY, &refusal);
  }
  if (fd < 0) {
    if (error == ENOMEM && refusal == nullptr) return kNoMemory;
    SayRefused(name.c_str(), "%s not opened: %s", lockPath.c_str(),
               refusal != nullptr ? refusal : std::strerror(error));
    if (refusal == nullptr && (error == ENOENT || error == ENOTDIR)) return kNoDataDirectory;
    // The directory is there but the task cannot use it (read-only, no permission), or the
    // lock is a link or no regular file.
    return kBadSetting;
  }
  // A restarted task holds its lock already, through the descriptor its previous run handed on.
  fd = TakeHandedOverLock(fd);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = errno;
    close(fd);
    SayRefused(name.c_str(), "%s not locked: %s", lockPath.c_str(),
               error == EWOULDBLOCK ? "another process holds it" : std::strerror(error));
    return error == EWOULDBLOCK ? kTaskRunning : kBadSetting;
  }
  lockFd = fd;
  WriteTaskRecord(lockFd, false);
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
    WriteTaskRecord(lockFd, true);
    passRecorded = true;
  }
  // The pass is over: the statistics store is let go before the task idles.
  EndStorePass();
  if (adoptsOrphans) ReapOrphans();
  // Before the task has asked about an interval there is nothing to wait for: the first pass
  // comes at once.
  if (!stopRequested && intervalAsked) WaitForStopOrDueTime();
  DrainWakeUps();
  if (taskOpen && RestartWanted()) SayReloading();
  return stopRequested ? 1 : 0;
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
