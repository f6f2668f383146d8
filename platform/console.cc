// The task's console: standard output and error, given up (pointed at /dev/null) when they take
// nothing, so that neither a stop signal nor the task's passes wait on a reader that stopped.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/internal.h"

namespace nnotes {
namespace {

// How long the console may take nothing while the task writes to it, in microseconds.
constexpr long kStallCheckUs = 1000000;

// /dev/null, close-on-exec, opened by OpenConsoleGuard; what a given-up console becomes.
volatile std::sig_atomic_t nullFd = -1;
// The standard streams given up (bit fd), and those of them that log.txt has heard of.
volatile std::sig_atomic_t givenUp = 0;
int reported = 0;
// The standard streams that took nothing at the watchdog's last tick (bit fd).
volatile std::sig_atomic_t fullAtLastTick = 0;
// How deep the task is in what may write to the console; the watchdog runs while above 0.
int guardDepth = 0;
bool alarmInstalled = false;
// Whether the console, as InitTask found it, can hold a write up at all (a pipe or socket);
// a console on files or a terminal is never watched, so that it costs nothing.
bool watchable = false;
bool armed = false;

// Whether fd is a pipe or socket that would block a write now: a pipe with no free buffer, a
// socket with no room. Only such a console can hold a write up; a terminal or file is left as
// it is. Async-signal-safe.
bool IsPipeOrSocket(int fd) {
  struct stat info;
  return fstat(fd, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode));
}

bool TakesNothing(int fd) {
  if (!IsPipeOrSocket(fd)) return false;
  pollfd out = {fd, POLLOUT, 0};
  // POLLERR or POLLHUP (the reader went away) lets a write fail at once: nothing to give up.
  return poll(&out, 1, 0) == 0;
}

// Points fd at /dev/null. A write blocked on it restarts on the new file (the stop and alarm
// handlers restart interrupted calls, and the kernel looks the descriptor up again), so it
// ends at once. Async-signal-safe.
void GiveUp(int fd) {
  if (nullFd < 0 || dup2(nullFd, fd) != fd) return;
  givenUp = givenUp | (1 << fd);
}

// One tick of the watchdog: a stream that took nothing at this tick and the one before, a
// second apart, is given up.
void OnAlarm(int) {
  int savedErrno = errno;
  int full = 0;
  for (int fd = 1; fd <= 2; ++fd) {
    if (!TakesNothing(fd)) continue;
    if ((fullAtLastTick & (1 << fd)) != 0) {
      GiveUp(fd);
    } else {
      full |= 1 << fd;
    }
  }
  fullAtLastTick = full;
  errno = savedErrno;
}

// Arms the watchdog to tick every us microseconds; 0 disarms it.
void SetWatchdog(long us) {
  timeval every = {us / 1000000, us % 1000000};
  itimerval timer = {every, every};
  setitimer(ITIMER_REAL, &timer, nullptr);
}

}  // namespace

void OpenConsoleGuard() {
  if (nullFd < 0) nullFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  watchable = IsPipeOrSocket(1) || IsPipeOrSocket(2);
  if (alarmInstalled) return;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = OnAlarm;
  sigemptyset(&action.sa_mask);
  // The watchdog must not fail what it interrupts: the write it frees, a wait on a command.
  action.sa_flags = SA_RESTART;
  sigaction(SIGALRM, &action, nullptr);
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  sigprocmask(SIG_UNBLOCK, &alarm, nullptr);
  alarmInstalled = true;
}

void CloseConsoleGuard() {
  int fd = nullFd;
  // The handlers stay: they find no descriptor and leave the console as it is.
  nullFd = -1;
  if (fd >= 0) close(fd);
  givenUp = 0;
  reported = 0;
}

void GiveUpStalledConsole() {
  for (int fd = 1; fd <= 2; ++fd)
    if (TakesNothing(fd)) GiveUp(fd);
}

ConsoleWatch::ConsoleWatch() {
  if (guardDepth++ > 0 || !alarmInstalled || !watchable) return;
  fullAtLastTick = 0;
  SetWatchdog(kStallCheckUs);
  armed = true;
}

ConsoleWatch::~ConsoleWatch() {
  if (--guardDepth > 0) return;
  if (armed) SetWatchdog(0);
  armed = false;
  // A stop signal may have given the console up as well, watched or not.
  SayConsoleGivenUp();
}

int TakeConsoleGivenUp() {
  int fresh = givenUp & ~reported;
  reported |= fresh;
  return fresh;
}

}  // namespace nnotes
