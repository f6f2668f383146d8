// The task's console on POSIX: standard output and error, given up (pointed at /dev/null) when
// they take nothing, so that neither a stop signal nor the task's passes wait on a reader that
// stopped.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "platform/os.h"
#include "platform/posix.h"

namespace nnotes {
namespace {

// The watchdog looks at the console every quarter of a second while the task may write to it and
// gives up a stream found full at five looks in a row: one that took nothing for a whole second
// (1.0 to 1.25 s after it stopped taking), never one whose reader only paused for less.
constexpr long kLookEveryUs = 250000;
constexpr int kFullLooksToGiveUp = 5;

// /dev/null, close-on-exec, opened by OpenConsoleGuard; what a given-up console becomes.
volatile std::sig_atomic_t nullFd = -1;
// The standard streams given up (bit fd), and those of them that log.txt has heard of.
volatile std::sig_atomic_t givenUp = 0;
int reported = 0;
// How many of the watchdog's looks in a row found standard output (1) or error (2) full.
volatile std::sig_atomic_t fullLooks[3] = {0, 0, 0};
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

// One look of the watchdog: a stream found full at every look for a whole second is given up.
void OnAlarm(int) {
  int savedErrno = errno;
  for (int fd = 1; fd <= 2; ++fd) {
    int looks = TakesNothing(fd) ? fullLooks[fd] + 1 : 0;
    if (looks >= kFullLooksToGiveUp) {
      GiveUp(fd);
      looks = 0;
    }
    fullLooks[fd] = looks;
  }
  errno = savedErrno;
}

// Arms the watchdog to look every us microseconds; 0 disarms it.
void SetWatchdog(long us) {
  timeval every = {us / 1000000, us % 1000000};
  itimerval timer = {every, every};
  setitimer(ITIMER_REAL, &timer, nullptr);
}

}  // namespace

// Nothing is set up before a task: a tool's console is written as it is.
void StartConsole() {}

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

void BeginConsoleWatch() {
  if (guardDepth++ > 0 || !alarmInstalled || !watchable) return;
  fullLooks[1] = 0;
  fullLooks[2] = 0;
  SetWatchdog(kLookEveryUs);
  armed = true;
}

void EndConsoleWatch() {
  if (--guardDepth > 0) return;
  if (armed) SetWatchdog(0);
  armed = false;
  // A stop signal may have given the console up as well, watched or not.
  SayConsoleGivenUp();
}

ConsoleWatch::ConsoleWatch() { BeginConsoleWatch(); }

ConsoleWatch::~ConsoleWatch() { EndConsoleWatch(); }

void WriteConsole(std::FILE* stream, std::string_view text) {
  int fd = stream == stdout ? 1 : 2;
  // Before a task has its stop handlers (a restarted run, until InitTask), its stop signals
  // are blocked: a console that takes nothing then gets nothing, since no stop could end the
  // wait. Otherwise a stop signal or the watchdog frees a write that blocks.
  if (!alarmInstalled) {
    sigset_t blocked;
    if (sigprocmask(SIG_BLOCK, nullptr, &blocked) == 0 && sigismember(&blocked, SIGTERM) == 1 &&
        TakesNothing(fd))
      return;
  }
  ConsoleWatch watch;
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

int TakeConsoleGivenUp() {
  int fresh = givenUp & ~reported;
  reported |= fresh;
  return fresh;
}

}  // namespace nnotes
