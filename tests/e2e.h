// Runs the real programs for end-to-end tests: environment, captured output, exit status, signals.
#ifndef MARLOW_TESTS_E2E_H_
#define MARLOW_TESTS_E2E_H_

#include <string>
#include <sys/types.h>
#include <vector>

namespace e2e {

struct Result {
  std::string out;   // standard output
  std::string err;   // standard error
  int exitStatus;    // 0 to 255; 128 + signal when killed by one
};

// Settings for one run: extra environment (NAME=value), on top of the test's own environment
// less every NNOTES_ and NOTIFY_SOCKET variable; an extra entry replaces the test's own.
struct Options {
  std::vector<std::string> environment;
  int timeoutMs = 20000;   // killed with SIGKILL past this; the test then fails
  bool ownProcessGroup = false;   // leads a process group of its own, as a shell's job does
  bool closedOutput = false;      // its standard output and error are pipes nobody reads
  // Its standard output and error are pipes, full from the start, whose reader stays but never
  // reads; or only its standard error is.
  bool stalledOutput = false;
  bool stalledError = false;
  // The size of its standard output and error pipes, in bytes (at least a page); 0: the system's.
  int pipeBytes = 0;
  // The command line that runs the program, put before its path ({"/usr/bin/setpriv",
  // "--reuid=61002", ...}; the first word is a path), and the words after its path.
  std::vector<std::string> wrapper;
  std::vector<std::string> arguments;
  int input = -1;                 // its standard input; /dev/null when -1
  bool blockedStopSignals = false;   // started with SIGINT, SIGTERM and SIGHUP blocked
  bool subreaper = false;         // started as a child subreaper: it inherits orphans
};

// Runs program to its end.
Result Run(const std::string& program, const Options& options);

// A program running in the background; its output is collected until it ends.
class Process {
 public:
  Process(const std::string& program, const Options& options);
  ~Process();   // kills the program if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int signal);
  // Waits for the end; SIGKILL past options.timeoutMs.
  Result Wait();
  // Sends signal and waits for the end; *seconds is the time from the signal to the end.
  Result SignalAndWait(int signal, double* seconds);
  // Waits until the output collected so far on standard output contains text, at most timeoutMs;
  // false when it did not come.
  bool WaitForOutput(const std::string& text, int timeoutMs);
  // The same for standard error, until text has come count times.
  bool WaitForError(const std::string& text, int timeoutMs, int count = 1);
  // Collects output for up to timeoutMs; answers whether the program still runs.
  bool Running(int timeoutMs);
  // What standard error has brought so far.
  const std::string& err() const { return result_.err; }
  // How many bytes its standard error pipe holds that nobody has read yet.
  int UnreadError() const;
  // Reads its standard error no more: once its pipe is full, it takes nothing.
  void StopReadingError();

 private:
  void Pump(int timeoutMs);
  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  int stalledFds_[2] = {-1, -1};   // the unread ends of stalled output
  int timeoutMs_;
  Result result_{};
  bool done_ = false;
};

// A datagram socket bound to a fresh path, as the service manager's notify socket.
class NotifySocket {
 public:
  NotifySocket();
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  const std::string& path() const { return path_; }
  // The datagrams received so far, waiting up to timeoutMs for the first when none came yet.
  std::vector<std::string> Receive(int timeoutMs);

 private:
  std::string dir_, path_;
  int fd_ = -1;
};

// Whether the process pid is blocked in a write to a pipe (by the kernel's wait channel); and
// waiting until it is, at most timeoutMs.
bool BlockedInPipeWrite(pid_t pid);
bool WaitUntilBlockedInPipeWrite(pid_t pid, int timeoutMs);

// Waits until path exists and then until its modification time changes, at most timeoutMs in
// all; answers whether it did (a task's state file: its passes go on).
bool WaitUntilMarkedAgain(const std::string& path, int timeoutMs);

// Waits until path exists and holds at least lines lines, at most timeoutMs; answers its text.
std::string WaitForLines(const std::string& path, int lines, int timeoutMs);

// How often part occurs in text, overlapping occurrences included.
int CountOf(const std::string& text, const std::string& part);

// The whole text of a file, or "" when it cannot be read.
std::string ReadFile(const std::string& path);

// Holds the SQLite database at path (the store, or a configuration database) locked until
// killed: in an exclusive transaction, or (made a WAL database) by the locks of every WAL read
// mark, as a checkpoint waiting on readers does. Answers its process, or -1 when it could not
// take the lock.
pid_t LockDatabase(const std::string& path, bool readMarks);

// The last pass's duration in the task's state file, in seconds; -1 when not there.
double PassDuration(const std::string& stateFile);

}  // namespace e2e

#endif  // MARLOW_TESTS_E2E_H_
