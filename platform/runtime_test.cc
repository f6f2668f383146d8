// The runtime's settings, status texts, failpoints, task lock, stop requests, intervals and notify.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/internal.h"
#include "platform/runtime_fixture.h"
#include "startup/messages.h"
#include "tests/e2e.h"
#include "tests/testdata.h"

namespace {

using Clock = std::chrono::steady_clock;

// Cuts toward zero, so 399.9 ms reads as 399; the lower bounds of the timing cases leave room for
// that. The steady clock keeps a change of the system time out of the results.
std::int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Adds nothing to the fixture. Its TearDown calls TermRuntime, so a case may return with the
// runtime still running, or leave early at a failed ASSERT, without handing that runtime to the
// next case.
class RuntimeTest : public RuntimeFixture {};

// Runs body in a forked child and answers its wait status.
int InChild(const std::function<int()>& body) {
  // Without this flush the child would inherit a copy of the pending output, and a flush on its
  // side would write the same text a second time.
  std::fflush(nullptr);
  pid_t child = fork();
  // _exit skips the exit handlers and static destructors that the child copied from the test
  // process. The body's answer becomes the exit code, which keeps just its low 8 bits, so the
  // bodies use small numbers.
  if (child == 0) _exit(body());
  int status = 0;
  waitpid(child, &status, 0);
  // The raw wait status goes back, not the exit code, because the signal case has to tell a child
  // killed by SIGPIPE from one that exited.
  return status;
}

// Uses no fixture and starts no runtime, since the texts must be there before a start has worked.
// The lookup drops the two high bits: 0x4107 gives the text of 0x0107 and 0xC10B that of 0x010B.
TEST(StatusTextTest, KnownAndUnknown) {
  struct Case {
    Status status;
    const char* text;
  } cases[] = {
      {0x0101, "The data directory does not exist"},
      {0x0109, "The task is already running"},
      {0x010C, "Invalid runtime setting"},
      {0x4107, "Invalid handle"},                        // the two high bits are flags
      {0x8109, "The task is already running"},
      {0xC10B, "The runtime is not started"},
      {0x0000, "Unknown status 0x0000"},
      {0x0100, "Unknown status 0x0100"},
      {0x810D, "The command failed"},
      {0x010E, "The file cannot be written"},
      {0x010F, "The file does not exist"},
      {0x0113, "The file cannot be read"},
      {0x0114, "The file is not the one this process left"},
      {0x0115, "Unknown status 0x0115"},
      {0x0132, "No space left on device"},
      {0x013F, "Unknown status 0x013F"},
      {0xC2AB, "Unknown status 0xC2AB"},                  // shown with the high bits
  };
  for (const Case& c : cases) {
    char error[256];
    char status[256];
    EXPECT_EQ(LoadErrorText(c.status, error, 255), std::strlen(c.text)) << c.status;
    EXPECT_STREQ(error, c.text) << c.status;
    LoadStatusText(c.status, status, 255);
    EXPECT_STREQ(status, c.text) << c.status;
  }
}

// The limit counts the terminator. With 8, "Invalid handle" is cut to the 7 characters of
// "Invalid" plus the zero at index 7, so text[8] keeps its '#'. With 1 there is room for the
// terminator alone.
TEST(StatusTextTest, CopyIsBoundedAndTerminated) {
  char text[16];
  std::memset(text, '#', sizeof text);
  EXPECT_EQ(LoadErrorText(0x0107, text, 8), 7);
  EXPECT_STREQ(text, "Invalid");
  EXPECT_EQ(text[8], '#');
  EXPECT_EQ(LoadStatusText(0x0200, text, 1), 0);
  EXPECT_STREQ(text, "");
  text[0] = '#';
  // A limit of 0 leaves no room even for the terminator, so the buffer must stay as it is and the
  // '#' survives.
  EXPECT_EQ(LoadStatusText(0x0107, text, 0), 0);
  EXPECT_EQ(text[0], '#');
}

// SetUp prepares the environment but starts nothing. GetTaskModule checks for a started runtime
// before it writes its output, which is why module still holds 7 afterwards.
TEST_F(RuntimeTest, OperationsBeforeStartAnswerNotStarted) {
  TaskModule module = 7;
  EXPECT_EQ(RegisterMainRoutine(nullptr, 0, nullptr, 0, 0), nnotes::kNotStarted);
  EXPECT_EQ(InitTask(0, nullptr), nnotes::kNotStarted);
  EXPECT_EQ(GetTaskModule(&module, 0, 0), nnotes::kNotStarted);
  EXPECT_EQ(module, 7u);
  EXPECT_EQ(TermTask(0), nnotes::kNotStarted);
  EXPECT_EQ(LogMessage(kMsgLine, 0, "x"), nnotes::kNotStarted);
  EXPECT_EQ(SetTaskStatus(kMsgInitializing), nnotes::kNotStarted);
  EXPECT_EQ(HasIntervalElapsed(1), 0);
  EXPECT_NE(ShouldTaskStop(), 0);   // nothing to run in: a task loop ends
  TermRuntime();                    // harmless without a start
}

// Each row spoils one variable in an otherwise good environment. ParseTick refuses signs, blanks
// and letters as non-digits, and gives up on the row of twenty nines at its seventh digit, where
// 9999999 passes 3600000, long before the value could overflow.
TEST_F(RuntimeTest, BadSettingsAreRefused) {
  std::string file = data_ + "/plain";
  std::ofstream(file) << "x";
  struct Case {
    const char* name;
    std::string value;
    Status status;
  } cases[] = {
      {"NNOTES_TICK_MS", "abc", 0x010C},
      {"NNOTES_TICK_MS", "0", 0x010C},
      {"NNOTES_TICK_MS", "-5", 0x010C},
      {"NNOTES_TICK_MS", "+5", 0x010C},
      {"NNOTES_TICK_MS", "99999999999999999999", 0x010C},
      {"NNOTES_TICK_MS", "3600001", 0x010C},
      {"NNOTES_TICK_MS", "10ms", 0x010C},
      {"NNOTES_TICK_MS", " 10", 0x010C},
      {"NNOTES_FAIL", "Nope=1", 0x010C},
      {"NNOTES_FAIL", "InitTask=0", 0x010C},
      {"NNOTES_FAIL", "InitTask=65536", 0x010C},
      {"NNOTES_FAIL", "InitTask=0x10000", 0x010C},
      {"NNOTES_FAIL", "InitTask=0x", 0x010C},
      {"NNOTES_FAIL", "InitTask=12a", 0x010C},
      {"NNOTES_FAIL", "InitTask", 0x010C},
      {"NNOTES_FAIL", "InitTask#0=5", 0x010C},
      {"NNOTES_FAIL", "InitTask#=5", 0x010C},
      {"NNOTES_FAIL", "InitTask=5,", 0x010C},
      {"NNOTES_FAIL", "InitTask=5,,OpenNote=5", 0x010C},
      {"NNOTES_FAIL", "initTask=5", 0x010C},
      {"NNOTES_FAIL", "LoadErrorText=5", 0x010C},   // answers no status
      {"NNOTES_DISKS", "B=/", 0x010C},                 // outside the catalogue
      {"NNOTES_DISKS", "N=/", 0x010C},
      {"NNOTES_DISKS", "d=/", 0x010C},
      {"NNOTES_DISKS", "D=/ D=/tmp", 0x010C},
      {"NNOTES_DISKS", "D=srv", 0x010C},               // not absolute
      {"NNOTES_DISKS", "D=", 0x010C},
      {"NNOTES_DISKS", "D", 0x010C},
      {"NNOTES_DISKS", "DE=/", 0x010C},
      {"NNOTES_DISKS", "C=/ D=" + data_ + "/missing", 0x010C},   // cannot be read
      {"NNOTES_DISKS", "D=/srv\nE=/", 0x010C},                      // still one line
      {"NNOTES_DATA", file, 0x0101},
      {"NNOTES_DATA", data_ + "/missing", 0x0101},
  };
  for (const Case& c : cases) {
    // SetUp leaves NNOTES_DATA as the one variable of this table with a value. For the others
    // saved is empty, and the row ends by unsetting the variable instead of leaving it behind with
    // a bad value.
    std::string saved = std::getenv(c.name) != nullptr ? std::getenv(c.name) : "";
    setenv(c.name, c.value.c_str(), 1);
    testing::internal::CaptureStderr();
    // A refused start returns before it sets started, so the next row can call InitRuntime again
    // with no TermRuntime in between. Were the runtime running, the call would answer 0 without
    // reading a setting.
    EXPECT_EQ(InitRuntime(0, nullptr), c.status) << c.name << "=" << c.value;
    // One line names what was refused and its value.
    std::string err = testing::internal::GetCapturedStderr();
    std::string shown = c.value;
    // ReadDisks splits at blanks and tabs, not at newlines, so that row is one entry with the path
    // "/srv", newline, "E=/". The message has to show the newline as a backslash and an n. The
    // replacement holds no newline, so this loop ends.
    for (std::size_t at; (at = shown.find('\n')) != std::string::npos;) shown.replace(at, 1, "\\n");
    // The refusals have two shapes: a data directory is shown as its path followed by the variable
    // in parentheses, the other settings as NAME=value.
    std::string named = c.status == 0x0101 ? "data directory " + shown + " (" + c.name + ")"
                                           : c.name + ("=" + shown);
    // The blank after the name makes the check cover the whole value: a message that showed more
    // characters directly after it would not match.
    EXPECT_TRUE(err.starts_with("nnotes: " + named + " ")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_FALSE(nnotes::RuntimeStarted()) << c.name << "=" << c.value;
    if (saved.empty()) unsetenv(c.name);
    else setenv(c.name, saved.c_str(), 1);
  }
  // Nothing of a refused start lingers: the next one works.
  ASSERT_EQ(InitRuntime(0, nullptr), 0);
}

// Both ends of the tick's range are accepted, and 007 reads as 7 because leading zeros add nothing
// to the sum. Failpoint statuses may be decimal or hexadecimal with 0x or 0X, and drives may come
// in any order with blanks and tabs around them.
TEST_F(RuntimeTest, GoodSettingsAreRead) {
  struct Case {
    const char* name;
    const char* value;
  } cases[] = {
      {"NNOTES_TICK_MS", "1"},
      {"NNOTES_TICK_MS", "3600000"},
      {"NNOTES_TICK_MS", "007"},
      {"NNOTES_FAIL", "OpenNote=1"},
      {"NNOTES_FAIL", "OpenNote#3=0xffff,CloseNote=65535,InitTask=0X8109"},
      {"NNOTES_HOST_STATS", "0"},
      {"NNOTES_DISKS", "C=/ M=/tmp"},
      {"NNOTES_DISKS", " E=/\tD=/tmp  "},
  };
  for (const Case& c : cases) {
    setenv(c.name, c.value, 1);
    EXPECT_EQ(InitRuntime(0, nullptr), 0) << c.name << "=" << c.value;
    // InitRuntime answers 0 at once while a runtime is running, so without this call the later
    // rows would pass without their values being read.
    TermRuntime();
    unsetenv(c.name);
  }

  setenv("NNOTES_HOST_STATS", "0", 1);
  // ReadDataDirectory trims trailing separators from the setting, so DataDirectory() must equal
  // data_ without the two slashes added here.
  setenv("NNOTES_DATA", (data_ + "//").c_str(), 1);
  ASSERT_EQ(InitRuntime(0, nullptr), 0);
  EXPECT_FALSE(nnotes::HostStatisticsEnabled());
  EXPECT_EQ(nnotes::DataDirectory(), data_);
  TermRuntime();

  // A restart reads the settings afresh; without NNOTES_DATA the data is the current directory.
  unsetenv("NNOTES_HOST_STATS");
  unsetenv("NNOTES_DATA");
  ASSERT_EQ(InitRuntime(0, nullptr), 0);
  EXPECT_TRUE(nnotes::HostStatisticsEnabled());
  EXPECT_EQ(nnotes::DataDirectory(), std::filesystem::current_path().string());
}

TEST_F(RuntimeTest, FailpointsFailEveryCallOrOnlyTheNth) {
  // A bare name fails each call of that operation, while Name#N fails just the Nth, counted
  // separately for each operation. Statuses may be written either way: 261 is 0x0105.
  setenv("NNOTES_FAIL", "GetTaskModule=0x8109,RegisterMainRoutine#2=7,TermTask#1=261", 1);
  ASSERT_EQ(InitRuntime(0, nullptr), 0);
  TaskModule module = 42;
  EXPECT_EQ(GetTaskModule(&module, 0, 0), 0x8109);
  EXPECT_EQ(GetTaskModule(&module, 0, 0), 0x8109);
  EXPECT_EQ(module, 42u);   // a failing call leaves its outputs alone
  EXPECT_EQ(RegisterMainRoutine(nullptr, 0, nullptr, 0, 0), 0);
  EXPECT_EQ(RegisterMainRoutine(nullptr, 0, nullptr, 0, 0), 7);
  EXPECT_EQ(RegisterMainRoutine(nullptr, 0, nullptr, 0, 0), 0);
  EXPECT_EQ(TermTask(3), 261);
  // The failpoint was for the first call, so this one runs normally. With no task open, TermTask
  // hands back the status it was given.
  EXPECT_EQ(TermTask(3), 3);
  // Counts start again with the next runtime.
  TermRuntime();
  // TermRuntime dropped the list and its counts. NNOTES_FAIL is still set, so this start loads it
  // afresh, and the second RegisterMainRoutine fails once more.
  ASSERT_EQ(InitRuntime(0, nullptr), 0);
  EXPECT_EQ(RegisterMainRoutine(nullptr, 0, nullptr, 0, 0), 0);
  EXPECT_EQ(RegisterMainRoutine(nullptr, 0, nullptr, 0, 0), 7);
}

// The operations outside the task's start and end that answer a status fail as the list says
// and leave their outputs alone.
TEST_F(RuntimeTest, FailpointsReachTheIntervalUnitAndTheReplacedFile) {
  setenv("NNOTES_FAIL", "GetIntervalUnit=0x8109,ReplaceFile#2=0x010E", 1);
  ASSERT_EQ(InitRuntime(0, nullptr), 0);
  std::uint32_t unit = 42;
  EXPECT_EQ(GetIntervalUnit(&unit), 0x8109);
  EXPECT_EQ(unit, 42u);
  testdata::TempDir dir;
  std::string path = dir.File("state.prom");
  EXPECT_EQ(ReplaceFile(path.c_str(), "one\n", 4), 0);
  // The refusal has to come before the file is touched, since the check below still expects the
  // content of the first call.
  EXPECT_EQ(ReplaceFile(path.c_str(), "two\n", 4), 0x010E);
  EXPECT_EQ(e2e::ReadFile(path), "one\n");
}

// Every operation that answers a status fails as NNOTES_FAIL names it, on the real runtime:
// the call answers the status and does nothing else, its outputs and files left alone, and
// the next call of it works.
TEST_F(RuntimeTest, EveryFailpointFailsItsOperationAndDoesNothingElse) {
  constexpr Status kFailed = 0x7A5E;
  testdata::CreateDatabase(data_ + "/names.nsf", 400);
  testdata::RunSql(data_ + "/names.nsf",
                   "INSERT INTO note (id, class) VALUES (5, 1);"
                   "INSERT INTO item (note, seq, name, value) VALUES (5, 1, 'Form', 'Memo');");
  const std::string state = data_ + "/state.prom";
  char name[] = "marlowd";
  char* argv[] = {name, nullptr};
  std::uint32_t number = 42;
  DbHandle database = 0;
  NoteHandle note = 0;
  char text[16] = "keep";
  int calls = 0;
  // Serves the callbacks that receive their context first, whatever follows it. It counts the
  // call, and the comma expression then answers 0. ScanNoteItems passes the context last, so it
  // needs countItem.
  auto count = [](void* context, auto...) -> Status { return ++*static_cast<int*>(context), 0; };
  auto countItem = [](std::uint16_t, std::uint16_t, const char*, std::uint16_t, const void*,
                      std::uint32_t, void* context) -> Status {
    return ++*static_cast<int*>(context), 0;
  };
  // Rows that need a note fill the shared database and note handles through this; close gives them
  // back in reverse order, the note before the database it came from.
  auto open = [&] {
    EXPECT_EQ(OpenDatabase("names.nsf", &database), 0);
    EXPECT_EQ(OpenNote(database, 5, 0, &note), 0);
  };
  auto close = [&] {
    EXPECT_EQ(CloseNote(note), 0);
    EXPECT_EQ(CloseDatabase(database), 0);
  };
  auto failed = [&](Status status) {
    EXPECT_EQ(status, kFailed);
    return status;
  };
  struct Case {
    const char* operation;
    std::function<void()> call;   // the failing call and what must not have happened
  };
  // The lambdas capture the variables above by reference, so they see the values that the loop
  // resets just before it runs them, not those from when the table was built.
  const Case cases[] = {
      {"RegisterMainRoutine", [&] { failed(RegisterMainRoutine(nullptr, 0, nullptr, 0, 0)); }},
      {"InitTask", [&] {
         // This row must stay ahead of the TermTask row, which takes the lock: ending a task
         // leaves its lock file in place, so marlowd.lock exists from then on and the check below
         // would fail.
         failed(InitTask(1, argv));
         EXPECT_FALSE(std::filesystem::exists(data_ + "/marlowd.lock"));
       }},
      {"GetTaskModule", [&] {
         failed(GetTaskModule(&number, 0, 0));
         EXPECT_EQ(number, 42u);
       }},
      {"TermTask", [&] {
         ASSERT_EQ(InitTask(1, argv), 0);
         // The failpoint answers before TermTask looks at the task, so the lock and the open state
         // remain. The second call is past #1 and really ends the task.
         failed(TermTask(0));
         EXPECT_TRUE(nnotes::TaskOpen());
         EXPECT_EQ(TermTask(0), 0);
       }},
      {"LogMessage", [&] {
         testing::internal::CaptureStdout();
         failed(LogMessage(kMsgLine, 0, "x"));
         EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
       }},
      {"SetTaskStatus", [&] { failed(SetTaskStatus(kMsgWaiting)); }},
      {"PublishStatistic", [&] {
         failed(PublishStatistic("Mail", "Dead", 1, kValueText, "5"));
         EXPECT_EQ(TraverseStatistics("Mail", nullptr, count, &calls), 0);
         EXPECT_EQ(calls, 0);
       }},
      {"TraverseStatistics", [&] {
         ASSERT_EQ(PublishStatistic("Mail", "Dead", 1, kValueText, "5"), 0);
         failed(TraverseStatistics("Mail", nullptr, count, &calls));
         EXPECT_EQ(calls, 0);
       }},
      {"FormatStatistic", [&] {
         char value[16] = "keep";
         failed(FormatStatistic("Mail", "Dead", kValueText, "5", text, 16, value, 16));
         EXPECT_STREQ(text, "keep");
         EXPECT_STREQ(value, "keep");
       }},
      {"OpenDatabase", [&] {
         database = 42;
         failed(OpenDatabase("names.nsf", &database));
         EXPECT_EQ(database, 42u);
       }},
      {"CloseDatabase", [&] {
         ASSERT_EQ(OpenDatabase("names.nsf", &database), 0);
         failed(CloseDatabase(database));
         // A working GetDatabaseBuild proves that the handle outlived the failed close.
         std::uint16_t build = 0;
         EXPECT_EQ(GetDatabaseBuild(database, &build), 0);   // still open
         EXPECT_EQ(CloseDatabase(database), 0);
       }},
      {"GetDatabaseBuild", [&] {
         ASSERT_EQ(OpenDatabase("names.nsf", &database), 0);
         std::uint16_t build = 42;
         failed(GetDatabaseBuild(database, &build));
         EXPECT_EQ(build, 42);
         EXPECT_EQ(CloseDatabase(database), 0);
       }},
      {"SearchDatabase", [&] {
         ASSERT_EQ(OpenDatabase("names.nsf", &database), 0);
         failed(SearchDatabase(database, nullptr, nullptr, 0, 1, nullptr, count, &calls, nullptr));
         EXPECT_EQ(calls, 0);
         EXPECT_EQ(CloseDatabase(database), 0);
       }},
      {"GetNoteInfo", [&] {
         ASSERT_EQ(OpenDatabase("names.nsf", &database), 0);
         std::uint16_t noteClass = 42;
         failed(GetNoteInfo(database, 5, nullptr, nullptr, &noteClass));
         EXPECT_EQ(noteClass, 42);
         EXPECT_EQ(CloseDatabase(database), 0);
       }},
      {"OpenNote", [&] {
         ASSERT_EQ(OpenDatabase("names.nsf", &database), 0);
         note = 42;
         failed(OpenNote(database, 5, 0, &note));
         EXPECT_EQ(note, 42u);
         EXPECT_EQ(CloseDatabase(database), 0);
       }},
      {"ScanNoteItems", [&] {
         open();
         failed(ScanNoteItems(note, countItem, &calls));
         EXPECT_EQ(calls, 0);
         close();
       }},
      {"CloseNote", [&] {
         open();
         failed(CloseNote(note));
         EXPECT_EQ(ScanNoteItems(note, countItem, &calls), 0);   // still open
         // Note 5 has the single item Form, inserted at the start of this case, so one successful
         // scan counts exactly one.
         EXPECT_EQ(calls, 1);
         close();
       }},
      {"RunCommand", [&] {
         failed(RunCommand(("touch " + data_ + "/ran").c_str(), nullptr));
         EXPECT_FALSE(std::filesystem::exists(data_ + "/ran"));
       }},
      {"GetServerName", [&] {
         failed(GetServerName(text, sizeof text));
         EXPECT_STREQ(text, "keep");
       }},
      {"TouchFile", [&] {
         std::ofstream(state) << "state\n";
         // Sets the file's time to the epoch of the file clock, far from the present, so that a
         // touch would show even on a file system with coarse times.
         std::filesystem::last_write_time(state, std::filesystem::file_time_type());
         failed(TouchFile("state.prom"));
         EXPECT_EQ(std::filesystem::last_write_time(state), std::filesystem::file_time_type());
       }},
      {"ReadWholeFile", [&] {
         std::ofstream(state) << "state\n";
         double modified = 42;
         failed(ReadWholeFile("state.prom", text, sizeof text, &number, &modified, 0));
         EXPECT_STREQ(text, "keep");
         EXPECT_EQ(number, 42u);
         EXPECT_EQ(modified, 42);
       }},
      {"FindCommand", [&] {
         int found = 42;
         failed(FindCommand("sh", &found));
         EXPECT_EQ(found, 42);
       }},
      {"CheckCommandLine", [&] {
         std::strcpy(text, "keep");
         failed(CheckCommandLine("echo %MARLOW_VALUE%", text, sizeof text));
         EXPECT_STREQ(text, "keep");
       }},
      {"WriteDatabase", [&] {
         failed(WriteDatabase("new.nsf", 100, nullptr, 0));
         EXPECT_FALSE(std::filesystem::exists(data_ + "/new.nsf"));
       }},
      {"CheckDatabaseFile", [&] { failed(CheckDatabaseFile("names.nsf")); }},
      {"GetIntervalUnit", [&] {
         failed(GetIntervalUnit(&number));
         EXPECT_EQ(number, 42u);
       }},
      {"ReplaceFile", [&] {
         std::ofstream(state) << "state\n";
         failed(ReplaceFile("state.prom", "new\n", 4));
         EXPECT_EQ(e2e::ReadFile(state), "state\n");
       }},
      {"SetTaskDownFile", [&] {
         failed(SetTaskDownFile("down.prom", "down\n", 5));
         // WritePendingDownFile runs from TermRuntime, so a down file that had been registered
         // would appear no sooner than now. The loop's own TermRuntime for the next row then finds
         // nothing started and does nothing.
         TermRuntime();
         EXPECT_FALSE(std::filesystem::exists(data_ + "/down.prom"));
       }},
      {"ReadInputFile", [&] {
         std::ofstream(state) << "state\n";
         failed(ReadInputFile(state.c_str(), text, sizeof text, &number));
         EXPECT_STREQ(text, "keep");
         EXPECT_EQ(number, 42u);
       }},
      {"LockDatabases", [&] {
         failed(LockDatabases());
         // A flock belongs to the open file description, so this separate open conflicts with a
         // lock even when the same process holds it. That the lock is granted shows that the
         // failed call took none.
         int directory = ::open(data_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         ASSERT_GE(directory, 0);
         EXPECT_EQ(flock(directory, LOCK_EX | LOCK_NB), 0);   // nobody holds the writer's lock
         ::close(directory);
       }},
      {"ReloadTask", [&] {
         failed(ReloadTask("marlowd", 0, &number));
         EXPECT_EQ(number, 42u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    // Ends the runtime of the row before, because InitRuntime reads NNOTES_FAIL only when none is
    // running. In the first round there is none, and the call returns at once.
    TermRuntime();
    // The InitTask row becomes "InitTask#1=31326", the decimal form of 0x7A5E. With #1 the first
    // call in the row fails and later calls of the same operation work, which lets a row check the
    // state and clean up.
    setenv("NNOTES_FAIL", (std::string(c.operation) + "#1=" + std::to_string(kFailed)).c_str(), 1);
    ASSERT_EQ(InitRuntime(1, argv), 0);
    // These must be set after InitRuntime and before the row, since earlier rows leave their own
    // values in the shared variables.
    number = 42;
    calls = 0;
    std::strcpy(text, "keep");
    c.call();
  }
}

// InitRuntime loads the list before it asks for its own failpoint, so it can fail the very call
// that reads it. The refused start clears the list, and counting begins again at the next one:
// with #2 the second start here is call 1 and succeeds.
TEST_F(RuntimeTest, FailpointCanFailInitRuntimeItself) {
  setenv("NNOTES_FAIL", "InitRuntime=0x8101", 1);
  EXPECT_EQ(InitRuntime(0, nullptr), 0x8101);
  EXPECT_FALSE(nnotes::RuntimeStarted());
  EXPECT_EQ(LogMessage(kMsgLine, 0, "x"), nnotes::kNotStarted);
  setenv("NNOTES_FAIL", "InitRuntime#2=5", 1);
  EXPECT_EQ(InitRuntime(0, nullptr), 0);
}

TEST_F(RuntimeTest, TaskModuleIsZero) {
  ASSERT_EQ(InitRuntime(0, nullptr), 0);
  TaskModule module = 42;
  EXPECT_EQ(GetTaskModule(&module, 0, 0), 0);
  EXPECT_EQ(module, 0u);
}

TEST_F(RuntimeTest, TaskLockIsNamedAfterTheProgram) {
  ASSERT_EQ(InitRuntime(0, nullptr), 0);
  struct Case {
    const char* argv0;   // none: no arguments at all
    const char* lock;
  } cases[] = {
      {"/usr/local/bin/marlowd", "marlowd.lock"},
      {"marlowd", "marlowd.lock"},
      {"", "task.lock"},
      {"bin/", "task.lock"},
      {nullptr, "task.lock"},
  };
  // The name is what follows the last slash of argv[0]. "bin/" and an empty argv[0] leave nothing,
  // and a missing one gives no name either, so InitTask falls back to "task" in these three rows.
  for (const Case& c : cases) {
    char* argv[] = {const_cast<char*>(c.argv0), nullptr};
    EXPECT_EQ(InitTask(c.argv0 != nullptr ? 1 : 0, argv), 0) << c.argv0;
    EXPECT_TRUE(std::filesystem::exists(data_ + "/" + c.lock)) << c.lock;
    // Rows share lock names, so the lock has to be given up here; otherwise the second marlowd row
    // would be refused as a running task.
    EXPECT_EQ(TermTask(0), 0);
  }
}

TEST_F(RuntimeTest, SecondCopyOfATaskIsRefused) {
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  // The child plays the first copy with a runtime of its own. The ready pipe tells the parent that
  // the lock is held, and the release pipe keeps the child alive until the parent has been
  // refused.
  pid_t holder = fork();
  if (holder == 0) {
    char name[] = "/opt/bin/marlowd";
    char* argv[] = {name, nullptr};
    char byte = InitRuntime(1, argv) == 0 && InitTask(1, argv) == 0 ? 1 : 0;
    ssize_t ignored = write(ready[1], &byte, 1);
    ignored = read(release[0], &byte, 1);
    (void)ignored;
    _exit(0);   // the kernel drops the lock with the process
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 1);

  ASSERT_EQ(InitRuntime(0, nullptr), 0);
  char name[] = "marlowd";
  char other[] = "marlist";
  char* argv[] = {name, nullptr};
  char* otherArgv[] = {other, nullptr};
  testing::internal::CaptureStderr();
  EXPECT_EQ(InitTask(1, argv), nnotes::kTaskRunning);
  // The line starts with the task's name although a refused InitTask never sets taskName: LockTask
  // receives the name beside the path for this purpose.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "marlowd: " + data_ + "/marlowd.lock not locked: another process holds it\n");
  EXPECT_FALSE(nnotes::TaskOpen());
  EXPECT_EQ(InitTask(1, otherArgv), 0);   // another task name, another lock
  EXPECT_EQ(TermTask(0), 0);

  ASSERT_EQ(write(release[1], &byte, 1), 1);
  // The lock goes when the holder's process ends, not when it reads the byte, so InitTask may be
  // tried again only after this wait.
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(InitTask(1, argv), 0);
  // The same process does not get a second copy of itself either.
  EXPECT_EQ(InitTask(1, argv), nnotes::kTaskRunning);
  EXPECT_EQ(TermTask(0), 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

TEST_F(RuntimeTest, ALockFileThatCannotBeOpenedIsNamed) {
  ASSERT_EQ(InitRuntime(0, nullptr), 0);
  // A directory in the lock file's place cannot be opened for writing by any user, root included,
  // while permission bits would not stop root. The answer is kBadSetting and not kTaskRunning,
  // since no other copy is involved.
  std::filesystem::create_directory(data_ + "/marlowd.lock");
  char name[] = "marlowd";
  char* argv[] = {name, nullptr};
  testing::internal::CaptureStderr();
  EXPECT_EQ(InitTask(1, argv), nnotes::kBadSetting);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "marlowd: " + data_ + "/marlowd.lock not opened: Is a directory\n");
  EXPECT_FALSE(nnotes::TaskOpen());
}

// Every descriptor the runtime holds in a task is close-on-exec, and no stop signal is blocked,
// so that a command the task starts inherits neither.
TEST_F(RuntimeTest, CommandsInheritNothing) {
  // Notes what is open already, including the descriptor of this listing. Its number is free again
  // after the loop, and the listener, opened next, takes the lowest free number, so none of the
  // runtime's descriptors can be mistaken for it.
  std::set<int> before;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    before.insert(std::stoi(entry.path().filename().string()));
  int listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::string path = data_ + "/notify";
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  before.insert(listener);
  setenv("NOTIFY_SOCKET", path.c_str(), 1);

  char name[] = "marlowd";
  char* argv[] = {name, nullptr};
  ASSERT_EQ(InitRuntime(1, argv), 0);
  ASSERT_EQ(InitTask(1, argv), 0);
  int opened = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    int flags = fcntl(fd, F_GETFD);
    if (before.count(fd) != 0 || flags < 0) continue;   // ours, or the listing's own
    ++opened;
    EXPECT_NE(flags & FD_CLOEXEC, 0) << std::filesystem::read_symlink(entry.path());
  }
  EXPECT_GE(opened, 4);   // the lock, the notify socket, the two ends of the wake-up pipe
  sigset_t blocked;
  // With a null set the call changes nothing, whatever its first argument, and just reads the
  // current mask.
  sigprocmask(SIG_BLOCK, nullptr, &blocked);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) EXPECT_EQ(sigismember(&blocked, signal), 0);
  TermTask(0);
  TermRuntime();
  close(listener);
}

TEST_F(RuntimeTest, NotifyMessagesReachTheManager) {
  // An abstract name has no file in the test's directory to keep it apart from others, so the
  // process id makes it unique.
  std::string abstractName = "@nnotes-test-" + std::to_string(getpid());
  for (std::string target : {data_ + "/notify", abstractName}) {
    int listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, target.data(), target.size());
    socklen_t length = offsetof(sockaddr_un, sun_path) + target.size();
    // An abstract address begins with a zero byte in place of the '@' and has no terminator, since
    // its length alone marks its end. A path counts its terminating zero, hence one byte more.
    if (target[0] == '@') address.sun_path[0] = '\0';
    else ++length;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0) << target;
    setenv("NOTIFY_SOCKET", target.c_str(), 1);

    char name[] = "marlowd";
    char* argv[] = {name, nullptr};
    ASSERT_EQ(InitRuntime(1, argv), 0);
    EXPECT_EQ(SetTaskStatus(kMsgInitializing), 0);   // no task yet: nothing is sent
    ASSERT_EQ(InitTask(1, argv), 0);
    EXPECT_EQ(SetTaskStatus(kMsgWaiting), 0);
    // Ready once the task first asks whether to stop, that is once it monitors; and only once.
    EXPECT_EQ(ShouldTaskStop(), 0);
    EXPECT_EQ(ShouldTaskStop(), 0);
    EXPECT_EQ(SetTaskStatus(kMsgForwardCount), 0);   // one line, its placeholder as it stands
    EXPECT_EQ(SetTaskStatus(40000), 0);
    // A nonzero status rules out a restart and comes back unchanged; STOPPING=1 is sent for a
    // failed run as well.
    EXPECT_EQ(TermTask(0x0105), 0x0105);
    TermRuntime();

    std::string received;
    char datagram[512];
    ssize_t count;
    // Each receive yields one datagram, and the "|" keeps the borders between them visible. The
    // messages are queued by the time the runtime has ended, so MSG_DONTWAIT ends the loop at the
    // empty queue instead of blocking.
    while ((count = recv(listener, datagram, sizeof datagram, MSG_DONTWAIT)) > 0)
      received.append(datagram, count).append("|");
    EXPECT_EQ(received,
              "STATUS=Waiting to Monitor|READY=1|STATUS=%d events will be forwarded.|"
              "STATUS=Message 40000 not found|STOPPING=1|")
        << target;
    close(listener);
  }
}

TEST_F(RuntimeTest, IntervalsCountUnitsOfTheTick) {
  setenv("NNOTES_TICK_MS", "20", 1);
  ASSERT_EQ(InitRuntime(0, nullptr), 0);
  EXPECT_EQ(HasIntervalElapsed(0), 0);
  EXPECT_EQ(HasIntervalElapsed(-3), 0);
  EXPECT_EQ(HasIntervalElapsed(0x7FFFFFFF), 1);   // the first pass comes at once
  EXPECT_EQ(HasIntervalElapsed(0x7FFFFFFF), 0);
  EXPECT_EQ(HasIntervalElapsed(2), 0);
  // 45 ms lies between two units of 20 ms (40) and three (60), so interval 3 is not yet due while
  // interval 2 is. A refused question does not move the time that the count starts from.
  std::this_thread::sleep_for(std::chrono::milliseconds(45));
  EXPECT_EQ(HasIntervalElapsed(3), 0);
  EXPECT_EQ(HasIntervalElapsed(2), 1);
  EXPECT_EQ(HasIntervalElapsed(2), 0);   // counted again from the last nonzero answer
  EXPECT_EQ(HasIntervalElapsed(0), 0);
  // A new runtime passes at once again.
  TermRuntime();
  ASSERT_EQ(InitRuntime(0, nullptr), 0);
  EXPECT_EQ(HasIntervalElapsed(1000), 1);
}

TEST_F(RuntimeTest, StopWaitEndsAtTheIntervalsDueTime) {
  setenv("NNOTES_TICK_MS", "400", 1);
  ASSERT_EQ(InitRuntime(0, nullptr), 0);
  // Before any interval was asked about there is nothing to wait for.
  Clock::time_point start = Clock::now();
  EXPECT_EQ(ShouldTaskStop(), 0);
  EXPECT_LT(MsSince(start), 100);
  ASSERT_EQ(HasIntervalElapsed(1), 1);
  // Of the 400 ms unit about 150 remain after this sleep. The bounds of 100 and 350 tell a wait
  // for the due time from no wait at all and from a fresh whole unit.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  start = Clock::now();
  EXPECT_EQ(ShouldTaskStop(), 0);
  std::int64_t waited = MsSince(start);
  EXPECT_GE(waited, 100);   // it really waits for the due time...
  EXPECT_LT(waited, 350);   // ...not a whole unit
  EXPECT_EQ(HasIntervalElapsed(1), 1);
  // An interval of several units: one wait to its due time, not one per unit.
  EXPECT_EQ(HasIntervalElapsed(3), 0);
  start = Clock::now();
  EXPECT_EQ(ShouldTaskStop(), 0);
  // Three units are 1200 ms, counted from the last nonzero answer just above; 50 ms are allowed
  // for the time spent between that answer and the start of this measurement.
  EXPECT_GE(MsSince(start), 1150);
  EXPECT_EQ(HasIntervalElapsed(3), 1);
  // Without an interval it waits one unit.
  HasIntervalElapsed(0);
  start = Clock::now();
  EXPECT_EQ(ShouldTaskStop(), 0);
  EXPECT_GE(MsSince(start), 390);
}

TEST_F(RuntimeTest, IdleTaskLoopUsesNoProcessorTime) {
  setenv("NNOTES_TICK_MS", "100", 1);
  ASSERT_EQ(InitRuntime(0, nullptr), 0);
  rusage before, after;
  getrusage(RUSAGE_SELF, &before);
  Clock::time_point start = Clock::now();
  int passes = 0;
  // The first ShouldTaskStop returns at once because no interval was asked about. Passes then fall
  // at about 0, 300, 600, 900 and 1200 ms: the last wait begins before the second is over and
  // still leads to a pass, so 5 is the most, and 3 allows for delays.
  while (MsSince(start) < 1000 && !ShouldTaskStop())
    if (HasIntervalElapsed(3)) ++passes;
  getrusage(RUSAGE_SELF, &after);
  auto cpuUs = [](const rusage& usage) {
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL + usage.ru_utime.tv_usec +
           usage.ru_stime.tv_usec;
  };
  EXPECT_LT(cpuUs(after) - cpuUs(before), 20000);   // a spinning loop would take the full second
  EXPECT_GE(passes, 3);
  EXPECT_LE(passes, 5);
}

TEST_F(RuntimeTest, StopSignalEndsTheWaitAtOnce) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    int ready[2], answer[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(answer), 0);
    pid_t child = fork();
    if (child == 0) {
      // The longest interval of the longest unit: only the signal can end the wait in time.
      setenv("NNOTES_TICK_MS", "3600000", 1);
      char name[] = "marlowd";
      char* argv[] = {name, nullptr};
      char byte = InitRuntime(1, argv) == 0 && InitTask(1, argv) == 0 ? 1 : 0;
      // Sent after InitTask has installed the stop handlers; a signal from the parent before that
      // would kill the child by its default action.
      ssize_t ignored = write(ready[1], &byte, 1);
      HasIntervalElapsed(0x7FFFFFFF);
      // Asks twice because the first call also drains the wake-up channel: the request itself must
      // last, or the second call would go back to waiting for the interval.
      byte = static_cast<char>(ShouldTaskStop() != 0 && ShouldTaskStop() != 0 ? 'S' : 'R');
      ignored = write(answer[1], &byte, 1);
      (void)ignored;
      // A run that ended with a failure is not restarted, SIGHUP or not.
      TermTask(1);
      TermRuntime();
      _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));   // let it reach the wait
    Clock::time_point sent = Clock::now();
    kill(child, signal);
    ASSERT_EQ(read(answer[0], &byte, 1), 1);
    std::int64_t took = MsSince(sent);
    EXPECT_EQ(byte, 'S') << signal;
    EXPECT_LT(took, 500) << signal;   // 50 ms in practice; the unit is an hour
    int status = 0;
    waitpid(child, &status, 0);
    // A normal exit with 0 shows that the signal was caught and that the child went through its
    // whole ending.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << signal;
    for (int fd : {ready[0], ready[1], answer[0], answer[1]}) close(fd);
  }
}

// A restarted task takes back the lock its previous run handed over; nothing else can pass a
// lock on: a descriptor of another file, or one the environment merely names, is not taken.
TEST_F(RuntimeTest, OnlyTheTasksOwnLockIsTakenOver) {
  std::string lockPath = data_ + "/marlowd.lock";
  char name[] = "marlowd";
  char* argv[] = {name, nullptr};
  int held = open(lockPath.c_str(), O_RDWR | O_CREAT, 0644);   // no close-on-exec, as handed over
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  // The fixture does not save this variable. Here InitRuntime removes it from the environment, and
  // the one set further down disappears with the child.
  setenv("NNOTES_TASK_LOCK_FD", std::to_string(held).c_str(), 1);
  ASSERT_EQ(InitRuntime(1, argv), 0);
  EXPECT_EQ(std::getenv("NNOTES_TASK_LOCK_FD"), nullptr);   // the environment is as it was
  ASSERT_EQ(InitTask(1, argv), 0);
  // The descriptor came without close-on-exec so that it could pass through an exec; once taken
  // over it must have the flag, or the task's commands would inherit the lock.
  EXPECT_NE(fcntl(held, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(TermTask(1), 1);
  EXPECT_EQ(fcntl(held, F_GETFD), -1);   // released with the task
  TermRuntime();

  // Held through another descriptor: naming one of another file takes nothing over.
  int status = InChild([&] {
    // The child locks the file through a descriptor of its own and names a different one in the
    // variable. InitTask has to open the lock file itself and finds it locked, even though the
    // holder is its own process. The exit codes 1 to 3 tell which step went wrong.
    int other = open(lockPath.c_str(), O_RDWR);
    if (flock(other, LOCK_EX | LOCK_NB) != 0) return 1;
    int unrelated = open("/dev/null", O_RDONLY);
    setenv("NNOTES_TASK_LOCK_FD", std::to_string(unrelated).c_str(), 1);
    if (InitRuntime(1, argv) != 0) return 2;
    testing::internal::CaptureStderr();
    Status refused = InitTask(1, argv);
    testing::internal::GetCapturedStderr();
    return refused == nnotes::kTaskRunning ? 0 : 3;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(RuntimeTest, HandlesLeftOpenAreReportedAndReleased) {
  testdata::CreateDatabase(data_ + "/names.nsf", 400);
  testdata::RunSql(data_ + "/names.nsf", "INSERT INTO note (id, class) VALUES (5, 1)");
  ASSERT_EQ(InitRuntime(0, nullptr), 0);
  DbHandle first, second;
  NoteHandle note;
  ASSERT_EQ(OpenDatabase("names.nsf", &first), 0);
  ASSERT_EQ(OpenDatabase("names.nsf", &second), 0);
  ASSERT_EQ(OpenNote(first, 5, 0, &note), 0);
  testing::internal::CaptureStderr();
  // TermRuntime counts the open handles before it releases them; in the other order the line would
  // have nothing to report.
  TermRuntime();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "nnotes: 2 database(s) and 1 document(s) left open\n");

  // Everything went with the runtime: a new one starts clean and ends silently.
  ASSERT_EQ(InitRuntime(0, nullptr), 0);
  EXPECT_EQ(CloseDatabase(first), nnotes::kInvalidHandle);
  ASSERT_EQ(OpenDatabase("names.nsf", &first), 0);
  EXPECT_EQ(CloseDatabase(first), 0);
  testing::internal::CaptureStderr();
  TermRuntime();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(RuntimeTest, HandlersStayUntilTheProcessEnds) {
  // A stop signal that comes while the task is ending, even after TermRuntime, is caught: the
  // process ends the way it meant to, not by the signal. SIGPIPE stays ignored as well.
  int status = InChild([] {
    char name[] = "marlowd";
    char* argv[] = {name, nullptr};
    if (InitRuntime(1, argv) != 0 || InitTask(1, argv) != 0) return 1;
    raise(SIGTERM);
    if (ShouldTaskStop() == 0) return 2;
    // SIGTERM asks for a stop, so a status of 0 ends the task here; after a SIGHUP it would
    // execute the program anew instead.
    TermTask(0);
    TermRuntime();
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) raise(signal);
    return 3;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  // Outside a task nothing is changed: a console tool ends on a closed pipe as usual.
  status = InChild([] {
    std::signal(SIGPIPE, SIG_DFL);   // as a fresh process has it, whatever tests ran before
    if (InitRuntime(0, nullptr) != 0) return 1;
    raise(SIGPIPE);
    return 3;
  });
  // Without InitTask no handlers are installed, so SIGPIPE keeps its default action and ends the
  // child before it can return 3.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
}

}  // namespace
