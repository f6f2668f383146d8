// The runtime's commands: the line through /bin/sh -c, its environment, what it inherits, stops.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "platform/internal.h"
#include "platform/runtime_fixture.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

class CommandTest : public RuntimeFixture {
 protected:
  std::string Read(const std::string& name) { return ReadFile(File(name)); }
};

TEST_F(CommandTest, RunsTheLineWithItsOwnEnvironmentAndWaitsForItsEnd) {
  ASSERT_EQ(InitRuntime(0, nullptr), 0);
  setenv("MARLOW_KEEP", "task", 1);
  setenv("MARLOW_SWAP", "task", 1);
  unsetenv("MARLOW_NEW");
  // Replaced, added, and added twice: the later entry wins.
  const char* const environment[] = {"MARLOW_SWAP=command", "MARLOW_NEW=a=b",
                                     "MARLOW_NEW=later", nullptr};
  std::string line = "env | grep '^MARLOW_' | sort > " + File("env") + "; sleep 0.2; echo end >> " +
                     File("env");
  EXPECT_EQ(RunCommand(line.c_str(), environment), 0);
  EXPECT_EQ(Read("env"), "MARLOW_KEEP=task\nMARLOW_NEW=later\nMARLOW_SWAP=command\nend\n");
  // The task's own environment is left as it was.
  EXPECT_STREQ(std::getenv("MARLOW_SWAP"), "task");
  EXPECT_EQ(std::getenv("MARLOW_NEW"), nullptr);

  // Without extra entries the command has the task's environment; a line that starts with
  // "-" is a command, not an option of the shell; a failing command has still run.
  line = "-x 2>/dev/null; echo \"$MARLOW_SWAP\" > " + File("plain") + "; exit 3";
  testing::internal::CaptureStderr();
  EXPECT_EQ(RunCommand(line.c_str(), nullptr), nnotes::kCommandFailed);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(Read("plain"), "task\n");
  unsetenv("MARLOW_KEEP");
  unsetenv("MARLOW_SWAP");
}

TEST_F(CommandTest, BadEntriesFailpointsAndAStoppedRuntimeRunNothing) {
  std::string line = "touch " + File("ran");
  EXPECT_EQ(RunCommand(line.c_str(), nullptr), nnotes::kNotStarted);
  setenv("NNOTES_FAIL", "RunCommand#4=0x8108", 1);
  ASSERT_EQ(InitRuntime(0, nullptr), 0);
  for (const char* bad : {"NOVALUE", "=value"}) {
    const char* const environment[] = {"GOOD=1", bad, nullptr};
    testing::internal::CaptureStderr();
    EXPECT_EQ(RunCommand(line.c_str(), environment), nnotes::kBadSetting) << bad;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "nnotes: command not started: an environment entry is not NAME=value: " + line + "\n");
  }
  EXPECT_EQ(RunCommand(nullptr, nullptr), nnotes::kBadSetting);
  EXPECT_FALSE(std::filesystem::exists(File("ran")));
  EXPECT_EQ(RunCommand(line.c_str(), nullptr), 0x8108);   // the fourth call fails
  EXPECT_FALSE(std::filesystem::exists(File("ran")));
  EXPECT_EQ(RunCommand(line.c_str(), nullptr), 0);
  EXPECT_TRUE(std::filesystem::exists(File("ran")));
}

// A command that ends otherwise than with status 0, or cannot start, leaves one line on standard
// error with how it ended and its command line, and answers a quiet failure.
TEST_F(CommandTest, AFailedCommandIsSaidOnceWithItsLine) {
  ASSERT_EQ(InitRuntime(0, nullptr), 0);
  // Past the kernel's limit for one argument, the shell cannot be started at all.
  const std::string huge = "true " + std::string(200000, 'x');
  const struct {
    std::string line;
    Status status;
    std::string err;
  } cases[] = {
      {"exit 0", 0, ""},
      {"exit 3", 0x810D, "nnotes: command exited with status 3: exit 3\n"},
      {"kill -KILL $$", 0x810D, "nnotes: command killed by signal 9 (Killed): kill -KILL $$\n"},
      {"no-such-command-here 2>/dev/null", 0x810D,
       "nnotes: command exited with status 127: no-such-command-here 2>/dev/null\n"},
      // A line break or other control character cannot split the line.
      {"true\nexit\t4", 0x810D, "nnotes: command exited with status 4: true\\nexit\\x094\n"},
      {huge, nnotes::kBadSetting, "nnotes: command not started: Argument list too long: " + huge + "\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(RunCommand(c.line.c_str(), nullptr), c.status) << c.line.substr(0, 40);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.line.substr(0, 40);
  }
  // No command was left uncollected.
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The command starts clean whatever the task has done to its own signals and descriptors, and
// no zombie is left.
TEST_F(CommandTest, TheCommandInheritsNoSignalStateNoDescriptorAndLeavesNoZombie) {
  std::set<std::string> before;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    before.insert(entry.path().filename().string());
  testdata::CreateDatabase(File("names.nsf"), 400);
  char name[] = "marlowd";
  char* argv[] = {name, nullptr};
  ASSERT_EQ(InitRuntime(1, argv), 0);
  ASSERT_EQ(InitTask(1, argv), 0);   // catches the stop signals and ignores SIGPIPE
  DbHandle database;
  ASSERT_EQ(OpenDatabase("names.nsf", &database), 0);
  std::vector<std::string> runtimeFiles;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
    // The runtime's /dev/null (the console's stand-in) cannot be told apart by name from the
    // command's standard input, which is /dev/null by design.
    if (before.count(entry.path().filename().string()) == 0 && !error && target != "/dev/null")
      runtimeFiles.push_back(target.string());
  }
  ASSERT_GE(runtimeFiles.size(), 4u);   // the lock, both ends of the wake-up pipe, the database
  sigset_t blocked, saved;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigprocmask(SIG_BLOCK, &blocked, &saved);
  struct sigaction ignore = {}, savedQuit;
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGQUIT, &ignore, &savedQuit);

  // cat and ls install no handlers of their own: what they show is what they inherited.
  std::string line = "cat /proc/self/status > " + File("status") + "; ls -l /proc/self/fd/ > " +
                     File("fds");
  EXPECT_EQ(RunCommand(line.c_str(), nullptr), 0);
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  sigaction(SIGQUIT, &savedQuit, nullptr);
  EXPECT_EQ(CloseDatabase(database), 0);

  std::string status = Read("status");
  for (const char* line : {"\nSigBlk:\t0000000000000000\n", "\nSigIgn:\t0000000000000000\n",
                           "\nSigCgt:\t0000000000000000\n"})
    EXPECT_NE(status.find(line), std::string::npos) << line << " not in:\n" << status;
  std::string fds = Read("fds");
  ASSERT_NE(fds, "");
  for (const std::string& file : runtimeFiles)
    EXPECT_EQ(fds.find(file), std::string::npos) << file << " reached the command:\n" << fds;
  // The only /dev/null the command has is its standard input, read-only.
  EXPECT_FALSE(std::regex_search(fds, std::regex("\nl-wx[^\n]* -> /dev/null\n"))) << fds;
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A stop signal that comes while a command runs is kept for ShouldTaskStop, and the command
// still runs to its end.
TEST_F(CommandTest, StopRequestsDuringACommandAreKept) {
  for (const char* signal : {"INT", "TERM", "HUP"}) {
    std::string done = File(std::string("done-") + signal);
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
      setenv("NNOTES_TICK_MS", "3600000", 1);
      char name[] = "marlowd";
      char* argv[] = {name, nullptr};
      if (InitRuntime(1, argv) != 0 || InitTask(1, argv) != 0) _exit(1);
      HasIntervalElapsed(1);
      std::string line = std::string("kill -") + signal + " $PPID; sleep 0.2; echo done > " + done;
      if (RunCommand(line.c_str(), nullptr) != 0) _exit(2);
      if (ShouldTaskStop() == 0) _exit(3);   // at once: the request is there
      // Ended as a failure, so that the SIGHUP's restart does not run the test program anew.
      TermTask(1);
      TermRuntime();
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << signal << " " << status;
    EXPECT_EQ(ReadFile(done), "done\n") << signal;
  }
}

}  // namespace

namespace {

// Whether the command processor would find a command, as a check asks before any rule runs.
TEST_F(CommandTest, FindsACommandAsTheCommandProcessorWould) {
  int found = -1;
  EXPECT_EQ(FindCommand("sh", &found), nnotes::kNotStarted);
  ASSERT_EQ(InitRuntime(0, nullptr), 0);
  std::string bin = File("bin");
  std::filesystem::create_directories(bin + "/dir");
  std::ofstream(bin + "/tool") << "#!/bin/sh\n";
  std::ofstream(bin + "/plain") << "text\n";
  std::filesystem::permissions(bin + "/tool", std::filesystem::perms::owner_all);
  std::filesystem::permissions(bin + "/plain", std::filesystem::perms::owner_read);
  const char* saved = std::getenv("PATH");
  std::string savedPath = saved != nullptr ? saved : "";
  setenv("PATH", ("/nonexistent::" + bin).c_str(), 1);
  // A relative path is taken from the data directory, where the task's commands run, not from
  // the caller's working directory.
  ASSERT_NE(std::filesystem::current_path(), std::filesystem::path(data_));
  struct {
    std::string name;
    int found;
  } cases[] = {
      {"tool", 1},          {"plain", 0},       {"dir", 0},           {"missing", 0},
      {"", 0},              {bin + "/tool", 1}, {bin + "/plain", 0},  {bin + "/dir", 0},
      {bin + "/nothing", 0}, {"sh", 0},         {"./bin/tool", 1},    {"bin/tool", 1},
      {"bin/plain", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    found = -1;
    EXPECT_EQ(FindCommand(c.name.c_str(), &found), 0);
    EXPECT_EQ(found, c.found);
  }
  setenv("PATH", savedPath.c_str(), 1);
  EXPECT_EQ(FindCommand("sh", &found), 0);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(FindCommand(nullptr, &found), nnotes::kBadSetting);
}

// On POSIX the filtered value is inert for /bin/sh as it is: the word comes back unchanged,
// needs no runtime, and one that does not fit is refused, never cut.
TEST_F(CommandTest, QuotingLeavesAWordAsItIs) {
  char out[16];
  for (const char* word : {"Mem.Free", "-3", "1,5", "a=b", "/srv/x", "two words", ""}) {
    ASSERT_EQ(QuoteCommandWord(word, out, sizeof out), 0) << word;
    EXPECT_STREQ(out, word);
  }
  EXPECT_EQ(QuoteCommandWord("0123456789abcdef", out, sizeof out), nnotes::kBadSetting);
  EXPECT_EQ(QuoteCommandWord(nullptr, out, sizeof out), nnotes::kBadSetting);
}

// /bin/sh expands a variable after it has parsed the line: nothing to say of one, with or
// without a runtime; a missing argument is refused.
TEST_F(CommandTest, CommandLinesHaveNoEarlyExpansion) {
  char why[64];
  for (const char* line : {"log %MARLOW_VALUE%", "log \"$MARLOW_VALUE\"", ""}) {
    std::strcpy(why, "x");
    ASSERT_EQ(CheckCommandLine(line, why, sizeof why), 0) << line;
    EXPECT_STREQ(why, "") << line;
  }
  EXPECT_EQ(CheckCommandLine(nullptr, why, sizeof why), nnotes::kBadSetting);
  EXPECT_EQ(CheckCommandLine("log", why, 0), nnotes::kBadSetting);
}

}  // namespace
