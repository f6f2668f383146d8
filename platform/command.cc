// Commands of a task: a line run through /bin/sh -c and waited for, with no stop request lost.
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

#include "platform/internal.h"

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

bool SameName(const char* a, const char* b) {
  std::size_t length = NameLength(a);
  return NameLength(b) == length && std::memcmp(a, b, length) == 0;
}

// Whether list, closed by nullptr, holds an entry named like entry.
bool Names(const char* const* list, const char* entry) {
  for (; list != nullptr && *list != nullptr; ++list)
    if (SameName(*list, entry)) return true;
  return false;
}

// The command's environment: the task's own less what extra replaces, then extra, where a later
// entry of extra wins over an earlier one of the same name. Answers kBadSetting for an entry
// of extra that is not NAME=value.
Status CommandEnvironment(const char* const* extra, std::vector<char*>* environment) {
  for (const char* const* entry = extra; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strchr(*entry, '=') == nullptr || **entry == '=') return kBadSetting;
  }
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    if (!Names(extra, *entry)) environment->push_back(*entry);
  for (const char* const* entry = extra; entry != nullptr && *entry != nullptr; ++entry)
    if (!Names(entry + 1, *entry)) environment->push_back(const_cast<char*>(*entry));
  environment->push_back(nullptr);
  return 0;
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

// Writes one line on standard error: the task's name, what happened and the command line
// (whose line breaks and other control characters are written as escapes).
void SayCommandOutcome(const char* what, const char* line) {
  SayOnConsole("%s: command %s: %s", ReportName(), what, line);
}

// Answers 0 for a command that ended with status 0; otherwise says how it ended and answers
// kCommandFailed.
Status CommandOutcome(int waitStatus, const char* line) {
  char what[64];
  if (WIFEXITED(waitStatus)) {
    if (WEXITSTATUS(waitStatus) == 0) return 0;
    std::snprintf(what, sizeof what, "exited with status %d", WEXITSTATUS(waitStatus));
  } else if (WIFSIGNALED(waitStatus)) {
    std::snprintf(what, sizeof what, "killed by signal %d (%s)", WTERMSIG(waitStatus),
                  strsignal(WTERMSIG(waitStatus)));
  } else {
    std::snprintf(what, sizeof what, "ended with wait status 0x%X", static_cast<unsigned>(waitStatus));
  }
  SayCommandOutcome(what, line);
  return kCommandFailed;
}

std::int64_t SecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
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

}  // namespace

void ReapOrphans() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

}  // namespace nnotes

using namespace nnotes;

Status RunCommand(const char* commandLine, const char* const* environment) {
  if (Status status = Failpoint("RunCommand")) return status;
  if (!RuntimeStarted()) return kNotStarted;
  if (commandLine == nullptr) return kBadSetting;
  std::vector<char*> childEnvironment;
  pid_t pid = -1;
  int error = 0;
  Status status = Guarded([&] {
    Status s = CommandEnvironment(environment, &childEnvironment);
    return s != 0 ? s : Spawn(commandLine, childEnvironment.data(), &pid, &error);
  });
  if (status != 0) {
    const char* reason = error != 0             ? std::strerror(error)
                         : status == kNoMemory ? "out of memory"
                                               : "an environment entry is not NAME=value";
    Guarded([&] {
      SayCommandOutcome((std::string("not started: ") + reason).c_str(), commandLine);
      return Status{0};
    });
    return status;
  }

  // Nothing below allocates, so nothing can leave the child uncollected.
  Clock::time_point start = Clock::now();
  int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));   // close-on-exec by itself
  // A command that hangs holds up all monitoring: say so once, and again when it ends.
  int waitStatus = 0;
  if (!WaitForChild(pid, pidFd, true, start + std::chrono::milliseconds(CommandNoticeMs()),
                    &waitStatus)) {
    SayOnConsole("%s: command still running after %lld s: %s", ReportName(),
                 static_cast<long long>(CommandNoticeMs() / 1000), commandLine);
    WaitForChild(pid, pidFd, false, start, &waitStatus);
    SayOnConsole("%s: command ended after %lld s: %s", ReportName(),
                 static_cast<long long>(SecondsSince(start)), commandLine);
  }
  if (pidFd >= 0) close(pidFd);
  return CommandOutcome(waitStatus, commandLine);
}

Status FindCommand(const char* name, int* found) {
  if (Status status = Failpoint("FindCommand")) return status;
  if (!RuntimeStarted()) return kNotStarted;
  if (name == nullptr || found == nullptr) return kBadSetting;
  return Guarded([&] {
    *found = CommandExists(name) ? 1 : 0;
    return Status{0};
  });
}
