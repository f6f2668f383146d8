// The task on POSIX: the lock (flock), stop signals and the self-pipe that wakes a waiting task,
// the restart in place (exec, with the lock handed over) and the service manager's notify socket.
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
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/os.h"
#include "platform/posix.h"

namespace nnotes {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kStopSignalCount = sizeof(kStopSignals) / sizeof(kStopSignals[0]);
// What a restarted task is started as: the same program file, found afresh by the kernel.
constexpr const char* kOwnProgram = "/proc/self/exe";
// Names the descriptor of the task's lock that a task hands on to itself across a restart; the
// new run takes it back at once, so that its environment and its commands' are as they were.
constexpr const char* kLockHandover = "NNOTES_TASK_LOCK_FD";

// The task's lock; written by LockTask and UnlockTask.
int lockFd = -1;
int inheritedLockFd = -1;              // the lock a restart handed over; read by InitRuntime
// The notify socket; written by OpenNotifySocket and CloseNotifySocket.
int notifyFd = -1;
sockaddr_un notifyAddress;
socklen_t notifyAddressLength = 0;
// The signal mask before a restart held the stop signals back; written by HoldStopSignals.
sigset_t maskBeforeRestart;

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

void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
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

}  // namespace

// Opens on /dev/null the standard streams that whoever started the process left closed, before
// the runtime opens anything: else its own descriptors (the lock, the log) would take their
// numbers, and the console's lines would land in them.
void PrepareStandardStreams() {
  for (int fd = 0; fd < 3; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is fd itself, those below it being open.
    int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) close(opened);
  }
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

Status OpenWakeChannel() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return kNoMemory;
  wakeReadFd = fds[0];
  wakeWriteFd = fds[1];
  return 0;
}

void CloseWakeChannel() {
  int writeFd = wakeWriteFd;
  wakeWriteFd = -1;
  CloseFd(&writeFd);
  CloseFd(&wakeReadFd);
}

void ForgetStopRequests() {
  stopRequested = 0;
  restartRequested = 0;
  endRequested = 0;
}

bool StopRequested() { return stopRequested != 0; }

// Whether the stop under way restarts the task: a SIGHUP came, and no SIGINT or SIGTERM.
bool RestartWanted() { return restartRequested != 0 && endRequested == 0; }

bool EndWanted() { return endRequested != 0; }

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

void WaitForWake(std::int64_t ms) {
  // poll never wakes before its timeout; a signal that is no stop request (EINTR) just returns,
  // and so does an ended orphan, once collected.
  pollfd wake = {wakeReadFd, POLLIN, 0};
  if (poll(&wake, 1, static_cast<int>(std::min<std::int64_t>(ms, INT_MAX))) > 0) {
    DrainWakeUps();
    CollectOrphans();
  }
}

bool WaitForStop(std::int64_t ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stopRequested && wakeReadFd >= 0) {
    std::int64_t leftMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now() +
                              std::chrono::microseconds(999))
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

// Empties the self-pipe: the flag is what keeps a stop request.
void DrainWakeUps() {
  char bytes[64];
  while (read(wakeReadFd, bytes, sizeof bytes) > 0) {
  }
}

void CollectOrphans() {
  if (adoptsOrphans) ReapOrphans();
}

std::string ProgramName(const char* argv0) {
  const char* slash = std::strrchr(argv0, '/');
  return slash != nullptr ? slash + 1 : argv0;
}

Status LockTask(const std::string& lockPath, const std::string& name) {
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
  return 0;
}

// The lock and a lock handed over but not taken go.
void UnlockTask() {
  EraseTaskRecord(lockFd);
  CloseFd(&lockFd);
  CloseFd(&inheritedLockFd);
}

void HoldStopSignals() {
  sigset_t stops = StopSignalSet();
  sigprocmask(SIG_BLOCK, &stops, &maskBeforeRestart);
  // A stop signal after the task was promised a restart is handed on to the new run.
  if (endRequested != 0) raise(SIGTERM);
}

void ReleaseStopSignals() { sigprocmask(SIG_SETMASK, &maskBeforeRestart, nullptr); }

// The program file itself runs again: the program's routine starts as it always does.
SystemError ExecuteAgain(char** argv, MainRoutine) {
  char handover[32];
  std::snprintf(handover, sizeof handover, "%d", lockFd);
  int error = 0;
  // The file that says the task is down goes along, for a new run that fails before its
  // program writes the state itself.
  int downFd = HandDownFileOver();
  if (fcntl(lockFd, F_SETFD, 0) != 0 || setenv(kLockHandover, handover, 1) != 0) {
    error = errno;
  } else {
    execv(kOwnProgram, argv);
    error = errno;
    unsetenv(kLockHandover);
  }
  fcntl(lockFd, F_SETFD, FD_CLOEXEC);
  TakeBackDownFile(downFd);
  return error;
}

void RecordTaskPass() { WriteTaskRecord(lockFd, true); }

const char* OwnProgram() { return kOwnProgram; }

// The service manager hears the notify socket (NotifyManager); the exit status tells it the rest.
void ConnectServiceManager() {}
void EndService(bool) {}

// Opens the datagram socket of NOTIFY_SOCKET when it is set and usable; silent otherwise, since
// the service manager's messages are a courtesy the task does not depend on.
void OpenNotifySocket() {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || *path == '\0') return;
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

void CloseNotifySocket() { CloseFd(&notifyFd); }

void NotifyManager(const char* message) {
  if (notifyFd < 0) return;
  // Never waited on: a service manager that takes no message now does not hold the task up
  // (the messages are a courtesy, and a blocked send would outlast a stop request).
  sendto(notifyFd, message, std::strlen(message), MSG_NOSIGNAL | MSG_DONTWAIT,
         reinterpret_cast<const sockaddr*>(&notifyAddress), notifyAddressLength);
}

}  // namespace nnotes
