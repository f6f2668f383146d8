// Commands on POSIX: /bin/sh -c started with the signals at their defaults and /dev/null as
// standard input, waited for on a process descriptor; and the command processor's search.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/os.h"
#include "platform/posix.h"

extern char** environ;

namespace nnotes {
namespace {

using Clock = std::chrono::steady_clock;

// Without a process descriptor (a kernel older than 5.3) the wait looks this often.
constexpr int kLookMs = 100;

// The length of the NAME of a "NAME=value" entry; the whole entry when it has no "=".
std::size_t NameLength(const char* entry) {
  const char* equals = std::strchr(entry, '=');
  return equals != nullptr ? static_cast<std::size_t>(equals - entry) : std::strlen(entry);
}

// What the child needs to start the command; the child writes only execError.
struct ChildStart {
  char* const* argv;
  char* const* environment;
  int input;       // /dev/null, close-on-exec, to become the command's standard input
  int execError;   // why the shell could not be started; 0 while it could
};

// The child's first and only steps: every signal back to its default, an empty mask, /dev/null
// as standard input (a command that reads it must not wait on the task's terminal or pipe, and
// hold the task up with it), the shell. It shares the task's memory until execve, so it writes
// nothing but its own stack and, when the shell cannot start, the reason, which the waiting
// task reads once it goes on.
int StartChild(void* start) {
  ChildStart* child = static_cast<ChildStart*>(start);
  struct sigaction fallback;
  std::memset(&fallback, 0, sizeof fallback);
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  // SIGKILL and SIGSTOP (and the C library's own) refuse; they are default already.
  for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &fallback, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // dup2 onto itself would leave close-on-exec set, when the task had no standard input.
  if (child->input == 0 ? fcntl(0, F_SETFD, 0) == 0 : dup2(child->input, 0) == 0)
    execve("/bin/sh", child->argv, child->environment);
  child->execError = errno;
  // 127, as system() gives when the shell cannot run. The system call itself rather than _exit,
  // which is the same call: a sanitizer's hook before a function that never returns would warn
  // about this stack, which it does not know.
  syscall(SYS_exit_group, 127);
  return 127;
}

// The child's own stack: it runs in the task's memory, and the task is suspended meanwhile,
// so one stack serves every command.
alignas(64) char childStack[64 * 1024];

// Starts /bin/sh -c line with default signal dispositions and an empty signal mask: the task
// catches its stop signals and ignores SIGPIPE, and none of that is the command's business.
// Every descriptor of the runtime is close-on-exec, so the command gets none of them. The child
// shares the task's memory until it has started the shell, as the C library's own spawn does,
// so that a large task does not copy its page tables for every command; but that spawn would
// leave the library's internal signals ignored in the command. A shell that cannot be started
// is collected here and answered as a start failure, its reason in *error.
Status Spawn(const char* line, char* const* environment, pid_t* pid, int* error) {
  // "--", as the C library's system() passes it: a line that starts with "-" is no option.
  char shell[] = "sh", option[] = "-c", end[] = "--";
  char* const argv[] = {shell, option, end, const_cast<char*>(line), nullptr};
  int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (input < 0) {
    *error = errno;
    return *error == ENOMEM ? kNoMemory : kBadSetting;
  }
  ChildStart start = {argv, environment, input, 0};
  // Every signal is held until the child has dropped the task's handlers, so that none runs
  // one of them in the child; a signal held meanwhile reaches the command with its default.
  sigset_t all, saved;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, &saved);
  // CLONE_VFORK: the task goes on once the child has started the shell or ended.
  pid_t child = clone(StartChild, childStack + sizeof childStack, CLONE_VM | CLONE_VFORK | SIGCHLD,
                      &start);
  *error = child < 0 ? errno : 0;
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  close(input);
  if (child >= 0 && start.execError != 0) {
    // The child has ended already (CLONE_VFORK), without running anything.
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    *error = start.execError;
    child = -1;
  }
  if (child < 0) return *error == ENOMEM || *error == EAGAIN ? kNoMemory : kBadSetting;
  *pid = child;
  return 0;
}

// Collects the child's exit into *status; true once it is gone. Without block, false while it
// still runs.
bool Reap(pid_t pid, bool block, int* status) {
  for (;;) {
    pid_t result = waitpid(pid, status, block ? 0 : WNOHANG);
    if (result == pid) return true;
    if (result == 0) return false;
    // EINTR: a signal (a stop request, say) came; the request stays in its flag, so wait on.
    if (errno != EINTR) return true;   // ECHILD: nothing is left to collect
  }
}

std::int64_t MsUntil(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(left + std::chrono::microseconds(999))
      .count();
}

// Waits until the child has ended and collects its wait status, or until deadline when bounded;
// true when it ended. The process descriptor, when there is one, lets poll sleep until the end.
bool WaitForChild(pid_t pid, int pidFd, bool bounded, Clock::time_point deadline, int* status) {
  for (;;) {
    int timeout = -1;
    if (bounded) {
      std::int64_t left = MsUntil(deadline);
      if (left <= 0) return Reap(pid, false, status);
      timeout = static_cast<int>(std::min<std::int64_t>(left, INT_MAX));
    }
    if (pidFd >= 0) {
      pollfd child = {pidFd, POLLIN, 0};
      int ready = poll(&child, 1, timeout);
      // Interrupted by a signal: the stop flag keeps it; look at the time again.
      if (ready < 0 && errno == EINTR) continue;
      if (ready != 0) return Reap(pid, true, status);
    } else {
      if (Reap(pid, false, status)) return true;
      poll(nullptr, 0, timeout < 0 ? kLookMs : std::min(timeout, kLookMs));
    }
  }
}

// Whether path names a regular file that this process may execute.
bool IsExecutableFile(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// A path as the task's commands see it: they run in the data directory, the unit's working
// directory, so a relative path starts there.
std::string FromDataDirectory(const std::string& path) {
  return path[0] == '/' ? path : DataDirectory() + "/" + path;
}

}  // namespace

// Whether the command processor would find name: a name holding "/" as a path, any other in the
// directories of PATH (an empty entry is the working directory), or of the system's default
// path when PATH is not set; relative ones from the data directory.
bool CommandExists(const char* name) {
  if (name[0] == '\0') return false;
  if (std::strchr(name, '/') != nullptr) return IsExecutableFile(FromDataDirectory(name));
  std::string path;
  if (const char* setting = std::getenv("PATH"); setting != nullptr) {
    path = setting;
  } else {
    std::size_t length = confstr(_CS_PATH, nullptr, 0);
    if (length > 0) {
      path.resize(length);
      confstr(_CS_PATH, path.data(), length);
      path.resize(length - 1);
    }
  }
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find(':', start);
    std::string directory = path.substr(start, end == std::string::npos ? end : end - start);
    if (IsExecutableFile(FromDataDirectory((directory.empty() ? "." : directory) + "/" + name)))
      return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

std::vector<const char*> OwnEnvironment() {
  std::vector<const char*> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    entries.push_back(*entry);
  return entries;
}

bool SameEnvironmentName(const char* a, const char* b) {
  std::size_t length = NameLength(a);
  return NameLength(b) == length && std::memcmp(a, b, length) == 0;
}

Status StartCommand(const char* line, char* const* environment, Child* child, SystemError* error) {
  pid_t pid = -1;
  if (Status status = Spawn(line, environment, &pid, error)) return status;
  child->process = pid;
  child->waiter = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));   // close-on-exec itself
  return 0;
}

// Waits until the child has ended and collects its wait status, or until deadline when bounded;
// true when it ended. The process descriptor, when there is one, lets poll sleep until the end.
bool WaitForCommand(Child* child, bool bounded, Clock::time_point deadline, long long* ending) {
  pid_t pid = static_cast<pid_t>(child->process);
  int pidFd = static_cast<int>(child->waiter);
  int status = 0;
  bool ended = WaitForChild(pid, pidFd, bounded, deadline, &status);
  *ending = status;
  return ended;
}

void ReleaseCommand(Child* child) {
  if (child->waiter >= 0) close(static_cast<int>(child->waiter));
  child->waiter = -1;
}

bool DescribeEnding(long long ending, char* what, std::size_t size) {
  int waitStatus = static_cast<int>(ending);
  if (WIFEXITED(waitStatus)) {
    if (WEXITSTATUS(waitStatus) == 0) return false;
    std::snprintf(what, size, "exited with status %d", WEXITSTATUS(waitStatus));
  } else if (WIFSIGNALED(waitStatus)) {
    std::snprintf(what, size, "killed by signal %d (%s)", WTERMSIG(waitStatus),
                  strsignal(WTERMSIG(waitStatus)));
  } else {
    std::snprintf(what, size, "ended with wait status 0x%X", static_cast<unsigned>(waitStatus));
  }
  return true;
}

// The filtered word is inert for /bin/sh already: it goes as it is.
// /bin/sh reads "$MARLOW_VALUE" as data: nothing to say.
std::string ExpansionHazard(const char*) { return ""; }

Status QuoteWord(const char* word, std::string* quoted) {
  *quoted = word;
  return 0;
}

void ReapOrphans() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

}  // namespace nnotes
