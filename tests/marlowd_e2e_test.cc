// End-to-end tests of marlowd: the real task on the real runtime, over fixture data directories.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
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

int CountOf(const std::string& text, const std::string& part) {
  int count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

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

  e2e::Options Options(std::vector<std::string> extra = {}) {
    e2e::Options options;
    options.environment = {"NNOTES_DATA=" + dir_.path(), "NNOTES_TICK_MS=20",
                           "NNOTES_HOST_STATS=0"};
    options.environment.insert(options.environment.end(), extra.begin(), extra.end());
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
  const std::vector<std::string> expected = {
      "READY=1", "STATUS=Initializing", "STATUS=Waiting to Monitor", "STATUS=Terminating",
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
  Rule("3", "1", "b");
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
      "READY=1", "STATUS=Initializing", "STATUS=Waiting to Monitor", "STATUS=Terminating",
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
  ASSERT_EQ(first[0], "READY=1");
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
  const std::vector<std::string> expected = {"READY=1", "STATUS=Initializing",
                                             "STATUS=Waiting to Monitor", "STOPPING=1"};
  EXPECT_EQ(notify.Receive(kWaitMs), expected);
}

TEST_F(MarlowdTest, AFailedLoadEndsTheTaskQuietly) {
  std::filesystem::remove(names_);
  e2e::Result result = e2e::Run(MARLOWD_PATH, Options());
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.err, "");
  std::string log = StripTimes(result.out);
  std::smatch start;
  ASSERT_TRUE(std::regex_search(log, start, std::regex("^Tarvell: Initialization complete [^\n]*\n")))
      << log;
  EXPECT_EQ(start.suffix().str(),
            "Error: unable to open NAMES.NSF.\nError reading the statistics.\n");
}

}  // namespace
