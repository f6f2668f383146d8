// End-to-end tests of marlowd: the real task on the real runtime, over fixture data directories.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/documents.h"
#include "tests/e2e.h"
#include "tests/testdata.h"

namespace {

constexpr int kWaitMs = 15000;

// The log's time prefix taken off every line.
std::string StripTimes(const std::string& text) {
  static const std::regex kPrefix("(^|\n)[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
  return std::regex_replace(text, kPrefix, "$1");
}

using e2e::CountOf;

// A data directory with a version 3 directory database and a statistics store. Every rule that
// a test adds appends "tag statistic value" to out.txt. A marker threshold on Server.Users,
// with rules that write to marker.txt, lets a test wait until whole passes have run.
class MarlowdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testdata::CreateDatabase(names_, 100);
    testdata::CreateStatisticsStore(stats_);
  }

  void Add(const std::string& sql) { testdata::RunSql(names_, sql); }
  void Monitor(const std::string& statistic, const std::string& op, double threshold) {
    Add(documents::StatisticMonitor(3, nextId_++, statistic, op, threshold));
  }
  // typeCode: "3" Mail, "4" Replication, "5" Resource, "7" Server; severity "1" abnormal, "5" normal.
  void Rule(const std::string& typeCode, const std::string& severity, const std::string& tag,
            const std::string& file = "out.txt") {
    Add(documents::Event(3, nextId_++, typeCode, severity, "echo",
                         tag + " {StatName} {Value} >> " + dir_.File(file)));
  }
  void Interval(double interval) { Add(documents::Server(nextId_++, interval)); }
  void Set(const std::string& facility, const std::string& name, const std::string& value) {
    testdata::SetStatistic(stats_, facility, name, value);
  }

  // The Server.Users marker: call before the task starts.
  void AddMarker() {
    Monitor("Server.Users", ">", 0);
    Rule("7", "1", "up", "marker.txt");
    Rule("7", "5", "down", "marker.txt");
    Set("Server", "Users", "0");
  }
  // Returns once every facility has been evaluated on the store as it stands now. The marker
  // is flipped twice: the pass that sees the second flip starts after the pass that saw the
  // first one has ended, and that earlier pass read Server, Replica, Mail and Comm after the
  // first flip, while the later one read Mem and Disk after it too.
  void Sync() {
    for (int flip = 0; flip < 2; ++flip) {
      marker_ = 1 - marker_;
      Set("Server", "Users", std::to_string(marker_));
      ++markerLines_;
      std::string text = e2e::WaitForLines(dir_.File("marker.txt"), markerLines_, kWaitMs);
      ASSERT_EQ(CountOf(text, "\n"), markerLines_) << text;
    }
  }

  // The test's settings; an entry of extra replaces the default of the same name.
  e2e::Options Options(std::vector<std::string> extra = {}) {
    e2e::Options options;
    options.environment = {"NNOTES_DATA=" + dir_.path(), "NNOTES_TICK_MS=20",
                           "NNOTES_HOST_STATS=0"};
    for (const std::string& entry : extra) {
      std::string name = entry.substr(0, entry.find('=') + 1);
      std::erase_if(options.environment,
                    [&](const std::string& setting) { return setting.starts_with(name); });
      options.environment.push_back(entry);
    }
    return options;
  }
  std::string Out() { return e2e::ReadFile(dir_.File("out.txt")); }

  // Asks the task to stop and checks that it ended the normal way.
  e2e::Result Stop(e2e::Process& task) {
    task.Signal(SIGTERM);
    e2e::Result result = task.Wait();
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_TRUE(StripTimes(result.out).ends_with("Tarvell: Termination complete.\n")) << result.out;
    return result;
  }

  testdata::TempDir dir_;
  std::string names_ = dir_.File("NAMES.NSF");
  std::string stats_ = dir_.File("stats.db");
  int nextId_ = 1;
  int marker_ = 0;
  int markerLines_ = 0;
};

TEST_F(MarlowdTest, ACrossingRunsEveryAbnormalRuleAndTheReturnTheFirstNormalOne) {
  Interval(1);
  AddMarker();
  Monitor("Mail.Dead", ">", 10);
  Rule("3", "1", "b1");
  Rule("3", "5", "g1");
  Rule("3", "2", "b2");
  Rule("3", "5", "g2");
  Rule("3", "4", "b3");
  Set("Mail", "Dead", "5");
  e2e::NotifySocket notify;
  e2e::Process task(MARLOWD_PATH, Options({"NOTIFY_SOCKET=" + notify.path()}));

  ASSERT_NO_FATAL_FAILURE(Sync());
  EXPECT_EQ(Out(), "");
  Set("Mail", "Dead", "12");
  ASSERT_NO_FATAL_FAILURE(Sync());
  EXPECT_EQ(Out(), "b1 Mail.Dead 12\nb2 Mail.Dead 12\nb3 Mail.Dead 12\n");
  // Still crossed: nothing more.
  Set("Mail", "Dead", "13");
  ASSERT_NO_FATAL_FAILURE(Sync());
  // Equal to the threshold is not crossed: the return runs the first normal rule alone.
  Set("Mail", "Dead", "10");
  ASSERT_NO_FATAL_FAILURE(Sync());
  ASSERT_NO_FATAL_FAILURE(Sync());
  EXPECT_EQ(Out(), "b1 Mail.Dead 12\nb2 Mail.Dead 12\nb3 Mail.Dead 12\ng1 Mail.Dead 10\n");

  e2e::Result result = Stop(task);
  EXPECT_NE(result.err.find("Mail.Dead - 12>10?\n"), std::string::npos);
  EXPECT_NE(result.err.find("Mail.Dead - 10>10?\n"), std::string::npos);
  std::vector<std::string> datagrams = notify.Receive(kWaitMs);
  // Ready only once the configuration is read and the task monitors.
  const std::vector<std::string> expected = {
      "STATUS=Initializing", "STATUS=Waiting to Monitor", "READY=1", "STATUS=Terminating",
      "STOPPING=1"};
  EXPECT_EQ(datagrams, expected);
}

TEST_F(MarlowdTest, EqualityIsNeverACrossing) {
  Interval(1);
  AddMarker();
  Monitor("Mail.Dead", ">", 10);
  Monitor("Mail.Waiting", "<", -3);
  Rule("3", "1", "b");
  Set("Mail", "Dead", "10");
  Set("Mail", "Waiting", "-3");
  e2e::Process task(MARLOWD_PATH, Options());
  ASSERT_NO_FATAL_FAILURE(Sync());
  EXPECT_EQ(Out(), "");
  Set("Mail", "Waiting", "-4");
  ASSERT_NO_FATAL_FAILURE(Sync());
  EXPECT_EQ(Out(), "b Mail.Waiting -4\n");
  e2e::Result result = Stop(task);
  EXPECT_NE(result.err.find("Mail.Waiting - -3<-3?\n"), std::string::npos) << result.err;
}

TEST_F(MarlowdTest, AMissingRuleKeepsTheAlarmAsItIs) {
  Interval(1);
  AddMarker();
  // Mail has only a normal rule: its crossing is never raised, so its return runs nothing.
  Monitor("Mail.Dead", ">", 10);
  Rule("3", "5", "mg");
  // Replication has only an abnormal rule: raised once, it stays raised.
  Monitor("Replica.Failed", ">", 0);
  Rule("4", "1", "rb");
  Set("Mail", "Dead", "12");
  Set("Replica", "Failed", "1");
  e2e::Process task(MARLOWD_PATH, Options());
  ASSERT_NO_FATAL_FAILURE(Sync());
  Set("Mail", "Dead", "5");
  Set("Replica", "Failed", "0");
  ASSERT_NO_FATAL_FAILURE(Sync());
  Set("Replica", "Failed", "2");
  ASSERT_NO_FATAL_FAILURE(Sync());
  EXPECT_EQ(Out(), "rb Replica.Failed 1\n");
  Stop(task);
}

TEST_F(MarlowdTest, AFailedCommandIsSaidAndTheAlarmStillFollowsTheStatistic) {
  Interval(1);
  AddMarker();
  Monitor("Mail.Dead", ">", 10);
  // The crossing's first command fails, its second cannot be found; the return runs.
  std::string out = dir_.File("out.txt");
  Add(documents::Event(3, nextId_++, "3", "1", "echo", "b {Value} >> " + out + "; exit 3"));
  Add(documents::Event(3, nextId_++, "3", "1", "no-such-command-here", "{Value}"));
  Rule("3", "5", "g");
  Set("Mail", "Dead", "12");
  e2e::Process task(MARLOWD_PATH, Options());
  ASSERT_NO_FATAL_FAILURE(Sync());
  Set("Mail", "Dead", "5");
  ASSERT_NO_FATAL_FAILURE(Sync());
  EXPECT_EQ(Out(), "b 12\ng Mail.Dead 5\n");
  e2e::Result result = Stop(task);
  EXPECT_EQ(CountOf(result.err, "marlowd: command exited with status 3: echo b 12 >> " + out +
                                    "; exit 3\n"),
            1)
      << result.err;
  EXPECT_EQ(CountOf(result.err, "marlowd: command exited with status 127: no-such-command-here 12\n"), 1)
      << result.err;
  EXPECT_EQ(CountOf(result.err, "marlowd: command "), 2) << result.err;
}

TEST_F(MarlowdTest, DiskAndMemShareTheirRulesButNotTheirAlarms) {
  Interval(1);
  AddMarker();
  Monitor("Disk.C.Free", "<", 100);
  Monitor("Mem.Free", "<", 100);
  Rule("5", "1", "e1");
  Rule("5", "5", "eg");
  Rule("5", "3", "e2");
  Set("Disk", "C.Free", "500");
  Set("Mem", "Free", "500");
  e2e::Process task(MARLOWD_PATH, Options());
  Set("Mem", "Free", "50");
  ASSERT_NO_FATAL_FAILURE(Sync());
  EXPECT_EQ(Out(), "e1 Mem.Free 50\ne2 Mem.Free 50\n");
  Set("Disk", "C.Free", "20");
  ASSERT_NO_FATAL_FAILURE(Sync());
  Set("Mem", "Free", "700");
  ASSERT_NO_FATAL_FAILURE(Sync());
  Set("Disk", "C.Free", "10");
  ASSERT_NO_FATAL_FAILURE(Sync());
  EXPECT_EQ(Out(),
            "e1 Mem.Free 50\ne2 Mem.Free 50\n"
            "e1 Disk.C.Free 20\ne2 Disk.C.Free 20\n"
            "eg Mem.Free 700\n");
  Stop(task);
}

// Two drives on two file systems of their own (small tmpfs mounts) cross and come back each
// on its own.
TEST_F(MarlowdTest, MappedDrivesCrossIndependently) {
  testdata::ScratchFs c(8), d(8);
  if (!c.mounted() || !d.mounted()) GTEST_SKIP() << c.why() << d.why();
  Interval(1);
  AddMarker();
  Monitor("Disk.C.Free", "<", 5);
  Monitor("Disk.D.Free", "<", 5);
  Rule("5", "1", "low");
  Rule("5", "5", "back");
  e2e::Process task(MARLOWD_PATH, Options({"NNOTES_HOST_STATS=1",
                                           "NNOTES_DISKS=D=" + d.path() + " C=" + c.path()}));
  ASSERT_NO_FATAL_FAILURE(Sync());
  EXPECT_EQ(Out(), "");
  // The task is held while a drive fills, so that no pass sees it half full.
  auto fill = [&](const std::string& path, int mebibytes) {
    ASSERT_EQ(kill(task.pid(), SIGSTOP), 0);
    testdata::WriteMebibytes(path, mebibytes);
    ASSERT_EQ(kill(task.pid(), SIGCONT), 0);
  };
  fill(d.File("fill"), 5);
  ASSERT_NO_FATAL_FAILURE(Sync());
  EXPECT_EQ(Out(), "low Disk.D.Free 3\n");
  fill(c.File("fill"), 6);
  std::filesystem::remove(d.File("fill"));
  ASSERT_NO_FATAL_FAILURE(Sync());
  EXPECT_EQ(Out(), "low Disk.D.Free 3\nlow Disk.C.Free 2\nback Disk.D.Free 8\n");
  Stop(task);
}

// A tuned threshold: its warning rule on entering warning, the abnormal rules on entering
// critical, nothing on going back to warning, the first normal rule on the return; every
// command told the level; the state file and marlowctl status tell the level; marlist reports
// the threshold document alone.
TEST_F(MarlowdTest, ATunedThresholdRunsEachLevelChangeOnce) {
  Interval(1);
  AddMarker();
  Monitor("Mail.Dead", ">", 10);
  Add(documents::Tuning(nextId_++, "Mail.Dead", 2, 1, "", "7", ""));
  Add(documents::Event(3, nextId_++, "3", "1", "echo", "b {Value} $MARLOW_LEVEL >> " + dir_.File("out.txt")));
  Add(documents::Event(3, nextId_++, "3", "5", "echo", "g {Value} $MARLOW_LEVEL >> " + dir_.File("out.txt")));
  Add(documents::WarningRule(nextId_++, "3", "echo", "w {Value} $MARLOW_LEVEL >> " + dir_.File("out.txt")));
  Set("Mail", "Dead", "3");
  e2e::Process task(MARLOWD_PATH, Options());
  ASSERT_NO_FATAL_FAILURE(Sync());
  Set("Mail", "Dead", "8");
  // Each Sync sees one whole pass more: the change upward has stood its two.
  ASSERT_NO_FATAL_FAILURE(Sync());
  ASSERT_NO_FATAL_FAILURE(Sync());
  EXPECT_EQ(Out(), "w 8 warning\n");
  e2e::Options status;
  status.arguments = {"status"};
  status.environment = {"NNOTES_DATA=" + dir_.path()};
  e2e::Result warning = e2e::Run(MARLOWCTL_PATH, status);
  EXPECT_EQ(warning.exitStatus, 1) << warning.out;
  EXPECT_TRUE(warning.out.starts_with("WARNING: 1 at warning: Mail.Dead > 10 (8)")) << warning.out;
  EXPECT_NE(e2e::ReadFile(dir_.File("marlowd.prom"))
                .find("marlow_level{statistic=\"Mail.Dead\",operator=\">\"} 1\n"),
            std::string::npos);
  // The level's families are as clean as the others.
  e2e::Options promtool;
  promtool.arguments = {"-c", "promtool check metrics < " + dir_.File("marlowd.prom")};
  e2e::Result check = e2e::Run("/bin/sh", promtool);
  EXPECT_EQ(check.exitStatus, 0) << check.out << check.err;
  EXPECT_EQ(check.out + check.err, "");
  Set("Mail", "Dead", "12");
  ASSERT_NO_FATAL_FAILURE(Sync());
  ASSERT_NO_FATAL_FAILURE(Sync());
  Set("Mail", "Dead", "9");
  ASSERT_NO_FATAL_FAILURE(Sync());
  Set("Mail", "Dead", "3");
  ASSERT_NO_FATAL_FAILURE(Sync());
  EXPECT_EQ(Out(), "w 8 warning\nb 12 critical\ng 3 normal\n");
  Stop(task);

  // marlist reports the same, byte for byte, with the tuning's documents and without them.
  e2e::Options lister;
  lister.environment = {"NNOTES_DATA=" + dir_.path(), "NNOTES_HOST_STATS=0"};
  e2e::Result tuned = e2e::Run(MARLIST_PATH, lister);
  Add("CREATE TEMP TABLE tuning AS SELECT note FROM item WHERE seq = 1 AND value IN "
      "('Threshold Tuning', 'Warning Event');"
      "DELETE FROM item WHERE note IN tuning; DELETE FROM note WHERE id IN tuning;");
  e2e::Result plain = e2e::Run(MARLIST_PATH, lister);
  EXPECT_EQ(tuned.exitStatus, 0);
  EXPECT_EQ(StripTimes(tuned.out), StripTimes(plain.out));
  EXPECT_EQ(tuned.err, plain.err);
}

// A drive's free space against a share of its size and a size in a unit, on tmpfs mounts of a
// known size: 8 MiB, so that 75 % is 6 MiB and 50 % is 4 MiB.
TEST_F(MarlowdTest, SharesAndUnitsOfDrivesOfAKnownSize) {
  testdata::ScratchFs c(8), d(8);
  if (!c.mounted() || !d.mounted()) GTEST_SKIP() << c.why() << d.why();
  Interval(1);
  AddMarker();
  Monitor("Disk.C.Free", "<", -2147483648.0);
  Add(documents::Tuning(nextId_++, "Disk.C.Free", 1, 1, "50 %", "75 %", ""));
  Monitor("Disk.D.Free", "<", 5);
  Add(documents::Tuning(nextId_++, "Disk.D.Free", 1, 1, "5120 KiB", "", ""));
  Rule("5", "1", "low");
  Rule("5", "5", "back");
  Add(documents::WarningRule(nextId_++, "5", "echo",
                             "warn {StatName} {Value} >> " + dir_.File("out.txt")));
  e2e::Process task(MARLOWD_PATH, Options({"NNOTES_HOST_STATS=1",
                                           "NNOTES_DISKS=C=" + c.path() + " D=" + d.path()}));
  ASSERT_NO_FATAL_FAILURE(Sync());
  EXPECT_EQ(Out(), "");
  // The task is held while the drives fill, so that one pass sees both full.
  auto fill = [&](std::vector<std::pair<std::string, int>> files) {
    ASSERT_EQ(kill(task.pid(), SIGSTOP), 0);
    for (const auto& [path, mebibytes] : files) testdata::WriteMebibytes(path, mebibytes);
    ASSERT_EQ(kill(task.pid(), SIGCONT), 0);
  };
  fill({{c.File("fill"), 3}, {d.File("fill"), 4}});
  ASSERT_NO_FATAL_FAILURE(Sync());
  // The share compares at the end of its pass, once the drive's size is read.
  EXPECT_EQ(Out(), "low Disk.D.Free 4\nwarn Disk.C.Free 5\n");
  fill({{c.File("more"), 3}});
  ASSERT_NO_FATAL_FAILURE(Sync());
  std::filesystem::remove(c.File("fill"));
  std::filesystem::remove(c.File("more"));
  ASSERT_NO_FATAL_FAILURE(Sync());
  EXPECT_EQ(Out(), "low Disk.D.Free 4\nwarn Disk.C.Free 5\nlow Disk.C.Free 2\nback Disk.C.Free 8\n");
  e2e::Result result = Stop(task);
  // The share is traced against the size that the pass read.
  EXPECT_NE(result.err.find("Disk.C.Free - 2<4?\n"), std::string::npos) << result.err;
}

TEST_F(MarlowdTest, AnotherOperatorOnlyTraces) {
  Interval(1);
  AddMarker();
  Monitor("Mail.Dead", "=", 10);
  Rule("3", "1", "b");
  Rule("3", "5", "g");
  Set("Mail", "Dead", "12");
  e2e::Process task(MARLOWD_PATH, Options());
  ASSERT_NO_FATAL_FAILURE(Sync());
  Set("Mail", "Dead", "10");
  ASSERT_NO_FATAL_FAILURE(Sync());
  EXPECT_EQ(Out(), "");
  e2e::Result result = Stop(task);
  EXPECT_NE(result.err.find("Mail.Dead - 12=10?\n"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("Mail.Dead - 10=10?\n"), std::string::npos) << result.err;
}

TEST_F(MarlowdTest, AValueIsInsertedOnlyWithoutShellSyntax) {
  Interval(1);
  AddMarker();
  Monitor("Mail.Dead", ">", 10);
  // Works in the data directory, so that the value (at most 79 characters) can name files shortly.
  Add(documents::Event(3, nextId_++, "3", "1", "cd",
                       dir_.path() + " && echo b {StatName} {Value} >> out.txt"));
  Set("Mail", "Dead", testdata::Quote("12 $(touch p)`touch p`;touch p|touch p&\"'x'\">p"));
  e2e::Process task(MARLOWD_PATH, Options());
  ASSERT_NO_FATAL_FAILURE(Sync());
  // What is left of the value is one word, its blanks turned to "_".
  EXPECT_EQ(Out(), "b Mail.Dead 12_touch_ptouch_ptouch_ptouch_pxp\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.File("p")));
  Stop(task);
}

// Every number reads back as the value it was written as: round and huge numbers, tiny
// fractions, negative numbers and values beyond the 32-bit range.
TEST_F(MarlowdTest, NumbersAreComparedAsTheyWereWritten) {
  Interval(1);
  AddMarker();
  Monitor("Mail.Dead", ">", 99999);
  Monitor("Mail.Delivered", ">", 0);
  Monitor("Mail.TotalRouted", ">", 100000);
  Monitor("Mail.Transferred", ">", 99999999);
  Monitor("Mail.Waiting", "<", -1000000);
  Monitor("Mail.WaitingRecipients", ">", 2147483000);
  // An infinity has no plain form: it is passed over, not read as "inf", that is as 0.
  Monitor("Replica.Failed", "<", 100);
  Rule("3", "1", "b");
  Rule("4", "1", "b");
  Set("Replica", "Failed", "1e999");
  Set("Mail", "Dead", "100000");
  Set("Mail", "Delivered", "0.0001");
  Set("Mail", "TotalRouted", "3000000");
  Set("Mail", "Transferred", "1e20");
  Set("Mail", "Waiting", "-2000000");
  Set("Mail", "WaitingRecipients", "3000000000");
  e2e::Process task(MARLOWD_PATH, Options());
  ASSERT_NO_FATAL_FAILURE(Sync());
  EXPECT_EQ(Out(),
            "b Mail.Dead 100000\n"
            "b Mail.TotalRouted 3000000\n"
            "b Mail.Transferred 100000000000000000000\n"
            "b Mail.Waiting -2000000\n"
            "b Mail.WaitingRecipients 3000000000\n");
  e2e::Result result = Stop(task);
  EXPECT_NE(result.err.find("Mail.Delivered - 0>0?\n"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("Mail.WaitingRecipients - 2147483647>2147483000?\n"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(CountOf(result.err, "Replica.Failed"), 0) << result.err;
}

// A statistic the runtime cannot format is passed over: nothing of the statistic before it
// is compared or forwarded under its name.
TEST_F(MarlowdTest, AStatisticThatCannotBeFormattedIsPassedOver) {
  Interval(1);
  AddMarker();
  Monitor("Mail.Dead", ">", 10);
  Monitor("Mail.Waiting", ">", 10);
  Rule("3", "1", "b");
  Set("Mail", "Dead", "12");
  Set("Mail", "Waiting", "3");
  // The first pass formats the published Server.Administrator, Server.Users, Mail.Dead, then
  // Mail.Waiting: the fourth call fails.
  e2e::Process task(MARLOWD_PATH, Options({"NNOTES_FAIL=FormatStatistic#4=0x010C"}));
  ASSERT_NO_FATAL_FAILURE(Sync());
  EXPECT_EQ(Out(), "b Mail.Dead 12\n");
  e2e::Result result = Stop(task);
  EXPECT_EQ(CountOf(result.err, "Mail.Waiting - 12"), 0) << result.err;
  EXPECT_NE(result.err.find("Mail.Waiting - 3>10?\n"), std::string::npos) << result.err;
}

// A value reaches a command as one word that is no option.
TEST_F(MarlowdTest, AValueCannotAddWordsOrOptions) {
  Interval(1);
  AddMarker();
  Monitor("Mail.Dead", "<", 1);
  Monitor("Mail.Delivered", "<", 1);
  Monitor("Mail.Waiting", "<", 1);
  Add(documents::Event(3, nextId_++, "3", "1", "printf",
                       "'[%s]\\n' {Value} >> " + dir_.File("out.txt")));
  Set("Mail", "Dead", "'vm -f /etc/shadow'");
  Set("Mail", "Delivered", "-5");
  Set("Mail", "Waiting", "'--rf x'");
  e2e::Process task(MARLOWD_PATH, Options());
  ASSERT_NO_FATAL_FAILURE(Sync());
  // Negative numbers pass unchanged.
  EXPECT_EQ(Out(), "[vm_-f_/etc/shadow]\n[-5]\n[rf_x]\n");
  Stop(task);
}

// What a store holds reaches the command as stored: integers with every digit, numbers in their
// shortest digits, written out plainly; what has no plain form in the value space is passed over,
// never cut. {Value} is always one word that is no option; MARLOW_VALUE is the value text.
TEST_F(MarlowdTest, StoredValuesReachCommandsExactlyAsOneWord) {
  const std::string ten77 = "1" + std::string(77, '0');   // 78 characters: still fits
  const struct {
    std::string stored;     // an SQL literal
    const char* op;         // each crossing its threshold as its value text reads
    int threshold;
    std::string word;       // {Value}; "" when the statistic is passed over
    std::string variable;   // MARLOW_VALUE
  } cases[] = {
      {"9007199254740993", ">", 0, "9007199254740993", "9007199254740993"},
      {"9223372036854775807", ">", 0, "9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "<", 0, "-9223372036854775808", "-9223372036854775808"},
      {"1e23", ">", 0, "100000000000000000000000", "100000000000000000000000"},
      {"0.1", "<", 1, "0.1", "0.1"},
      {"123456.75", ">", 0, "123456.75", "123456.75"},
      {"1e77", ">", 0, ten77, ten77},
      {"1e78", ">", 0, "", ""},
      {"1e79", ">", 0, "", ""},
      {"1e-100", "<", 1, "", ""},
      {"5e-324", "<", 1, "", ""},
      {"''", "<", 1, "_", ""},
      {"'$$'", "<", 1, "_", "$$"},
      {"'-'", "<", 1, "_", "-"},
      {"'-1rf'", "<", 1, "1rf", "-1rf"},
      {"'-5x'", "<", 1, "5x", "-5x"},
      {"'--5'", "<", 1, "-5", "--5"},
      {"'-.5'", "<", 1, "-.5", "-.5"},
      {"-5", "<", 1, "-5", "-5"},
  };
  // Disk statistics whose names sort as the cases stand.
  const char* const names[] = {"C.Free", "C.Size", "D.Free", "D.Size", "E.Free", "E.Size",
                               "F.Free", "F.Size", "G.Free", "G.Size", "H.Free", "H.Size",
                               "I.Free", "I.Size", "J.Free", "J.Size", "K.Free", "K.Size",
                               "L.Free", "L.Size"};
  static_assert(std::size(names) >= std::size(cases));
  Interval(1);
  AddMarker();
  Add(documents::Event(3, nextId_++, "5", "1", "printf",
                       "'[%s] [%s] [%s]\\n' {Value} {StatName} \"$MARLOW_VALUE\" >> " +
                           dir_.File("out.txt")));
  std::string expected;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::string statistic = std::string("Disk.") + names[i];
    Monitor(statistic, cases[i].op, cases[i].threshold);
    Set("Disk", names[i], cases[i].stored);
    if (!cases[i].word.empty()) {
      expected += "[" + cases[i].word + "] [" + statistic + "] [" + cases[i].variable + "]\n";
    }
  }
  e2e::Process task(MARLOWD_PATH, Options());
  ASSERT_NO_FATAL_FAILURE(Sync());
  EXPECT_EQ(Out(), expected);
  e2e::Result result = Stop(task);
  // Passed over: not even traced.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    int traced = CountOf(result.err, std::string("Disk.") + names[i] + " - ");
    EXPECT_EQ(traced == 0, cases[i].word.empty()) << cases[i].stored << "\n" << result.err;
  }
}

// A forwarded command sees the event's data in its environment, exactly these variables, on a
// crossing and on the return; one of the same name in the task's environment gives way.
TEST_F(MarlowdTest, CommandsGetTheEventInTheirEnvironment) {
  Interval(1);
  AddMarker();
  Monitor("Mail.Dead", ">", 10);
  for (const char* severity : {"1", "5"}) {
    Add(documents::Event(3, nextId_++, "3", severity, "env",
                         "| grep ^MARLOW_ | sort >> " + dir_.File("env.txt")));
  }
  Set("Mail", "Dead", "'12 \"$(x)\" -rf'");
  e2e::Process task(MARLOWD_PATH, Options({"MARLOW_STATE=stale"}));
  ASSERT_NO_FATAL_FAILURE(Sync());
  Set("Mail", "Dead", "2.5");
  ASSERT_NO_FATAL_FAILURE(Sync());
  Stop(task);
  char host[256] = "";
  ASSERT_EQ(gethostname(host, sizeof host), 0);
  std::string common = "MARLOW_EVENT_TYPE=Mail\nMARLOW_OPERATOR=>\nMARLOW_SERVER=" +
                       std::string(host) + "\n";
  EXPECT_EQ(e2e::ReadFile(dir_.File("env.txt")),
            common + "MARLOW_STATE=abnormal\nMARLOW_STATISTIC=Mail.Dead\nMARLOW_THRESHOLD=10\n"
                     "MARLOW_VALUE=12 \"$(x)\" -rf\n" +
                common + "MARLOW_STATE=normal\nMARLOW_STATISTIC=Mail.Dead\nMARLOW_THRESHOLD=10\n"
                         "MARLOW_VALUE=2.5\n");
}

// A text at the interval position is reported, not read as a number.
TEST_F(MarlowdTest, ATextAtTheIntervalPositionIsReported) {
  Add(documents::Server(nextId_, 1) + "UPDATE item SET value = '00000001' WHERE note = " +
      std::to_string(nextId_) + " AND name = 'Interval';");
  ++nextId_;
  Monitor("Mail.Dead", ">", 10);
  e2e::Result result = e2e::Run(MARLOWD_PATH, Options());
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.err,
            "Error: Server note 0x00000001 in NAMES.NSF skipped: item 25 is a text "
            "(\"00000001\"), not a number.\n");
  EXPECT_NE(StripTimes(result.out).find("Thresholds being Monitored with Interval 0:\n"),
            std::string::npos)
      << result.out;
}

TEST_F(MarlowdTest, WithoutAnIntervalTheTaskEndsAfterItsReport) {
  Monitor("Mail.Dead", ">", 10);
  Rule("3", "1", "b");
  Set("Mail", "Dead", "12");
  e2e::NotifySocket notify;
  e2e::Result result = e2e::Run(MARLOWD_PATH, Options({"NOTIFY_SOCKET=" + notify.path()}));
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.err, "");   // no pass, so no trace
  EXPECT_EQ(Out(), "");
  std::string log = StripTimes(result.out);
  EXPECT_TRUE(std::regex_search(
      log, std::regex("^Tarvell: Initialization complete V1\\.0-[A-Z][a-z]{2} [ 1-3][0-9] "
                      "[0-9]{4},[0-9]{2}:[0-9]{2}:[0-9]{2}\n")))
      << log;
  EXPECT_TRUE(log.ends_with("1 events will be forwarded.\nTarvell: Termination complete.\n"))
      << log;
  // The log file holds what the console got.
  EXPECT_EQ(e2e::ReadFile(dir_.File("log.txt")), result.out);
  const std::vector<std::string> expected = {
      "STATUS=Initializing", "STATUS=Waiting to Monitor", "READY=1", "STATUS=Terminating",
      "STOPPING=1"};
  EXPECT_EQ(notify.Receive(kWaitMs), expected);
}

TEST_F(MarlowdTest, AStopBeforeTheLoopEndsWithoutAPass) {
  Interval(1);
  Monitor("Mail.Dead", ">", 10);
  Rule("3", "1", "b");
  Set("Mail", "Dead", "12");
  // Many other documents keep the load busy for a while after the task has started,
  // so that the stop request surely comes before the loop.
  std::string others = "BEGIN;";
  for (int i = 0; i < 10000; ++i) others += documents::Other(1000 + i, "Person");
  Add(others + "COMMIT;");
  e2e::NotifySocket notify;
  e2e::Process task(MARLOWD_PATH, Options({"NOTIFY_SOCKET=" + notify.path()}));
  std::vector<std::string> first = notify.Receive(kWaitMs);
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(first[0], "STATUS=Initializing");
  task.Signal(SIGTERM);
  e2e::Result result = task.Wait();
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.err, "");   // no pass, so no trace
  EXPECT_EQ(Out(), "");
  std::string log = StripTimes(result.out);
  EXPECT_TRUE(log.ends_with("1 events will be forwarded.\nTarvell: Termination complete.\n"))
      << log;
  std::vector<std::string> rest = notify.Receive(1000);
  first.insert(first.end(), rest.begin(), rest.end());
  EXPECT_EQ(first.back(), "STOPPING=1");
  EXPECT_EQ(first[first.size() - 2], "STATUS=Terminating");
}

TEST_F(MarlowdTest, AFailedPublishEndsTheTaskWithItsStatusShown) {
  Interval(1);
  Monitor("Mail.Dead", ">", 10);
  Rule("3", "1", "b");
  Set("Mail", "Dead", "12");
  e2e::NotifySocket notify;
  e2e::Result result = e2e::Run(
      MARLOWD_PATH, Options({"NOTIFY_SOCKET=" + notify.path(), "NNOTES_FAIL=PublishStatistic=0xC10A"}));
  // The task hands on the status without its two high bits, so the start-up frame shows it.
  EXPECT_EQ(result.exitStatus, 255);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(Out(), "");
  std::string log = StripTimes(result.out);
  EXPECT_TRUE(log.ends_with(
      "1 events will be forwarded.\n\r\nThe statistics store cannot be read\r\n\r\n"))
      << log;
  EXPECT_EQ(CountOf(log, "Termination complete"), 0);
  // Not ready: the task ends before it monitors.
  const std::vector<std::string> expected = {"STATUS=Initializing", "STATUS=Waiting to Monitor",
                                             "STOPPING=1"};
  EXPECT_EQ(notify.Receive(kWaitMs), expected);
}

TEST_F(MarlowdTest, AFailedLoadEndsTheTaskAsAFailureWithoutReportingReady) {
  const struct {
    const char* what;
    int build;   // of NAMES.NSF; 0: no NAMES.NSF at all
    std::string messages;
  } cases[] = {
      {"no NAMES.NSF", 0, "Error: unable to open NAMES.NSF.\n"},
      {"version 4 without EVENTS4.NSF", 166,
       "Assuming Notes Version 4\nError: unable to open 'EVENTS4.NSF'\n.\n"
       "Error: create this file by executing \\'load event\\' on the Notes server console.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(names_);
    if (c.build != 0) testdata::CreateDatabase(names_, c.build);
    e2e::NotifySocket notify;
    e2e::Result result = e2e::Run(MARLOWD_PATH, Options({"NOTIFY_SOCKET=" + notify.path()}));
    // A failure, with no text of its own beside what the load logged.
    EXPECT_EQ(result.exitStatus, 255);
    EXPECT_EQ(result.err, "");
    std::string log = StripTimes(result.out);
    std::smatch start;
    ASSERT_TRUE(
        std::regex_search(log, start, std::regex("^Tarvell: Initialization complete [^\n]*\n")))
        << log;
    EXPECT_EQ(start.suffix().str(), c.messages + "Error reading the statistics.\n");
    // The service manager never hears that the task is ready.
    const std::vector<std::string> expected = {"STATUS=Initializing", "STATUS=Waiting to Monitor",
                                               "STOPPING=1"};
    EXPECT_EQ(notify.Receive(kWaitMs), expected);
  }
}


TEST_F(MarlowdTest, AStartThatFailsShowsItsTextAndNamesWhatIsWrong) {
  std::filesystem::create_directory(dir_.File("marlowd.lock"));
  const std::string missing = dir_.File("missing");
  const struct {
    std::string setting;
    std::string out;   // the status text, as the start-up frame shows it
    std::string err;
  } cases[] = {
      {"NNOTES_DATA=" + missing, "The data directory does not exist",
       "nnotes: data directory " + missing + " (NNOTES_DATA) not usable: No such file or directory\n"},
      {"NNOTES_TICK_MS=1s", "Invalid runtime setting",
       "nnotes: NNOTES_TICK_MS=1s is invalid: a whole number of milliseconds from 1 to 3600000\n"},
      {"NNOTES_DISKS=C=/ P=/srv", "Invalid runtime setting",
       "nnotes: NNOTES_DISKS=C=/ P=/srv is invalid: drive P is not in the Disk catalogue (C to M)\n"},
      {"NNOTES_DISKS=D=" + missing, "Invalid runtime setting",
       "nnotes: NNOTES_DISKS=D=" + missing + " is invalid: the file system of drive D at " +
           missing + " cannot be read: No such file or directory\n"},
      // The lock file is a directory here.
      {"NNOTES_TICK_MS=20", "Invalid runtime setting",
       "marlowd: " + dir_.File("marlowd.lock") + " not opened: Is a directory\n"},
  };
  for (const auto& c : cases) {
    e2e::Result result = e2e::Run(MARLOWD_PATH, Options({c.setting}));
    EXPECT_EQ(result.exitStatus, 255) << c.setting;
    EXPECT_EQ(result.out, "\r\n" + c.out + "\r\n\r\n") << c.setting;
    EXPECT_EQ(result.err, c.err) << c.setting;
  }
}

class MarlowdStopTest : public MarlowdTest {
 protected:
  // Mail.Dead crosses 10 at the first pass, and its one rule runs a command that writes
  // "start", sleeps for the given time and writes "end" to out.txt.
  void SlowCrossing(const std::string& seconds) {
    Interval(1);
    Monitor("Mail.Dead", ">", 10);
    std::string out = dir_.File("out.txt");
    Add(documents::Event(3, nextId_++, "3", "1", "echo",
                         "start >> " + out + "; sleep " + seconds + "; echo end >> " + out));
    Set("Mail", "Dead", "12");
  }
  std::string SlowLine(const std::string& seconds) {
    std::string out = dir_.File("out.txt");
    return "echo start >> " + out + "; sleep " + seconds + "; echo end >> " + out;
  }
  // The task's ending as it logs it: status 0 and the last entry.
  void ExpectNormalEnd(const e2e::Result& result, const std::string& what) {
    EXPECT_EQ(result.exitStatus, 0) << what << "\n" << result.err;
    EXPECT_TRUE(StripTimes(result.out).ends_with("Tarvell: Termination complete.\n"))
        << what << "\n" << result.out;
  }
};

// Each stop signal that comes while a command runs is kept: the command runs to its end, and
// the task ends right after it.
TEST_F(MarlowdStopTest, AStopWhileACommandRunsEndsTheTaskAfterTheCommand) {
  SlowCrossing("1");
  for (int signal : {SIGINT, SIGTERM}) {
    std::filesystem::remove(dir_.File("out.txt"));
    e2e::NotifySocket notify;
    e2e::Options options = Options({"NOTIFY_SOCKET=" + notify.path()});
    options.timeoutMs = 10000;
    e2e::Process task(MARLOWD_PATH, options);
    ASSERT_EQ(e2e::WaitForLines(dir_.File("out.txt"), 1, kWaitMs), "start\n") << signal;
    task.Signal(signal);
    e2e::Result result = task.Wait();
    ExpectNormalEnd(result, "signal " + std::to_string(signal));
    EXPECT_EQ(Out(), "start\nend\n") << signal;
    std::vector<std::string> datagrams = notify.Receive(kWaitMs);
    ASSERT_GE(datagrams.size(), 2u);
    EXPECT_EQ(datagrams[datagrams.size() - 2], "STATUS=Terminating") << signal;
  }
}

// Ctrl-C at a terminal signals the whole foreground group: the command ends, then the task.
TEST_F(MarlowdStopTest, CtrlCToTheGroupEndsTheCommandAndTheTask) {
  SlowCrossing("5");
  e2e::Options options = Options();
  options.ownProcessGroup = true;
  options.timeoutMs = 10000;
  e2e::Process task(MARLOWD_PATH, options);
  ASSERT_EQ(e2e::WaitForLines(dir_.File("out.txt"), 1, kWaitMs), "start\n");
  ASSERT_EQ(kill(-task.pid(), SIGINT), 0);
  e2e::Result result = task.Wait();
  ExpectNormalEnd(result, "Ctrl-C");
  EXPECT_EQ(Out(), "start\n");   // the command was ended by the signal
}

// The first pass comes at once, even when one unit of the interval is an hour.
TEST_F(MarlowdStopTest, TheFirstPassComesAtOnce) {
  Interval(1);
  Monitor("Mail.Dead", ">", 10);
  Rule("3", "1", "b");
  Set("Mail", "Dead", "12");
  e2e::Process task(MARLOWD_PATH, Options({"NNOTES_TICK_MS=3600000"}));
  EXPECT_EQ(e2e::WaitForLines(dir_.File("out.txt"), 1, 5000), "b Mail.Dead 12\n");
  Stop(task);
}

// An idle task sleeps until its interval falls due: over two seconds of an interval of five,
// it hardly wakes at all (a task that woke every unit of 200 ms would wake ten times).
TEST_F(MarlowdStopTest, AnIdleTaskSleepsUntilItsIntervalFallsDue) {
  Interval(25);
  Monitor("Mail.Dead", ">", 10);
  Set("Mail", "Dead", "3");
  e2e::Process task(MARLOWD_PATH, Options({"NNOTES_TICK_MS=200"}));
  ASSERT_TRUE(task.WaitForError("Mail.Dead - 3>10?\n", kWaitMs)) << task.err();
  auto wakeUps = [&] {
    std::string status = e2e::ReadFile("/proc/" + std::to_string(task.pid()) + "/status");
    std::smatch match;
    EXPECT_TRUE(std::regex_search(status, match, std::regex("\nvoluntary_ctxt_switches:\t([0-9]+)")))
        << status;
    return match.empty() ? 0L : std::stol(match[1]);
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(300));   // past the end of the pass
  long before = wakeUps();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long woke = wakeUps() - before;
  EXPECT_LE(woke, 2);
  Stop(task);
}

// A command that runs past the limit is reported once, and again when it ends; it is not
// killed. Only the tests' copy of the task shortens the minute; the installed one ignores that.
TEST_F(MarlowdStopTest, ALongCommandIsReportedWhileItRunsAndWhenItEnds) {
  SlowCrossing("2.5");
  std::string line = SlowLine("2.5");
  for (const char* program : {MARLOWD_TESTING_PATH, MARLOWD_PATH}) {
    std::filesystem::remove(dir_.File("out.txt"));
    e2e::Process task(program, Options({"NNOTES_TEST_COMMAND_NOTICE_MS=1000"}));
    ASSERT_EQ(e2e::WaitForLines(dir_.File("out.txt"), 2, kWaitMs), "start\nend\n") << program;
    e2e::Result result = Stop(task);
    if (std::string(program) == MARLOWD_PATH) {
      EXPECT_EQ(CountOf(result.err, "command"), 0) << result.err;
      continue;
    }
    // The trace of the pass that runs the command, then the two lines, each naming the line.
    std::string still = "marlowd: command still running after 1 s: " + line + "\n";
    EXPECT_TRUE(result.err.starts_with("Mail.Dead - 12>10?\n" + still)) << result.err;
    std::string rest = result.err.substr(std::min(result.err.size(), 19 + still.size()));
    EXPECT_TRUE(std::regex_search(rest, std::regex("^marlowd: command ended after [2-4] s: ")))
        << result.err;
    EXPECT_TRUE(rest.find(" s: " + line + "\n") != std::string::npos) << result.err;
    EXPECT_EQ(CountOf(result.err, "command still running"), 1);
    EXPECT_EQ(CountOf(result.err, "command ended"), 1);
  }
}

// A writer killed in the middle of a transaction leaves a hot journal; the task rolls it back
// and sees the statistics again at its next pass, without the writer's unfinished change.
TEST_F(MarlowdStopTest, AStoreLeftWithAHotJournalIsRecovered) {
  Interval(1);
  Monitor("Mail.Dead", ">", 10);
  Rule("3", "1", "b");
  Set("Mail", "Dead", "5");
  e2e::Process task(MARLOWD_PATH, Options());
  const std::string trace = "Mail.Dead - 5>10?\n";
  ASSERT_TRUE(task.WaitForError(trace, kWaitMs)) << task.err();

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t writer = fork();
  if (writer == 0) {
    // A small cache makes the transaction spill its pages into the store before the commit.
    sqlite3* db = nullptr;
    char byte = 1;
    if (sqlite3_open(stats_.c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db,
                     "PRAGMA journal_mode = DELETE; PRAGMA cache_size = 10; BEGIN IMMEDIATE;"
                     "UPDATE statistic SET value = 99 WHERE facility = 'Mail' AND name = 'Dead';"
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)"
                     "  INSERT INTO statistic SELECT 'Junk', 'j' || i, randomblob(2000) FROM n;",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
      byte = 0;
    ssize_t ignored = write(ready[1], &byte, 1);
    (void)ignored;
    pause();
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  EXPECT_EQ(byte, 1);
  EXPECT_GT(std::filesystem::file_size(stats_ + "-journal"), 0u);
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  close(ready[0]);
  close(ready[1]);

  // What the task wrote before the writer died is collected first, so that only later passes
  // count.
  task.Running(100);
  int seen = CountOf(task.err(), trace);
  EXPECT_TRUE(task.WaitForError(trace, kWaitMs, seen + 2)) << task.err();
  e2e::Result result = Stop(task);
  EXPECT_EQ(Out(), "");   // the unfinished 99 was never seen
  EXPECT_FALSE(std::filesystem::exists(stats_ + "-journal")) << result.err;
}

// A store that turns unreadable is reported once, and once again when it can be read again.
TEST_F(MarlowdStopTest, ACorruptStoreIsReportedOnceAndItsRecoveryToo) {
  Interval(1);
  Monitor("Mail.Dead", ">", 10);
  Rule("3", "1", "b");
  Set("Mail", "Dead", "5");
  e2e::Process task(MARLOWD_PATH, Options());
  ASSERT_TRUE(task.WaitForError("Mail.Dead - 5>10?\n", kWaitMs)) << task.err();

  std::string broken = dir_.File("broken.db");
  std::ofstream(broken) << "no database here" << std::string(5000, 'q');
  std::filesystem::rename(broken, stats_);
  const std::string unreadable =
      "marlowd: the statistics store " + stats_ + " cannot be read: file is not a database\n";
  ASSERT_TRUE(task.WaitForError(unreadable, kWaitMs)) << task.err();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));   // many passes on the broken store

  std::string good = dir_.File("good.db");
  testdata::CreateStatisticsStore(good);
  testdata::SetStatistic(good, "Mail", "Dead", "12");
  std::filesystem::rename(good, stats_);
  EXPECT_EQ(e2e::WaitForLines(dir_.File("out.txt"), 1, kWaitMs), "b Mail.Dead 12\n");
  e2e::Result result = Stop(task);
  EXPECT_EQ(CountOf(result.err, "statistics store"), 2) << result.err;
  EXPECT_EQ(CountOf(result.err, unreadable), 1) << result.err;
  EXPECT_EQ(CountOf(result.err, "marlowd: the statistics store " + stats_ + " can be read again\n"),
            1)
      << result.err;
}

// Standard output and error whose reader went away do not end the task: it logs to log.txt
// and ends normally, and its commands get the default SIGPIPE back.
TEST_F(MarlowdStopTest, AClosedConsoleDoesNotEndTheTask) {
  Interval(1);
  Monitor("Mail.Dead", ">", 10);
  Add(documents::Event(3, nextId_++, "3", "1", "grep",
                       "-E '^Sig(Blk|Ign)' /proc/self/status >> " + dir_.File("out.txt")));
  Set("Mail", "Dead", "12");
  e2e::Options options = Options();
  options.closedOutput = true;
  e2e::Process task(MARLOWD_PATH, options);
  EXPECT_EQ(e2e::WaitForLines(dir_.File("out.txt"), 2, kWaitMs),
            "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));   // passes writing their trace
  task.Signal(SIGTERM);
  e2e::Result result = task.Wait();
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_TRUE(StripTimes(e2e::ReadFile(dir_.File("log.txt")))
                  .ends_with("1 events will be forwarded.\nTarvell: Termination complete.\n"))
      << e2e::ReadFile(dir_.File("log.txt"));
}

// Standard output and error on pipes whose reader stays but reads nothing (full from the
// start), and a threshold traced at every pass: the task is held up in its first console write.
class MarlowdStalledConsoleTest : public MarlowdStopTest {
 protected:
  void SetUp() override {
    MarlowdStopTest::SetUp();
    Interval(1);
    Monitor("Mail.Dead", ">", 10);
    Set("Mail", "Dead", "5");
  }
  e2e::Options Stalled() {
    e2e::Options options = Options();
    options.stalledOutput = true;
    options.timeoutMs = 30000;
    return options;
  }
  std::string Log() { return e2e::ReadFile(dir_.File("log.txt")); }
  static constexpr const char* kGivenUp =
      "marlowd: the console (standard output and error) took nothing; it is no longer written\n";
};

// SIGTERM ends the task at once: the blocked write is let go by the stop signal itself (the
// watchdog alone would take a second), the entries still go to log.txt, and the console's end
// is said there once.
TEST_F(MarlowdStalledConsoleTest, SigtermEndsTheTask) {
  e2e::Process task(MARLOWD_PATH, Stalled());
  // The task is blocked in its first console write.
  ASSERT_TRUE(e2e::WaitUntilBlockedInPipeWrite(task.pid(), kWaitMs));
  double seconds = 0;
  e2e::Result result = task.SignalAndWait(SIGTERM, &seconds);
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_LT(seconds, 0.5);   // tens of milliseconds; the bound leaves room for a loaded machine
  std::string log = StripTimes(Log());
  EXPECT_TRUE(log.ends_with("Tarvell: Termination complete.\n")) << log;
  EXPECT_EQ(CountOf(log, kGivenUp), 1) << log;
}

// Without any signal the stalled console is given up after a second, once: the passes go on
// (the state file is marked again and again) and the log says so once.
TEST_F(MarlowdStalledConsoleTest, AStallAloneIsGivenUpOnceAndThePassesGoOn) {
  e2e::Process task(MARLOWD_PATH, Stalled());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (CountOf(Log(), kGivenUp) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The state file, once the first pass has written it, is marked again by the passes after.
  EXPECT_TRUE(e2e::WaitUntilMarkedAgain(dir_.File("marlowd.prom"), kWaitMs)) << Log();
  task.Signal(SIGTERM);
  EXPECT_EQ(task.Wait().exitStatus, 0);
  std::string log = StripTimes(Log());
  EXPECT_EQ(CountOf(log, kGivenUp), 1) << log;
  EXPECT_TRUE(log.ends_with("0 events will be forwarded.\nTarvell: Termination complete.\n"))
      << log;
}

// A reader that reads in bursts and pauses for less than a second, its pipe full meanwhile,
// keeps the console: only a stream that took nothing for a whole second is given up.
TEST_F(MarlowdStopTest, AReaderThatPausesForLessThanASecondKeepsTheConsole) {
  Interval(1);
  // Eighteen long trace lines at every pass of 5 ms fill a pipe of 16 KiB within a pause.
  const std::string value = "'5" + std::string(75, 'x') + "'";
  for (const char* statistic :
       {"Mail.Dead", "Mail.Delivered", "Mail.TotalRouted", "Mail.TransferFailures",
        "Mail.Transferred", "Mail.Waiting", "Mail.WaitingRecipients", "Replica.Docs.Added",
        "Replica.Docs.Deleted", "Replica.Docs.Updated", "Replica.Failed", "Replica.Successful",
        "Comm.NumOld SessionsClosed", "Mem.Allocated", "Mem.Allocated.Process",
        "Mem.Allocated.Shared", "Mem.Free", "Mem.SwapFile.Size"}) {
    std::string name = statistic;
    std::size_t dot = name.find('.');
    Monitor(name, ">", 1000);
    Set(name.substr(0, dot), name.substr(dot + 1), value);
  }
  e2e::Options options = Options({"NNOTES_TICK_MS=5"});
  options.pipeBytes = 16384;
  e2e::Process task(MARLOWD_PATH, options);
  ASSERT_TRUE(task.WaitForError("Mail.Dead - 5", kWaitMs)) << task.err();
  int fullPauses = 0;
  for (int pause = 0; pause < 6; ++pause) {
    // A second of reading all there is, then 600 ms of nothing.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
         std::chrono::steady_clock::now() < until;)
      task.Running(10);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    if (task.UnreadError() >= 12 * 1024) ++fullPauses;
  }
  std::size_t seen = task.err().size();
  task.Running(100);
  EXPECT_GT(task.err().size(), seen);   // the traces still come
  Stop(task);
  EXPECT_GE(fullPauses, 3);   // the pipe did fill while the reader paused
  EXPECT_EQ(CountOf(e2e::ReadFile(dir_.File("log.txt")), "took nothing"), 0);
}

// Standard error that takes nothing, first written by the runtime's own lines or the load's
// rather than by a trace: the store's "cannot be read", the log's refusal or a document the
// load passes over holds the task up no longer than the watchdog's second, and the passes go on.
TEST_F(MarlowdStopTest, TheRuntimesAndTheLoadsOwnLinesAreWatchedToo) {
  Interval(1);
  Monitor("Mem.Free", ">", 10);   // never traced: host statistics are off, the store lacks it
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"an unreadable store", [&] { std::ofstream(stats_) << std::string(5000, 'q'); }},
      {"a log that cannot be opened",
       [&] { std::filesystem::create_directory(dir_.File("log.txt")); }},
      {"a document the load passes over",
       [&] { Add(documents::Event(3, nextId_++, "3", "1", std::string(80, 'm'), "")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(stats_);
    testdata::CreateStatisticsStore(stats_);
    std::filesystem::remove_all(dir_.File("log.txt"));
    std::filesystem::remove(dir_.File("marlowd.prom"));
    c.make();
    e2e::Options options = Options();
    options.stalledError = true;
    e2e::Process task(MARLOWD_PATH, options);
    // The state file, once the first pass has written it, is marked again by the passes after.
    EXPECT_TRUE(e2e::WaitUntilMarkedAgain(dir_.File("marlowd.prom"), kWaitMs));
    Stop(task);
  }
}

// A writer that holds the directory database locked, in a transaction or by its WAL read marks,
// holds the load up for about a second at most, after which the configuration is unread, and a
// stop request not at all: the task ends at once.
TEST_F(MarlowdStopTest, ALockedDirectoryDatabaseHoldsTheLoadUpForASecondAndAStopNotAtAll) {
  Interval(1);
  Monitor("Mail.Dead", ">", 10);
  for (bool readMarks : {false, true}) {
    SCOPED_TRACE(readMarks ? "WAL read marks" : "exclusive transaction");
    pid_t locker = e2e::LockDatabase(names_, readMarks);
    ASSERT_GT(locker, 0);
    e2e::Options options = Options();
    options.timeoutMs = 5000;   // SQLite's own waits would take 2 s and 10 s
    e2e::Result alone = e2e::Run(MARLOWD_PATH, options);
    EXPECT_EQ(alone.exitStatus, 255) << alone.err;
    EXPECT_NE(alone.out.find("Error: unable to open NAMES.NSF."), std::string::npos) << alone.out;
    e2e::Process task(MARLOWD_PATH, options);
    ASSERT_TRUE(task.WaitForOutput("Initialization complete", kWaitMs));
    double seconds = 0;
    task.SignalAndWait(SIGTERM, &seconds);
    kill(locker, SIGKILL);
    waitpid(locker, nullptr, 0);
    EXPECT_LT(seconds, 0.5);   // tens of milliseconds; the bound leaves room for a loaded machine
  }
}

// Stop signals that keep coming while the task ends never end it by the signal.
TEST_F(MarlowdStopTest, MoreStopSignalsWhileTheTaskEndsChangeNothing) {
  Interval(1);
  Monitor("Mail.Dead", ">", 10);
  for (int round = 0; round < 50; ++round) {
    e2e::Process task(MARLOWD_PATH, Options());
    ASSERT_TRUE(task.WaitForOutput("events will be forwarded.\n", kWaitMs)) << round;
    task.Signal(SIGTERM);
    task.Signal(SIGTERM);
    while (task.Running(0)) task.Signal(SIGTERM);
    ExpectNormalEnd(task.Wait(), "round " + std::to_string(round));
    if (HasFailure()) break;
  }
}

// SIGHUP restarts the task in place: the run ends as on a stop, and the same process runs the
// program anew, reading its configuration afresh.
class MarlowdRestartTest : public MarlowdStopTest {
 protected:
  std::string State() { return e2e::ReadFile(dir_.File("marlowd.prom")); }
  // Waits until out.txt holds text.
  bool WaitForOut(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (Out().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
};

TEST_F(MarlowdRestartTest, ASighupWhileIdleRestartsInPlaceWithTheConfigurationReadAfresh) {
  Interval(1);
  AddMarker();
  Monitor("Mail.Dead", ">", 10);
  Rule("3", "1", "b");
  Set("Mail", "Dead", "12");
  e2e::NotifySocket notify;
  e2e::Process task(MARLOWD_PATH, Options({"NOTIFY_SOCKET=" + notify.path(), "MARLOW_KEEP_ALARMS=1"}));
  ASSERT_NO_FATAL_FAILURE(Sync());
  // A threshold added while the task runs is not seen by the run that has read its configuration.
  Monitor("Mail.Waiting", ">", 5);
  Set("Mail", "Waiting", "9");
  ASSERT_NO_FATAL_FAILURE(Sync());
  EXPECT_EQ(Out(), "b Mail.Dead 12\n");

  task.Signal(SIGHUP);
  ASSERT_TRUE(WaitForOut("b Mail.Waiting 9\n")) << task.err();
  ASSERT_NO_FATAL_FAILURE(Sync());
  // The same process runs on (a new one would have ended this one), and it holds the lock.
  EXPECT_TRUE(task.Running(0));
  e2e::Result second = e2e::Run(MARLOWD_PATH, Options());
  EXPECT_EQ(second.exitStatus, 255);
  EXPECT_NE(second.out.find("The task is already running"), std::string::npos) << second.out;
  EXPECT_NE(State().find("\nmarlow_up 1\n"), std::string::npos) << State();

  e2e::Result result = Stop(task);
  // Mail.Dead, still crossed, was carried over: not paged twice.
  EXPECT_EQ(Out(), "b Mail.Dead 12\nb Mail.Waiting 9\n");
  EXPECT_EQ(CountOf(result.err, "marlowd: 1 alarm(s) carried over from marlowd.prom\n"), 1) << result.err;
  EXPECT_EQ(CountOf(StripTimes(result.out), "Tarvell: Termination complete.\n"), 2) << result.out;
  EXPECT_EQ(CountOf(result.err, "marlowd: restarting\n"), 1) << result.err;
  EXPECT_NE(State().find("\nmarlow_up 0\n"), std::string::npos) << State();
  const std::vector<std::string> expected = {
      "STATUS=Initializing", "STATUS=Waiting to Monitor", "READY=1", "RELOADING=1",
      "STATUS=Terminating", "STATUS=Initializing", "STATUS=Waiting to Monitor", "READY=1",
      "STATUS=Terminating", "STOPPING=1"};
  EXPECT_EQ(notify.Receive(kWaitMs), expected);
}

// A SIGHUP while a command runs lets it end, and the pass; then the task restarts, and with
// its alarms kept the crossing that ran the command is not paged again.
TEST_F(MarlowdRestartTest, ASighupWhileACommandRunsRestartsAfterTheCommand) {
  SlowCrossing("1");
  e2e::Process task(MARLOWD_PATH, Options({"MARLOW_KEEP_ALARMS=1"}));
  ASSERT_EQ(e2e::WaitForLines(dir_.File("out.txt"), 1, kWaitMs), "start\n");
  task.Signal(SIGHUP);
  // A new threshold, which the new run crosses at once; Mail.Dead stays crossed.
  Monitor("Mail.Waiting", ">", 5);
  Set("Mail", "Waiting", "9");
  ASSERT_EQ(e2e::WaitForLines(dir_.File("out.txt"), 4, kWaitMs), "start\nend\nstart\nend\n");
  // Two more passes of the new run: nothing more is run.
  ASSERT_TRUE(task.WaitForError("Mail.Waiting - 9>5?\n", kWaitMs, 3)) << task.err();
  EXPECT_EQ(Out(), "start\nend\nstart\nend\n");
  EXPECT_TRUE(task.Running(0));
  e2e::Result result = Stop(task);
  // The first run ended once its command had: the restart came after "end".
  std::string log = StripTimes(result.out);
  EXPECT_EQ(CountOf(log, "Tarvell: Termination complete.\n"), 2) << log;
  EXPECT_NE(result.err.find("Mail.Waiting - 9>5?\n"), std::string::npos) << result.err;
}

// SIGTERM or SIGINT during a restart stops the task: before the run has ended it just stops;
// later, the new run ends as soon as it has started. Either way it ends with 0, and its state
// file says that it stopped.
TEST_F(MarlowdRestartTest, AStopSignalDuringARestartStopsTheTask) {
  SlowCrossing("1");
  {
    e2e::Process task(MARLOWD_PATH, Options());
    ASSERT_EQ(e2e::WaitForLines(dir_.File("out.txt"), 1, kWaitMs), "start\n");
    task.Signal(SIGHUP);
    task.Signal(SIGTERM);
    e2e::Result result = task.Wait();
    ExpectNormalEnd(result, "during the command");
    EXPECT_EQ(CountOf(result.err, "restarting"), 0) << result.err;
    EXPECT_EQ(Out(), "start\nend\n");
    EXPECT_NE(State().find("\nmarlow_up 0\n"), std::string::npos) << State();
  }
  Set("Mail", "Dead", "5");
  for (int delayMs : {0, 1, 3, 10, 30}) {
    e2e::NotifySocket notify;
    e2e::Process task(MARLOWD_PATH, Options({"NOTIFY_SOCKET=" + notify.path()}));
    ASSERT_TRUE(task.WaitForError("Mail.Dead - 5>10?\n", kWaitMs)) << task.err();
    task.Signal(SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    task.Signal(SIGINT);
    e2e::Result result = task.Wait();
    ExpectNormalEnd(result, "after " + std::to_string(delayMs) + " ms");
    EXPECT_NE(State().find("\nmarlow_up 0\n"), std::string::npos) << delayMs << "\n" << State();
    std::vector<std::string> datagrams = notify.Receive(kWaitMs);
    ASSERT_FALSE(datagrams.empty()) << delayMs;
    EXPECT_EQ(datagrams.back(), "STOPPING=1") << delayMs;
  }
}

// Standard error stops taking anything while a SIGHUP's run ends: the restart says so before it
// blocks the stop signals, so that a SIGTERM still frees the console and stops the task at
// once, and its state file then says that it is down.
TEST_F(MarlowdRestartTest, ARestartWhoseConsoleStallsStillStops) {
  Interval(1);
  Monitor("Mail.Dead", ">", 10);
  // The crossing's command, which the SIGHUP lets finish, fills the task's standard error.
  std::string out = dir_.File("out.txt");
  std::ofstream(dir_.File("fill.sh"))
      << "echo start >> " << out << "\nsleep 1\nfor size in 4096 1; do\n"
      << "  dd if=/dev/zero of=/proc/self/fd/3 bs=$size oflag=nonblock conv=notrunc 3>&2 "
         "2>/dev/null\ndone\necho end >> " << out << "\n";
  Add(documents::Event(3, nextId_++, "3", "1", "sh", dir_.File("fill.sh")));
  Set("Mail", "Dead", "12");
  e2e::Options options = Options();
  options.timeoutMs = 10000;
  e2e::Process task(MARLOWD_PATH, options);
  ASSERT_EQ(e2e::WaitForLines(out, 1, kWaitMs), "start\n");
  task.StopReadingError();
  task.Signal(SIGHUP);
  ASSERT_TRUE(e2e::WaitUntilBlockedInPipeWrite(task.pid(), kWaitMs));
  double seconds = 0;
  ExpectNormalEnd(task.SignalAndWait(SIGTERM, &seconds), "a restart whose console takes nothing");
  EXPECT_LT(seconds, 2);
  EXPECT_NE(State().find("\nmarlow_up 0\n"), std::string::npos) << State();
}

// A reload whose new run fails before the task's main routine (a drive gone) leaves the state
// file saying that the task is down, also when the data directory is named relative to the
// task's working directory.
TEST_F(MarlowdRestartTest, AReloadThatFailsBeforeTheTaskSaysDownWithARelativeDataDirectory) {
  Interval(1);
  Monitor("Mail.Dead", ">", 10);
  Set("Mail", "Dead", "5");
  const std::string drive = dir_.File("drive");
  std::filesystem::create_directory(drive);
  const std::filesystem::path data(dir_.path());
  e2e::Options options = Options({"NNOTES_DATA=" + data.filename().string(), "NNOTES_DISKS=D=" + drive});
  options.wrapper = {"/usr/bin/env", "-C", data.parent_path().string()};
  e2e::Process task(MARLOWD_PATH, options);
  ASSERT_TRUE(task.WaitForError("Mail.Dead - 5>10?\n", kWaitMs)) << task.err();
  ASSERT_NE(State().find("\nmarlow_up 1\n"), std::string::npos) << State();
  std::filesystem::remove(drive);
  task.Signal(SIGHUP);
  e2e::Result result = task.Wait();
  EXPECT_EQ(result.exitStatus, 255) << result.err;
  EXPECT_NE(State().find("\nmarlow_up 0\n"), std::string::npos) << State();
}

// A configuration that cannot be read after a restart ends the task as a failed start does.
TEST_F(MarlowdRestartTest, AConfigurationThatCannotBeReadAfterARestartEndsTheTask) {
  Interval(1);
  Monitor("Mail.Dead", ">", 10);
  Set("Mail", "Dead", "5");
  e2e::NotifySocket notify;
  e2e::Process task(MARLOWD_PATH, Options({"NOTIFY_SOCKET=" + notify.path()}));
  ASSERT_TRUE(task.WaitForError("Mail.Dead - 5>10?\n", kWaitMs)) << task.err();
  std::filesystem::rename(names_, dir_.File("NAMES.NSF.away"));
  task.Signal(SIGHUP);
  e2e::Result result = task.Wait();
  EXPECT_EQ(result.exitStatus, 255) << result.err;
  EXPECT_NE(StripTimes(result.out).find("Error: unable to open NAMES.NSF.\n"), std::string::npos)
      << result.out;
  EXPECT_NE(State().find("\nmarlow_up 0\n"), std::string::npos) << State();
  const std::vector<std::string> expected = {
      "STATUS=Initializing", "STATUS=Waiting to Monitor", "READY=1", "RELOADING=1",
      "STATUS=Terminating", "STATUS=Initializing", "STATUS=Waiting to Monitor", "STOPPING=1"};
  EXPECT_EQ(notify.Receive(kWaitMs), expected);
}

// The lock file holds the task's process id, and marlowctl reload asks that task to read its
// configuration afresh and comes back once the new run has made its first pass, or says why not.
TEST_F(MarlowdRestartTest, MarlowctlReloadWaitsForTheNewRunsFirstPass) {
  Interval(1);
  Monitor("Mail.Dead", ">", 10);
  Set("Mail", "Dead", "5");
  Set("Mail", "Waiting", "9");
  e2e::Process task(MARLOWD_PATH, Options());
  ASSERT_TRUE(task.WaitForError("Mail.Dead - 5>10?\n", kWaitMs)) << task.err();
  std::string lock = e2e::ReadFile(dir_.File("marlowd.lock"));
  EXPECT_EQ(std::to_string(task.pid()) + "\n", lock.substr(0, lock.find('\n') + 1)) << lock;

  Monitor("Mail.Waiting", ">", 5);
  e2e::Options reload = Options();
  reload.arguments = {"reload"};
  e2e::Result result = e2e::Run(MARLOWCTL_PATH, reload);
  EXPECT_EQ(0, result.exitStatus) << result.err;
  EXPECT_EQ("marlowd (process " + std::to_string(task.pid()) +
                ") has read its configuration afresh and made its first pass\n",
            result.out);
  // Its first pass is over: the state file has the new threshold's reading already.
  EXPECT_NE(State().find("marlow_statistic_value{statistic=\"Mail.Waiting\""), std::string::npos)
      << State();
  EXPECT_TRUE(task.Running(0));

  // A process id in the record that is not the lock's holder, though it has the lock file open
  // (a reader, a number given again), is never signalled.
  std::string record = e2e::ReadFile(dir_.File("marlowd.lock"));
  int lockFile = open(dir_.File("marlowd.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lockFile, 0);
  e2e::Options reader;
  reader.arguments = {"600"};
  reader.input = lockFile;
  e2e::Process other("/bin/sleep", reader);
  close(lockFile);
  std::ofstream(dir_.File("marlowd.lock")) << other.pid() << "\n1 ready\n";
  result = e2e::Run(MARLOWCTL_PATH, reload);
  EXPECT_EQ(1, result.exitStatus);
  EXPECT_EQ("marlowctl reload: marlowd: The task is not running\n", result.err);
  EXPECT_TRUE(other.Running(200));
  std::ofstream(dir_.File("marlowd.lock")) << record;

  // A configuration the new run cannot read ends it, and reload says so.
  std::filesystem::rename(names_, dir_.File("NAMES.NSF.away"));
  result = e2e::Run(MARLOWCTL_PATH, reload);
  EXPECT_EQ(1, result.exitStatus);
  EXPECT_EQ("marlowctl reload: marlowd (process " + std::to_string(task.pid()) +
                "): The task ended before its new run made a pass (log.txt says more)\n",
            result.err);
  EXPECT_EQ(task.Wait().exitStatus, 255);
  // A task that has ended leaves no process id behind for a reload by hand to hit.
  EXPECT_EQ("", e2e::ReadFile(dir_.File("marlowd.lock")));
  result = e2e::Run(MARLOWCTL_PATH, reload);
  EXPECT_EQ(1, result.exitStatus);
  EXPECT_EQ("marlowctl reload: marlowd: The task is not running\n", result.err);
}

// The state file and marlowctl status, against the real task.
class StateFileTest : public MarlowdTest {
 protected:
  std::string State() { return e2e::ReadFile(dir_.File("marlowd.prom")); }
  // Waits until the state file holds text; answers the file as it then stood.
  std::string WaitForState(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    std::string state = State();
    while (state.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      state = State();
    }
    EXPECT_NE(state.find(text), std::string::npos) << "waited for " << text << " in\n" << state;
    return state;
  }
  // Runs marlowctl with these arguments on the test's data directory.
  e2e::Result Ctl(std::vector<std::string> arguments) {
    e2e::Options options = Options();
    options.arguments = std::move(arguments);
    return e2e::Run(MARLOWCTL_PATH, options);
  }
  // Runs a shell command line; answers its result.
  e2e::Result Shell(const std::string& line) {
    e2e::Options options;
    options.arguments = {"-c", line};
    return e2e::Run("/bin/sh", options);
  }
};

TEST_F(StateFileTest, ACrossingAndItsReturnAsTheFileAndStatusTellThem) {
  Interval(1);
  Monitor("Mail.Dead", ">", 10);
  Rule("3", "1", "b");
  Rule("3", "5", "g");
  Set("Mail", "Dead", "5");
  const std::string alarm = "marlow_alarm{statistic=\"Mail.Dead\",operator=\">\"} ";
  e2e::Process task(MARLOWD_PATH, Options({"NNOTES_TICK_MS=200"}));
  WaitForState(alarm + "0\n");
  e2e::Result status = Ctl({"status"});
  EXPECT_EQ(status.exitStatus, 0) << status.out;
  EXPECT_TRUE(status.out.starts_with("OK: 1 threshold, none crossed; last pass ")) << status.out;

  Set("Mail", "Dead", "15");
  std::string raised = WaitForState(alarm + "1\n");
  EXPECT_NE(raised.find("\nmarlow_statistic_value{statistic=\"Mail.Dead\"} 15\n"), std::string::npos);
  EXPECT_NE(raised.find("\nmarlow_threshold{statistic=\"Mail.Dead\",operator=\">\"} 10\n"),
            std::string::npos);
  EXPECT_NE(raised.find("\nmarlow_commands_total{state=\"abnormal\"} 1\n"), std::string::npos);
  EXPECT_NE(raised.find("\nmarlow_alarm_changed_timestamp_seconds{statistic=\"Mail.Dead\",operator=\">\"} 1"),
            std::string::npos);
  EXPECT_EQ(Out(), "b Mail.Dead 15\n");
  status = Ctl({"status"});
  EXPECT_EQ(status.exitStatus, 2) << status.out;
  EXPECT_TRUE(std::regex_search(
      status.out, std::regex("^CRITICAL: 1 of 1 crossed: Mail.Dead > 10 \\(15\\) since [0-9]{2}:[0-9]{2}:[0-9]{2} "
                             "\\| 'Mail.Dead'=15;;10\n"
                             "STATISTIC +OPERATOR +THRESHOLD +VALUE +STATE +SINCE\n"
                             "Mail.Dead +> +10 +15 +raised +[0-9:]{8}\n$")))
      << status.out;
  // The JSON object parses, and tells the same.
  e2e::Result json = Ctl({"status", "--json"});
  EXPECT_EQ(json.exitStatus, 2);
  std::ofstream(dir_.File("status.json")) << json.out;
  e2e::Result parsed = Shell("jq -e '.status == \"CRITICAL\" and .exit == 2 and .up == 1 and "
                             ".thresholds[0].value == 15 and .thresholds[0].raised and .thresholds[0].crossed and "
                             ".thresholds[0].state == \"raised\" and .problem == null' " + dir_.File("status.json"));
  EXPECT_EQ(parsed.exitStatus, 0) << json.out << parsed.err;
  // What node_exporter's textfile collector reads is clean for Prometheus.
  e2e::Result check = Shell("promtool check metrics < " + dir_.File("marlowd.prom"));
  EXPECT_EQ(check.exitStatus, 0) << check.out << check.err << State();

  Set("Mail", "Dead", "10");
  std::string normal = WaitForState(alarm + "0\n");
  EXPECT_NE(normal.find("\nmarlow_commands_total{state=\"normal\"} 1\n"), std::string::npos);
  EXPECT_EQ(Ctl({"status"}).exitStatus, 0);

  Stop(task);
  EXPECT_NE(State().find("\nmarlow_up 0\n"), std::string::npos) << State();
  status = Ctl({"status"});
  EXPECT_EQ(status.exitStatus, 3);
  EXPECT_TRUE(status.out.starts_with("UNKNOWN: marlowd has stopped; last pass ")) << status.out;
  check = Shell("promtool check metrics < " + dir_.File("marlowd.prom"));
  EXPECT_EQ(check.exitStatus, 0) << check.out << check.err;
}

TEST_F(StateFileTest, IdlePassesMarkTheFileAndAKilledTaskIsUnknownAfterThreeIntervals) {
  Interval(1);
  Monitor("Mail.Dead", ">", 10);
  Set("Mail", "Dead", "5");
  e2e::Process task(MARLOWD_PATH, Options({"NNOTES_TICK_MS=100"}));
  WaitForState("\nmarlow_pass_duration_seconds ");
  // Idle passes change nothing in the file: the same file, each pass marking its time. (The
  // first passes may still change it: the first one's length differs from the next.)
  auto nanoseconds = [](const struct stat& info) {
    return info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec;
  };
  bool marked = false;
  for (int round = 0; round < 20 && !marked; ++round) {
    struct stat before, after;
    ASSERT_EQ(stat(dir_.File("marlowd.prom").c_str(), &before), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    ASSERT_EQ(stat(dir_.File("marlowd.prom").c_str(), &after), 0);
    marked = after.st_ino == before.st_ino && nanoseconds(after) > nanoseconds(before);
  }
  EXPECT_TRUE(marked);
  EXPECT_EQ(Ctl({"status"}).exitStatus, 0);
  task.Signal(SIGKILL);
  task.Wait();
  EXPECT_NE(State().find("\nmarlow_up 1\n"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  e2e::Result status = Ctl({"status"});
  EXPECT_EQ(status.exitStatus, 3) << status.out;
  EXPECT_TRUE(std::regex_search(status.out, std::regex("^UNKNOWN: last pass [0-9]+ s ago, more than three "
                                                       "intervals of 0.1 s; marlowd hangs or has died \\| "
                                                       "'Mail.Dead'=5;;10\n")))
      << status.out;
}

// Hundreds of changes, each replacing the file, while a reader reads it in a loop: every read is
// a whole file. The file is readable by all under a strict umask, a link in its place is
// replaced and not followed, and nothing is left beside it.
TEST_F(StateFileTest, AReaderNeverSeesAPartialFile) {
  Interval(1);
  Monitor("Mail.Dead", ">", 1000);
  Monitor("Mem.Free", "<", 10);
  Set("Mail", "Dead", "0");
  Set("Mem", "Free", "500");
  std::ofstream(dir_.File("victim")) << "keep\n";
  ASSERT_EQ(symlink(dir_.File("victim").c_str(), dir_.File("marlowd.prom").c_str()), 0);
  mode_t saved = umask(077);
  e2e::Process task(MARLOWD_PATH, Options({"NNOTES_TICK_MS=1"}));
  umask(saved);

  static const std::regex kValue("\nmarlow_statistic_value\\{statistic=\"Mail.Dead\"\\} ([0-9]+)\n");
  int reads = 0;
  std::size_t lines = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  // Each round changes the statistic, so that the file is replaced, and reads until it tells.
  for (int value = 1; value <= 150 && std::chrono::steady_clock::now() < deadline; ++value) {
    Set("Mail", "Dead", std::to_string(value));
    for (long seen = -1; seen != value && std::chrono::steady_clock::now() < deadline;) {
      std::string state = State();
      if (state == "keep\n") continue;   // the link, before the first pass
      ++reads;
      ASSERT_TRUE(state.starts_with("# HELP marlow_up ") &&
                  state.ends_with("\nmarlow_store_readable 1\n"))
          << "read " << reads << ":\n" << state;
      // Once a pass is in it, every file has the same lines: only figures change.
      if (state.find("\nmarlow_pass_duration_seconds ") == std::string::npos) continue;
      if (lines == 0) lines = static_cast<std::size_t>(CountOf(state, "\n"));
      ASSERT_EQ(static_cast<std::size_t>(CountOf(state, "\n")), lines) << "read " << reads << ":\n" << state;
      std::smatch match;
      seen = std::regex_search(state, match, kValue) ? std::stol(match[1]) : -1;
    }
  }
  EXPECT_NE(State().find("Mail.Dead\"} 150\n"), std::string::npos) << State();
  Stop(task);

  EXPECT_EQ(e2e::ReadFile(dir_.File("victim")), "keep\n");
  struct stat info;
  ASSERT_EQ(lstat(dir_.File("marlowd.prom").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  const std::vector<std::string> expected = {"NAMES.NSF", "log.txt", "marlowd.lock", "marlowd.prom",
                                             "stats.db", "victim"};
  EXPECT_EQ(names, expected);
}

// Thresholds with no rule at all: the file and status say that they are crossed, though no
// command ran and the task's alarm stays clear.
TEST_F(StateFileTest, AThresholdWithoutRulesIsCrossedInTheFileAndCritical) {
  Interval(1);
  Monitor("Mail.Dead", ">", 10);
  Set("Mail", "Dead", "15");
  e2e::Process task(MARLOWD_PATH, Options({"NNOTES_TICK_MS=50"}));
  std::string state = WaitForState("\nmarlow_crossed{statistic=\"Mail.Dead\",operator=\">\"} 1\n");
  EXPECT_NE(state.find("\nmarlow_alarm{statistic=\"Mail.Dead\",operator=\">\"} 0\n"),
            std::string::npos) << state;
  e2e::Result status = Ctl({"status"});
  EXPECT_EQ(status.exitStatus, 2) << status.out;
  EXPECT_TRUE(std::regex_search(status.out, std::regex("^CRITICAL: 1 of 1 crossed: Mail.Dead > 10 \\(15\\) since "
                                                       "[^\n]*\n(.*\n)?Mail.Dead +> +10 +15 +crossed ")))
      << status.out;
  e2e::Result check = Shell("promtool check metrics < " + dir_.File("marlowd.prom"));
  EXPECT_EQ(check.exitStatus, 0) << check.out << check.err << State();
  Stop(task);
}

// A crossed threshold that the task can no longer read is never OK: the file keeps it crossed
// and says why it is not read, and status is UNKNOWN, naming it.
TEST_F(StateFileTest, ACrossedThresholdNoLongerReadIsUnknownNamingIt) {
  const struct {
    const char* what;
    const char* reason;
  } cases[] = {
      {"store overwritten with garbage", "store unreadable"},
      {"row deleted", "no such statistic"},
      {"value beyond what can be written out", "value passed over"},
  };
  Interval(1);
  Monitor("Mail.Dead", ">", 10);
  Rule("3", "1", "b");
  for (const auto& c : cases) {
    testdata::CreateStatisticsStore(dir_.File("fresh.db"));
    std::filesystem::rename(dir_.File("fresh.db"), dir_.File("stats.db"));
    std::filesystem::remove(dir_.File("marlowd.prom"));
    Set("Mail", "Dead", "15");
    e2e::Process task(MARLOWD_PATH, Options({"NNOTES_TICK_MS=50"}));
    WaitForState("\nmarlow_alarm{statistic=\"Mail.Dead\",operator=\">\"} 1\n");
    if (c.reason == std::string("store unreadable")) {
      std::ofstream(dir_.File("stats.db"), std::ios::trunc) << std::string(4096, 'x');
    } else if (c.reason == std::string("no such statistic")) {
      testdata::RunSql(dir_.File("stats.db"), "DELETE FROM statistic");
    } else {
      Set("Mail", "Dead", "1e100");
    }
    std::string state = WaitForState("\nmarlow_statistic_unread{statistic=\"Mail.Dead\",reason=\"" +
                                     std::string(c.reason) + "\"} 1\n");
    EXPECT_NE(state.find("\nmarlow_crossed{statistic=\"Mail.Dead\",operator=\">\"} 1\n"),
              std::string::npos) << c.what << "\n" << state;
    EXPECT_NE(state.find("\nmarlow_statistic_read_timestamp_seconds{statistic=\"Mail.Dead\"} 1"),
              std::string::npos) << c.what << "\n" << state;
    e2e::Result status = Ctl({"status"});
    EXPECT_EQ(status.exitStatus, 3) << c.what << "\n" << status.out;
    EXPECT_TRUE(status.out.starts_with("UNKNOWN: 1 of 1 not read in the last pass: Mail.Dead > 10 (" +
                                       std::string(c.reason) + "); last pass "))
        << c.what << "\n" << status.out;
    Stop(task);
  }
}

// A negative interval: the task runs and never passes, says so at the start, and status says so.
TEST_F(StateFileTest, ANegativeIntervalIsSaidAtTheStartAndStatusIsUnknown) {
  Interval(-5);
  Monitor("Mail.Dead", ">", 10);
  e2e::Process task(MARLOWD_PATH, Options());
  ASSERT_TRUE(task.WaitForError("marlowd: the monitoring interval is -5: no pass is ever made\n", kWaitMs))
      << task.err();
  WaitForState("\nmarlow_interval_seconds -0.1\n");
  e2e::Result status = Ctl({"status"});
  EXPECT_EQ(status.exitStatus, 3);
  // The threshold is listed all the same, never read.
  EXPECT_TRUE(std::regex_match(status.out, std::regex("UNKNOWN: the task never passes: its interval is -0.1 s \\| 'Mail.Dead'=U;;10\n"
                                                      "STATISTIC .*\nMail.Dead +> +10 +- +unread: not yet read +[0-9:]+\n")))
      << status.out;
  Stop(task);
}

// MARLOW_KEEP_ALARMS=1: a task that starts where the last one stopped pages nothing twice and
// loses no return. Each run is stopped and started anew, as a restart does.
class KeepAlarmsTest : public StateFileTest {
 protected:
  e2e::Options Keeping(std::vector<std::string> extra = {}) {
    extra.push_back("MARLOW_KEEP_ALARMS=1");
    return Options(extra);
  }
  // One run: started, its passes synced, stopped; answers what it wrote on standard error.
  std::string RunOnce(const e2e::Options& options) {
    e2e::Process task(MARLOWD_PATH, options);
    Sync();
    return Stop(task).err;
  }
  // Mail.Dead > 10, crossed at 12, with its abnormal rule and, when asked, its normal one; the
  // marker, and a pass every unit.
  void CrossedMailDead(bool withNormalRule) {
    Interval(1);
    AddMarker();
    Monitor("Mail.Dead", ">", 10);
    Rule("3", "1", "b");
    if (withNormalRule) Rule("3", "5", "g");
    Set("Mail", "Dead", "12");
  }
  // The since-time the state file gives the threshold statistic with operator op.
  std::string Since(const std::string& statistic, const std::string& op) {
    std::smatch match;
    std::string state = State();
    std::regex since("\nmarlow_alarm_changed_timestamp_seconds\\{statistic=\"" + statistic +
                     "\",operator=\"" + op + "\"\\} ([0-9.]+)\n");
    return std::regex_search(state, match, since) ? match[1].str() : "none";
  }
};

TEST_F(KeepAlarmsTest, ARestartNeitherPagesTwiceNorLosesAReturn) {
  Interval(1);
  AddMarker();
  Monitor("Mail.Dead", ">", 10);
  Monitor("Mail.Waiting", ">", 5);
  Rule("3", "1", "b");
  Rule("3", "5", "g");
  Set("Mail", "Dead", "12");
  Set("Mail", "Waiting", "9");
  std::string err = RunOnce(Keeping());
  EXPECT_EQ(Out(), "b Mail.Dead 12\nb Mail.Waiting 9\n");
  // The first start has no file to carry over: it says why.
  EXPECT_NE(err.find("marlowd: no alarms carried over: "), std::string::npos) << err;
  std::string since = Since("Mail.Dead", ">");

  // Still crossed: nothing is sent again, and the alarm keeps its time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  err = RunOnce(Keeping());
  EXPECT_EQ(CountOf(err, "marlowd: 2 alarm(s) carried over from marlowd.prom\n"), 1) << err;
  EXPECT_EQ(Out(), "b Mail.Dead 12\nb Mail.Waiting 9\n");
  EXPECT_EQ(Since("Mail.Dead", ">"), since);
  EXPECT_NE(State().find("\nmarlow_alarm{statistic=\"Mail.Dead\",operator=\">\"} 1\n"),
            std::string::npos) << State();

  // Back while stopped: the return is sent once, at the first pass.
  Set("Mail", "Dead", "5");
  RunOnce(Keeping());
  EXPECT_EQ(Out(), "b Mail.Dead 12\nb Mail.Waiting 9\ng Mail.Dead 5\n");

  // A changed threshold is a new one: it starts clear, so its crossing is sent.
  Add("UPDATE item SET value = 6 WHERE name = 'Threshold' AND value = 5");
  err = RunOnce(Keeping());
  EXPECT_EQ(CountOf(err, "marlowd: 0 alarm(s) carried over from marlowd.prom\n"), 1) << err;
  EXPECT_EQ(Out(), "b Mail.Dead 12\nb Mail.Waiting 9\ng Mail.Dead 5\nb Mail.Waiting 9\n");

  // Killed outright, the task's last file is used as well.
  {
    e2e::Process task(MARLOWD_PATH, Keeping());
    Sync();
    // Killed once the pass that saw the marker back has written the file.
    WaitForState("\nmarlow_alarm{statistic=\"Server.Users\",operator=\">\"} 0\n");
    task.Signal(SIGKILL);
    task.Wait();
  }
  err = RunOnce(Keeping());
  EXPECT_EQ(CountOf(err, "marlowd: 1 alarm(s) carried over from marlowd.prom\n"), 1) << err;
  EXPECT_EQ(CountOf(Out(), "\n"), 4) << Out();
}

// A state file that cannot be trusted is not used: every alarm starts clear, and one line says
// why. Without the setting a sound file is not read at all, as before.
TEST_F(KeepAlarmsTest, AStateFileThatCannotBeTrustedIsIgnoredWithItsReason) {
  Interval(1);
  AddMarker();
  Monitor("Mail.Dead", ">", 10);
  Rule("3", "1", "b");
  Set("Mail", "Dead", "12");
  const std::string file = dir_.File("marlowd.prom");
  const struct {
    const char* what;
    std::function<void()> spoil;
    bool keeping;         // MARLOW_KEEP_ALARMS=1 asks for the file, which is refused
  } cases[] = {
      {"damaged", [&] { std::ofstream(file, std::ios::app) << "marlow_alarm{statistic=\n"; }, true},
      {"another user's", [&] { ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0); }, true},
      {"not asked for", [] {}, false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir_.File("out.txt"));
    RunOnce(Keeping());
    ASSERT_EQ(Out(), "b Mail.Dead 12\n") << c.what;
    std::filesystem::remove(dir_.File("out.txt"));
    c.spoil();
    std::string err = RunOnce(c.keeping ? Keeping() : Options());
    EXPECT_EQ(Out(), "b Mail.Dead 12\n") << c.what;
    if (!c.keeping) {
      EXPECT_EQ(CountOf(err, "carried over"), 0) << c.what << "\n" << err;
    } else {
      EXPECT_EQ(CountOf(err, "marlowd: no alarms carried over: "), 1) << c.what << "\n" << err;
    }
    std::filesystem::remove(file);
  }
}

// A threshold raised whose statistic came back with no normal rule to run stays raised (held)
// across a restart: crossing again later pages nothing, since the alarm never cleared.
TEST_F(KeepAlarmsTest, AHeldAlarmIsCarriedOver) {
  CrossedMailDead(false);
  {
    e2e::Process task(MARLOWD_PATH, Keeping());
    Sync();
    Set("Mail", "Dead", "5");
    Sync();
    Stop(task);
  }
  const std::string held = "marlow_crossed{statistic=\"Mail.Dead\",operator=\">\"} 0\n";
  const std::string raised = "marlow_alarm{statistic=\"Mail.Dead\",operator=\">\"} 1\n";
  ASSERT_NE(State().find(held), std::string::npos) << State();
  ASSERT_NE(State().find(raised), std::string::npos) << State();

  e2e::Process task(MARLOWD_PATH, Keeping());
  Sync();
  EXPECT_NE(State().find(raised), std::string::npos) << State();
  Set("Mail", "Dead", "12");
  Sync();
  e2e::Result result = Stop(task);
  EXPECT_EQ(CountOf(result.err, "marlowd: 1 alarm(s) carried over from marlowd.prom\n"), 1) << result.err;
  EXPECT_EQ(Out(), "b Mail.Dead 12\n");
}

// A run that ends before its first pass, for whatever reason, leaves a file that says the task
// is down and from which the next run carries every alarm: no interval at all, a configuration
// that cannot be read at a reload, a drive gone at a reload (the new run fails before its main
// routine). Mail.Dead stays crossed through all of them and is paged once; its return, made
// while the task is down, is sent once.
TEST_F(KeepAlarmsTest, ARunThatEndsBeforeItsFirstPassLosesNoAlarm) {
  CrossedMailDead(true);
  RunOnce(Keeping());
  ASSERT_EQ(Out(), "b Mail.Dead 12\n");
  const std::string since = Since("Mail.Dead", ">");
  const std::string drive = dir_.File("drive");
  // Starts the task, waits for a pass that read Mail.Dead, takes away what the next run needs
  // and reloads it: the restarted run fails.
  auto reloadWithout = [&](const std::function<void()>& takeAway, const std::vector<std::string>& extra) {
    e2e::Process task(MARLOWD_PATH, Keeping(extra));
    EXPECT_TRUE(task.WaitForError("Mail.Dead - 12>10?\n", kWaitMs)) << task.err();
    takeAway();
    task.Signal(SIGHUP);
    e2e::Result result = task.Wait();
    EXPECT_EQ(result.exitStatus, 255) << result.out << result.err;
    EXPECT_EQ(CountOf(result.err, "restarting"), 1) << result.err;
  };
  const struct {
    const char* what;
    std::function<void()> interrupt;
    std::function<void()> mend;
  } cases[] = {
      {"no interval",
       [&] {
         Add("UPDATE item SET value = 0 WHERE name = 'Interval'");
         EXPECT_EQ(e2e::Run(MARLOWD_PATH, Keeping()).exitStatus, 0);
       },
       [&] { Add("UPDATE item SET value = 1 WHERE name = 'Interval'"); }},
      {"a configuration that cannot be read at a reload",
       [&] { reloadWithout([&] { std::filesystem::rename(names_, names_ + ".away"); }, {}); },
       [&] { std::filesystem::rename(names_ + ".away", names_); }},
      {"a drive gone at a reload",
       [&] {
         std::filesystem::create_directory(drive);
         reloadWithout([&] { std::filesystem::remove(drive); }, {"NNOTES_DISKS=D=" + drive});
       },
       [] {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.interrupt();
    EXPECT_NE(State().find("\nmarlow_up 0\n"), std::string::npos) << State();
    EXPECT_NE(State().find("\nmarlow_alarm{statistic=\"Mail.Dead\",operator=\">\"} 1\n"),
              std::string::npos) << State();
    c.mend();
    std::string err = RunOnce(Keeping());
    EXPECT_EQ(CountOf(err, "marlowd: 1 alarm(s) carried over from marlowd.prom\n"), 1) << err;
    EXPECT_EQ(Since("Mail.Dead", ">"), since);
  }
  Set("Mail", "Dead", "5");
  Add("UPDATE item SET value = 0 WHERE name = 'Interval'");
  e2e::Run(MARLOWD_PATH, Keeping());
  Add("UPDATE item SET value = 1 WHERE name = 'Interval'");
  RunOnce(Keeping());
  RunOnce(Keeping());
  EXPECT_EQ(Out(), "b Mail.Dead 12\ng Mail.Dead 5\n");
}

// A threshold that a run cannot read keeps what the last run last read of it: Replica.Failed
// read 9 > 5 (no rule raises it), then the store broke and the task restarted. It stays crossed
// at 9 since the same time, read when it was, and says why it is not read.
TEST_F(KeepAlarmsTest, AThresholdUnreadAtTheStartKeepsItsLastKnownState) {
  Interval(1);
  AddMarker();
  Monitor("Replica.Failed", ">", 5);
  Set("Replica", "Failed", "9");
  RunOnce(Keeping());
  const std::string labels = "{statistic=\"Replica.Failed\",operator=\">\"} ";
  ASSERT_NE(State().find("\nmarlow_crossed" + labels + "1\n"), std::string::npos) << State();
  const std::string since = Since("Replica.Failed", ">");
  struct stat info;
  ASSERT_EQ(stat(dir_.File("marlowd.prom").c_str(), &info), 0);
  const long long readAt = info.st_mtim.tv_sec;

  std::ofstream(stats_, std::ios::trunc) << std::string(4096, 'x');
  e2e::Process task(MARLOWD_PATH, Keeping());
  std::string state = WaitForState(
      "\nmarlow_statistic_unread{statistic=\"Replica.Failed\",reason=\"store unreadable\"} 1\n");
  EXPECT_NE(state.find("\nmarlow_crossed" + labels + "1\n"), std::string::npos) << state;
  EXPECT_NE(state.find("\nmarlow_statistic_value{statistic=\"Replica.Failed\"} 9\n"), std::string::npos)
      << state;
  EXPECT_EQ(Since("Replica.Failed", ">"), since);
  std::smatch match;
  ASSERT_TRUE(std::regex_search(
      state, match, std::regex("\nmarlow_statistic_read_timestamp_seconds\\{statistic=\"Replica.Failed\"\\} ([0-9]+)")))
      << state;
  EXPECT_EQ(std::stoll(match[1]), readAt);
  e2e::Result status = Ctl({"status"});
  EXPECT_EQ(status.exitStatus, 3) << status.out;
  EXPECT_NE(status.out.find("Replica.Failed > 5 (store unreadable)"),
            std::string::npos) << status.out;
  Stop(task);
}

// Polled all through several reloads, one of them two SIGHUPs at once, while Mail.Dead stays
// crossed: the file never says the task is down and never lacks the threshold or its alarm,
// nothing is paged twice, and the alarm keeps its time.
TEST_F(KeepAlarmsTest, ThroughReloadsTheFileNeverSaysDownNorLosesAThreshold) {
  CrossedMailDead(true);
  e2e::Process task(MARLOWD_PATH, Keeping());
  Sync();
  const std::string since = Since("Mail.Dead", ">");
  const std::vector<std::string> lines = {
      "\nmarlow_up 1\n", "\nmarlow_crossed{statistic=\"Mail.Dead\",operator=\">\"} 1\n",
      "\nmarlow_alarm{statistic=\"Mail.Dead\",operator=\">\"} 1\n",
      "\nmarlow_statistic_value{statistic=\"Mail.Dead\"} 12\n"};
  std::atomic<bool> polling{true};
  std::atomic<int> reads{0};
  std::string wrong;
  std::thread poller([&] {
    while (polling) {
      std::string state = State();
      for (const std::string& line : lines) {
        if (state.find(line) == std::string::npos && wrong.empty()) wrong = state;
      }
      ++reads;
    }
  });
  for (int reload = 0; reload < 4; ++reload) {
    task.Signal(SIGHUP);
    if (reload == 2) task.Signal(SIGHUP);
    ASSERT_TRUE(task.WaitForError("alarm(s) carried over", kWaitMs, reload + 1)) << task.err();
    Sync();
  }
  polling = false;
  poller.join();
  EXPECT_EQ(wrong, "");
  EXPECT_GT(reads, 100);
  EXPECT_EQ(Since("Mail.Dead", ">"), since);
  Stop(task);
  EXPECT_EQ(Out(), "b Mail.Dead 12\n");
}

// A SIGTERM in the moment between the promise of a restart and the blocked stop signals (made
// long by the tests' own copy of the runtime) still stops the task: the new run ends at once,
// the file says the task is down and keeps the alarm.
TEST_F(KeepAlarmsTest, AStopInTheMomentBeforeARestartStopsTheTask) {
  CrossedMailDead(false);
  e2e::NotifySocket notify;
  e2e::Process task(MARLOWD_TESTING_PATH, Keeping({"NNOTES_TEST_RESTART_PAUSE_MS=10000",
                                                   "NOTIFY_SOCKET=" + notify.path()}));
  WaitForState("\nmarlow_alarm{statistic=\"Mail.Dead\",operator=\">\"} 1\n");
  task.Signal(SIGHUP);
  ASSERT_TRUE(task.WaitForError("marlowd: pausing before the restart\n", kWaitMs)) << task.err();
  task.Signal(SIGTERM);
  e2e::Result result = task.Wait();
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(CountOf(result.err, "marlowd: restarting\n"), 1) << result.err;
  EXPECT_EQ(CountOf(StripTimes(result.out), "Tarvell: Termination complete.\n"), 2) << result.out;
  EXPECT_NE(State().find("\nmarlow_up 0\n"), std::string::npos) << State();
  EXPECT_NE(State().find("\nmarlow_alarm{statistic=\"Mail.Dead\",operator=\">\"} 1\n"),
            std::string::npos) << State();
  EXPECT_EQ(Out(), "b Mail.Dead 12\n");
  std::vector<std::string> datagrams = notify.Receive(kWaitMs);
  ASSERT_FALSE(datagrams.empty());
  EXPECT_EQ(datagrams.back(), "STOPPING=1");
}

// The libfaketime library that sets a program's clock, as Debian's faketime installs it.
std::string FaketimeLibrary() {
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib")) {
    std::filesystem::path library = entry.path() / "faketime/libfaketime.so.1";
    if (std::filesystem::exists(library)) return library.string();
  }
  return "";
}

// The host's clock set back two minutes under a running task, both programs on that clock
// (libfaketime: the clock follows a file; the file times stay the kernel's, read on the
// process's clock). The times the task wrote before the step lie ahead of the clock: its file
// still counts, status says CRITICAL, and the next run carries the alarm over. The tasks are
// killed, not stopped: libfaketime's wrappers of stat and poll take a lock, and the stop
// handler, which calls them, could wait on it for ever.
TEST_F(KeepAlarmsTest, AClockSetBackStillReadsTheTasksOwnFile) {
  std::string library = FaketimeLibrary();
  ASSERT_FALSE(library.empty()) << "libfaketime is missing: scripts/setup installs faketime";
  const std::string clock = dir_.File("clock");
  std::ofstream(clock) << "+0\n";
  // A sanitized build's runtime does not come first then; it works all the same.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  const std::vector<std::string> faked = {
      "LD_PRELOAD=" + library, "FAKETIME_TIMESTAMP_FILE=" + clock, "FAKETIME_NO_CACHE=1",
      "FAKETIME_DONT_FAKE_MONOTONIC=1", "FAKE_UTIME=1",
      std::string("ASAN_OPTIONS=") + (sanitizer != nullptr ? std::string(sanitizer) + ":" : "") +
          "verify_asan_link_order=0"};
  CrossedMailDead(false);
  {
    e2e::Process task(MARLOWD_PATH, Keeping(faked));
    Sync();
    std::ofstream(clock, std::ios::trunc) << "-120\n";
    Sync();
    e2e::Options options = Options(faked);
    options.arguments = {"status"};
    e2e::Result status = e2e::Run(MARLOWCTL_PATH, options);
    EXPECT_EQ(status.exitStatus, 2) << status.out;
    EXPECT_TRUE(status.out.starts_with("CRITICAL: 1 of 2 crossed: Mail.Dead > 10 (12) since ")) << status.out;
    task.Signal(SIGKILL);
    task.Wait();
  }
  e2e::Process task(MARLOWD_PATH, Keeping(faked));
  Sync();
  EXPECT_TRUE(task.WaitForError("marlowd: 1 alarm(s) carried over from marlowd.prom\n", kWaitMs)) << task.err();
  task.Signal(SIGKILL);
  task.Wait();
  EXPECT_EQ(Out(), "b Mail.Dead 12\n");
}

// A state file replaced or damaged behind the task's back is written whole again at the next
// pass, though nothing in it changed: an older "all normal" copy restored over it, one cut
// mid-line, one holding a NUL, and one given to another user.
TEST_F(StateFileTest, AFileRestoredOrDamagedIsCorrectedAtTheNextPass) {
  Interval(1);
  Monitor("Mail.Dead", ">", 10);
  Set("Mail", "Dead", "5");
  const std::string file = dir_.File("marlowd.prom");
  e2e::Process task(MARLOWD_PATH, Options({"NNOTES_TICK_MS=50"}));
  const std::string crossed = "\nmarlow_crossed{statistic=\"Mail.Dead\",operator=\">\"} ";
  const std::string normal = WaitForState(crossed + "0\n");
  Set("Mail", "Dead", "15");
  const std::string raised = WaitForState(crossed + "1\n");
  const struct {
    const char* what;
    std::function<void()> spoil;
  } cases[] = {
      {"an older copy restored", [&] { std::ofstream(file, std::ios::trunc) << normal; }},
      {"cut mid-line", [&] { std::ofstream(file, std::ios::trunc) << raised.substr(0, raised.size() / 2); }},
      {"a NUL in it", [&] { std::ofstream(file, std::ios::app) << std::string(1, '\0') << "\n"; }},
      {"another user's", [&] { ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    struct stat info {};
    std::string state;
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      state = State();
      ASSERT_EQ(stat(file.c_str(), &info), 0);
    } while ((state.find(crossed + "1\n") == std::string::npos || state.find('\0') != std::string::npos ||
              !state.ends_with("\nmarlow_store_readable 1\n") || info.st_uid != geteuid()) &&
             std::chrono::steady_clock::now() < deadline);
    EXPECT_NE(state.find(crossed + "1\n"), std::string::npos) << state;
    EXPECT_TRUE(state.ends_with("\nmarlow_store_readable 1\n")) << state;
    EXPECT_EQ(state.find('\0'), std::string::npos);
    EXPECT_EQ(info.st_uid, geteuid());
    EXPECT_EQ(Ctl({"status"}).exitStatus, 2);
  }
  Stop(task);
}

// On a file system that keeps file times in whole seconds, a file written into in place with
// the same size, within the second of the pass that last marked it, has the time that pass
// left: it is corrected at the next pass all the same.
TEST_F(StateFileTest, AFileWrittenIntoWithinAWholeSecondIsCorrected) {
  testdata::ScratchFs fs(8, testdata::FileTimes::kWholeSeconds);
  if (!fs.mounted()) GTEST_SKIP() << fs.why();
  Interval(1);
  Monitor("Mail.Dead", ">", 10);
  Set("Mail", "Dead", "15");
  const std::string file = fs.File("marlowd.prom");
  e2e::Process task(MARLOWD_PATH, Options({"MARLOW_TEXTFILE=" + file}));
  const std::string crossed = "\nmarlow_crossed{statistic=\"Mail.Dead\",operator=\">\"} 1\n";
  auto waitForCrossed = [&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    std::string state = e2e::ReadFile(file);
    while (state.find(crossed) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      state = e2e::ReadFile(file);
    }
    return state;
  };
  for (int spoil = 0; spoil < 3; ++spoil) {
    SCOPED_TRACE(spoil);
    std::string state = waitForCrossed();
    ASSERT_NE(state.find(crossed), std::string::npos) << state;
    // Mail.Dead crossed and raised no more: the same size, written over the file in place.
    std::fstream(file, std::ios::in | std::ios::out)
        << std::regex_replace(state, std::regex("(operator=\">\"\\}) 1\n"), "$1 0\n");
  }
  EXPECT_NE(waitForCrossed().find(crossed), std::string::npos);
  Stop(task);
}

// After a reload with its lock file removed, the task locks a new one; the old lock's
// descriptor, handed over across the restart, is not inherited by the commands.
TEST_F(MarlowdRestartTest, AReloadWithTheLockRemovedLeavesCommandsNoOldLock) {
  Interval(1);
  Monitor("Mail.Dead", ">", 10);
  Add(documents::Event(3, nextId_++, "3", "1", "ls", "-l /proc/self/fd > " + dir_.File("fds.txt")));
  Set("Mail", "Dead", "5");
  e2e::Process task(MARLOWD_PATH, Options());
  ASSERT_TRUE(task.WaitForError("Mail.Dead - 5>10?\n", kWaitMs)) << task.err();
  std::filesystem::remove(dir_.File("marlowd.lock"));
  task.Signal(SIGHUP);
  ASSERT_TRUE(task.WaitForError("marlowd: restarting\n", kWaitMs)) << task.err();
  Set("Mail", "Dead", "12");
  std::string fds = e2e::WaitForLines(dir_.File("fds.txt"), 4, kWaitMs);
  EXPECT_EQ(fds.find("marlowd.lock"), std::string::npos) << fds;
  EXPECT_TRUE(std::filesystem::exists(dir_.File("marlowd.lock")));
  EXPECT_EQ(e2e::Run(MARLOWD_PATH, Options()).exitStatus, 255);
  Stop(task);
}

}  // namespace
