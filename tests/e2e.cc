// Runs the real programs for end-to-end tests: fork and exec with pipes, a notify socket, polling files.
#include "tests/e2e.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sqlite3.h>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Starts a program with fork and execve, gathers what it writes through two pipes and works out
// its exit status. The Process constructor prepares pipes, arguments and environment before the
// fork; from then on the waiting methods go through Pump, which reads the pipes, reaps the child
// and sets done_. Output therefore grows only while a test calls one of them. The remaining
// helpers watch files, /proc and a datagram socket against a steady-clock deadline, or fork a
// process that sits on a database lock.
extern char** environ;

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Negative once the deadline has passed. The cast drops fractions, so with 0.9 ms left this
// answers 0 and the callers' loops stop.
long MsLeft(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

// The test's environment less the runtime's settings and what extra gives anew, plus extra: a
// program sees the first of two entries of one name, so the test's own would win.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    if (text.rfind("NNOTES_", 0) == 0 || text.rfind("NOTIFY_SOCKET=", 0) == 0) continue;
    // The name keeps its "=", so an extra "PATH=/bin" replaces "PATH=..." but leaves "PATHS=..."
    // alone.
    std::string name = text.substr(0, text.find('=') + 1);
    if (std::any_of(extra.begin(), extra.end(),
                    [&](const std::string& given) { return given.rfind(name, 0) == 0; }))
      continue;
    environment.push_back(text);
  }
  environment.insert(environment.end(), extra.begin(), extra.end());
  return environment;
}

// Appends what fd has to offer now to text; false once it reached its end.
bool Drain(int fd, std::string& text) {
  // A stream given up by the constructor or StopReadingError is -1 here and counts as ended.
  if (fd < 0) return false;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return false;
    } else {
      // On a non-blocking pipe EAGAIN means empty for now. After EINTR the rest waits for the next
      // call.
      return errno == EAGAIN || errno == EINTR;
    }
  }
}

// Writes to fd, non-blocking, until it takes nothing more: pages, then single bytes.
void Fill(int fd) {
  static const char kFill[4096] = {};
  // A non-blocking write of up to a page goes into a pipe whole or fails, so pages may leave a gap
  // that single bytes then close.
  for (std::size_t size : {sizeof kFill, std::size_t{1}}) {
    while (write(fd, kFill, size) > 0) {
    }
  }
}

}  // namespace

int CountOf(const std::string& text, const std::string& part) {
  int count = 0;
  // Moving on by one character finds overlaps: "aa" occurs twice in "aaa".
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

Process::Process(const std::string& program, const Options& options)
    : timeoutMs_(options.timeoutMs) {
  int out[2], err[2];
  // Close-on-exec keeps these descriptors out of the program, which gets just the copies that dup2
  // makes, and out of later children.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  // The size has to be set before Fill, which fills whatever capacity the pipe has by then.
  if (options.pipeBytes > 0) {
    fcntl(out[0], F_SETPIPE_SZ, options.pipeBytes);
    fcntl(err[0], F_SETPIPE_SZ, options.pipeBytes);
  }
  if (options.stalledOutput || options.stalledError) {
    for (int fd : {out[1], err[1]}) {
      if (fd == out[1] && !options.stalledOutput) continue;
      // Non-blocking just for Fill, which would otherwise hang on the full pipe. The flag belongs
      // to the open pipe end that the child shares, so it is cleared again to make the program's
      // own writes block.
      fcntl(fd, F_SETFL, O_NONBLOCK);
      Fill(fd);
      fcntl(fd, F_SETFL, 0);
    }
  }

  std::vector<std::string> environment = ChildEnvironment(options.environment);
  // These pointers lead into the strings of environment, as argv's do into words, so neither
  // vector may change before execve. Both lists end with a null pointer.
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // With a wrapper its first word becomes argv[0]. execve searches no PATH, hence that word must
  // be a path.
  std::vector<std::string> words = options.wrapper;
  words.push_back(program);
  words.insert(words.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
  if (pid_ == 0) {
    if (options.ownProcessGroup) setpgid(0, 0);
    // Started as from a login shell, whatever the test runner does with SIGPIPE.
    signal(SIGPIPE, SIG_DFL);
    int input = options.input >= 0 ? options.input : open("/dev/null", O_RDONLY);
    dup2(input, 0);
    // An input that is already 0, 1 or 2 must stay open, since closing it would take away a
    // standard stream.
    if (input > 2) close(input);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // A blocked signal mask outlives execve, so the program starts with these signals held back.
    if (options.blockedStopSignals) {
      sigset_t stops;
      sigemptyset(&stops);
      for (int stop : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, stop);
      sigprocmask(SIG_BLOCK, &stops, nullptr);
    }
    if (options.subreaper) prctl(PR_SET_CHILD_SUBREAPER, 1);
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve failed; 127 is what a shell answers for a command it cannot find.
    // _exit leaves out the test's exit handlers and its buffered output.
    _exit(127);
  }
  // Set here as well, so that the test may signal the group at once.
  if (options.ownProcessGroup) setpgid(pid_, pid_);
  // While the test held a write end itself, reading would not reach the end of the output.
  close(out[1]);
  close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
  // The read ends stay open in stalledFds_: closing them would make the program's writes fail
  // instead of block. With -1 in their place Pump reads nothing.
  if (options.stalledOutput) {
    stalledFds_[0] = outFd_;
    stalledFds_[1] = errFd_;
    outFd_ = errFd_ = -1;
    return;
  }
  if (options.stalledError) {
    stalledFds_[1] = errFd_;
    errFd_ = -1;
  }
  // With no reader left, a write raises SIGPIPE, or fails with EPIPE where that signal is ignored.
  if (options.closedOutput) {
    close(outFd_);
    close(errFd_);
    outFd_ = errFd_ = -1;
    return;
  }
  // Drain reads until nothing is left and would hang on a blocking pipe.
  fcntl(outFd_, F_SETFL, O_NONBLOCK);
  fcntl(errFd_, F_SETFL, O_NONBLOCK);
}

Process::~Process() {
  if (!done_) {
    // SIGKILL cannot be caught, so the waitpid that follows ends, and no zombie stays behind.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
  for (int fd : stalledFds_)
    if (fd >= 0) close(fd);
}

void Process::Signal(int signal) {
  // Once the child is reaped its pid may belong to another process, so nothing is sent after
  // done_.
  if (!done_) kill(pid_, signal);
}

// Collects output for up to timeoutMs, and notes the program's end when it comes.
void Process::Pump(int timeoutMs) {
  // poll passes over a negative descriptor, which covers a standard error that is not read.
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  // Without pipes to read, poll only sleeps.
  poll(fds, outFd_ >= 0 ? 2 : 0, timeoutMs);
  Drain(outFd_, result_.out);
  Drain(errFd_, result_.err);
  if (done_) return;
  int status = 0;
  // Asked after the first drain: what the program wrote between that drain and its end is fetched
  // by the second one below.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    done_ = true;
    // A program killed by SIGKILL, signal 9, gives 137.
    result_.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // A command the program left running may hold the pipes open: take what is there.
    Drain(outFd_, result_.out);
    Drain(errFd_, result_.err);
  }
}

Result Process::Wait() {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
  while (!done_ && MsLeft(deadline) > 0) Pump(10);
  if (!done_) {
    // Pumping goes on until the child is reaped, so output from before the kill is kept and the
    // status is normally 137.
    kill(pid_, SIGKILL);
    while (!done_) Pump(10);
    result_.err += "\n[e2e: killed after " + std::to_string(timeoutMs_) + " ms]\n";
  }
  return result_;
}

Result Process::SignalAndWait(int signal, double* seconds) {
  // The time runs until Pump notices the end, so it can include part of a 10 ms step.
  auto start = Clock::now();
  Signal(signal);
  Result result = Wait();
  *seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return result;
}

bool Process::WaitForOutput(const std::string& text, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Output collected by earlier calls counts as well; text that is already there answers true
  // without waiting.
  while (result_.out.find(text) == std::string::npos) {
    if (done_ || MsLeft(deadline) <= 0) return result_.out.find(text) != std::string::npos;
    Pump(10);
  }
  return true;
}

bool Process::WaitForError(const std::string& text, int timeoutMs, int count) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Occurrences count from the program's start: to wait for a second message after a first one,
  // pass 2.
  while (CountOf(result_.err, text) < count) {
    if (done_ || MsLeft(deadline) <= 0) return CountOf(result_.err, text) >= count;
    Pump(10);
  }
  return true;
}

void Process::StopReadingError() {
  // The read end moves to stalledFds_ and stays open, so the program blocks on a full pipe instead
  // of getting SIGPIPE. UnreadError answers 0 from here on.
  stalledFds_[1] = errFd_;
  errFd_ = -1;
}

int Process::UnreadError() const {
  int bytes = 0;
  return errFd_ >= 0 && ioctl(errFd_, FIONREAD, &bytes) == 0 ? bytes : 0;
}

bool Process::Running(int timeoutMs) {
  // Pump returns early when output arrives, so this may answer before timeoutMs is over.
  if (!done_) Pump(timeoutMs);
  return !done_;
}

Result Run(const std::string& program, const Options& options) {
  Process process(program, options);
  return process.Wait();
}

NotifySocket::NotifySocket() {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array. A fresh
  // directory means that bind finds no file at the path.
  char dir[] = "/tmp/marlow-notify-XXXXXX";
  if (mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = dir;
  path_ = dir_ + "/notify";
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and the copy stops one byte short, which leaves the path terminated.
  std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("notify socket: " + std::string(std::strerror(errno)));
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) close(fd_);
  // The socket file goes first, as rmdir takes only an empty directory.
  unlink(path_.c_str());
  rmdir(dir_.c_str());
}

std::vector<std::string> NotifySocket::Receive(int timeoutMs) {
  std::vector<std::string> datagrams;
  pollfd fds = {fd_, POLLIN, 0};
  if (poll(&fds, 1, timeoutMs) <= 0) return datagrams;
  char buffer[4096];
  ssize_t n;
  // Ends when the non-blocking socket has nothing more. An empty datagram gives 0 and is kept as
  // an empty string; one longer than the buffer is cut to 4096 bytes.
  while ((n = recv(fd_, buffer, sizeof buffer, 0)) >= 0)
    datagrams.emplace_back(buffer, static_cast<std::size_t>(n));
  return datagrams;
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  // Reads up to the end without asking for a size, which also suits /proc files, whose reported
  // size is 0.
  text << file.rdbuf();
  return text.str();
}

bool BlockedInPipeWrite(pid_t pid) {
  return ReadFile("/proc/" + std::to_string(pid) + "/wchan").find("pipe_write") !=
         std::string::npos;
}

bool WaitUntilMarkedAgain(const std::string& path, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  auto marked = [&]() -> long long {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return -1;
    // Nanoseconds tell apart two marks made within the same second.
    return info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec;
  };
  long long first = marked();
  // The first time seen is the baseline, so a file that already exists must still be marked once
  // more.
  for (; first < 0 && MsLeft(deadline) > 0; first = marked())
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  while (marked() == first && MsLeft(deadline) > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return first >= 0 && marked() != first;
}

bool WaitUntilBlockedInPipeWrite(pid_t pid, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!BlockedInPipeWrite(pid)) {
    if (MsLeft(deadline) <= 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string WaitForLines(const std::string& path, int lines, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::string text = ReadFile(path);
    long count = 0;
    // Counts line breaks, so a last line still being written without one is not taken as complete.
    for (char c : text) count += c == '\n';
    // On a timeout the text comes back as it is, possibly with too few lines; the caller has to
    // check.
    if (count >= lines || MsLeft(deadline) <= 0) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

pid_t LockDatabase(const std::string& path, bool readMarks) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t locker = fork();
  // The child opens the database itself: SQLite connections must not cross a fork, and file locks
  // belong to the process that took them.
  if (locker == 0) {
    sqlite3* db = nullptr;
    bool locked = sqlite3_open(path.c_str(), &db) == SQLITE_OK;
    if (readMarks) {
      // The -shm's lock bytes 123 to 127 are the read marks' (SQLite's unix VFS).
      locked = locked && sqlite3_exec(db, "PRAGMA journal_mode = WAL; SELECT * FROM sqlite_master;",
                                      nullptr, nullptr, nullptr) == SQLITE_OK;
      // Left open on purpose, since closing a descriptor of this file would drop the process's
      // locks on it.
      int shm = open((path + "-shm").c_str(), O_RDWR | O_CLOEXEC);
      struct flock lock = {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = 123;
      lock.l_len = 5;
      locked = locked && shm >= 0 && fcntl(shm, F_SETLK, &lock) == 0;
    } else {
      // EXCLUSIVE takes the lock at once, where a plain BEGIN would wait for the first access.
      locked = locked && sqlite3_exec(db, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    char byte = locked ? 1 : 0;
    ssize_t ignored = write(ready[1], &byte, 1);
    (void)ignored;
    // The locks last as long as this process, so it sleeps until it is killed.
    pause();
    _exit(0);
  }
  char byte = 0;
  bool locked = read(ready[0], &byte, 1) == 1 && byte == 1;
  close(ready[0]);
  close(ready[1]);
  if (!locked && locker > 0) {
    // A child that failed to lock is asleep in pause as well and has to be ended here.
    kill(locker, SIGKILL);
    waitpid(locker, nullptr, 0);
    return -1;
  }
  // The caller now owns this process and has to kill and reap it to release the database.
  return locker;
}

double PassDuration(const std::string& stateFile) {
  std::istringstream state(ReadFile(stateFile));
  for (std::string line; std::getline(state, line);) {
    // The space that ends name keeps out longer metric names; "marlow_pass_duration_seconds 0.25"
    // gives 0.25.
    const std::string name = "marlow_pass_duration_seconds ";
    if (line.rfind(name, 0) == 0) return std::stod(line.substr(name.size()));
  }
  return -1;
}

}  // namespace e2e
