// Call-order tests of the monitoring task against the scripted runtime.
#include "monitor/task.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "config/model.h"
#include "tests/alloc_failure.h"
#include "tests/fake_nnotes.h"

namespace {

// Items 1 to 3 of a configuration document of the given form.
std::vector<fake::Item> Heading(const std::string& form) {
  return {{"Form", fake::Text(form)}, {"Enabled", fake::Text("1")}, {"Server", fake::Text("*")}};
}

// A Statistic Monitor document of the version 3 layout.
fake::Note Monitor(NoteId id, const std::string& statistic, const std::string& op, double threshold) {
  fake::Note note{id, kNoteClassDocument, Heading("Statistic Monitor")};
  note.items.push_back({"Statistic", fake::Text(statistic)});
  note.items.push_back({"Operator", fake::Text(op)});
  note.items.push_back({"Threshold", fake::Number(threshold)});
  return note;
}

// A Server document whose item 25 holds the interval.
fake::Note ServerDocument(NoteId id, double interval) {
  fake::Note note{id, kNoteClassDocument, Heading("Server")};
  while (note.items.size() < 24) note.items.push_back({"Filler", fake::Text("")});
  note.items.push_back({"Interval", fake::Number(interval)});
  return note;
}

// The calls that the task makes itself: the loader's and the report's are left out.
std::vector<std::string> TaskCalls() {
  static const std::regex kOwn(
      "(SetTaskStatus|PublishStatistic|ShouldTaskStop|HasIntervalElapsed|TraverseStatistics"
      "|LogMessage 1307[78]|LogMessage 1308[01])[\\s\\S]*");
  std::vector<std::string> own;
  for (const std::string& call : fake::Calls())
    if (std::regex_match(call, kOwn)) own.push_back(call);
  return own;
}

const char* const kPublish = "PublishStatistic Server Administrator 1 1 Korvane 4.10";
const char* const kForwarded = "LogMessage 13080 0 events will be forwarded.\n";
const char* const kTerminated = "LogMessage 13081 Tarvell: Termination complete.\n";

class TaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetConfiguration();
    fake::Reset();
  }
  void TearDown() override { ResetConfiguration(); }

  // A version 3 directory database with these documents.
  void AddNames(std::vector<fake::Note> notes) {
    fake::AddDatabase({"NAMES.NSF", 100, std::move(notes)});
  }

  // Runs TaskMain; checks the start message and that ForwardList was freed.
  Status Run() {
    Status status = TaskMain(0, 0, nullptr);
    EXPECT_EQ(ForwardList, nullptr);
    std::vector<std::string> calls = TaskCalls();
    if (calls.size() >= 2) {
      // The build date as "Dec  1 1997" and the build time as "01:14:54".
      EXPECT_TRUE(std::regex_match(
          calls[1], std::regex("LogMessage 13077 Tarvell: Initialization complete V1\\.0-"
                               "[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4},[0-9]{2}:[0-9]{2}:[0-9]{2}")))
          << calls[1];
      calls[1] = "LogMessage 13077";
    }
    calls_ = calls;
    return status;
  }

  std::vector<std::string> calls_;
};

TEST_F(TaskTest, MonitorsUntilStoppedVisitingFacilitiesInTableOrder) {
  AddNames({Monitor(1, "Comm.NumOld SessionsClosed", ">", 1), Monitor(2, "Mail.Dead", ">", 10),
            Monitor(3, "Replica.Failed", ">", 1), Monitor(4, "Server.Users", ">", 1),
            Monitor(5, "Disk.C.Free", "<", 1), Monitor(6, "Mem.Free", "<", 1),
            ServerDocument(7, 5)});
  fake::SetStatistics({{"Mail", "Dead", kValueNumber, "", 3}});
  fake::ScriptStops({0, 0, 1});
  fake::ScriptIntervals({1, 0});
  // A facility that cannot be traversed does not end the pass.
  fake::Fail("TraverseStatistics", 0x010A, 1);

  EXPECT_EQ(Run(), 0);
  const std::vector<std::string> expected = {
      "SetTaskStatus 13059", "LogMessage 13077", "SetTaskStatus 13060", kForwarded, kPublish,
      "ShouldTaskStop", "HasIntervalElapsed 5", "TraverseStatistics Mem",
      "TraverseStatistics Disk", "TraverseStatistics Server", "TraverseStatistics Replica",
      "TraverseStatistics Mail", "TraverseStatistics Comm", "ShouldTaskStop",
      "HasIntervalElapsed 5", "ShouldTaskStop", "SetTaskStatus 13061", kTerminated};
  EXPECT_EQ(calls_, expected);
  // The pass evaluated the Mail statistic with EvaluateStatistic.
  EXPECT_NE(fake::CallsText().find("TraverseStatistics Mail\nFormatStatistic Mail.Dead\n"),
            std::string::npos);
}

TEST_F(TaskTest, EndsAfterTheReportWhenTheIntervalIsZero) {
  AddNames({Monitor(1, "Mail.Dead", ">", 10)});
  fake::ScriptStops({0, 0, 0});
  fake::ScriptIntervals({1, 1, 1});
  EXPECT_EQ(Run(), 0);
  const std::vector<std::string> expected = {
      "SetTaskStatus 13059", "LogMessage 13077", "SetTaskStatus 13060", kForwarded, kPublish,
      "ShouldTaskStop", "SetTaskStatus 13061", kTerminated};
  EXPECT_EQ(calls_, expected);
}

TEST_F(TaskTest, AStopBeforeTheLoopMakesNoPass) {
  AddNames({Monitor(1, "Mail.Dead", ">", 10), ServerDocument(2, 5)});
  fake::ScriptStops({1});
  fake::ScriptIntervals({1});
  EXPECT_EQ(Run(), 0);
  const std::vector<std::string> expected = {
      "SetTaskStatus 13059", "LogMessage 13077", "SetTaskStatus 13060", kForwarded, kPublish,
      "ShouldTaskStop", "SetTaskStatus 13061", kTerminated};
  EXPECT_EQ(calls_, expected);
}

TEST_F(TaskTest, WithoutThresholdsEveryPassIsEmpty) {
  AddNames({ServerDocument(1, 2)});
  fake::ScriptStops({0, 0, 1});
  fake::ScriptIntervals({1, 1});
  EXPECT_EQ(Run(), 0);
  const std::vector<std::string> expected = {
      "SetTaskStatus 13059", "LogMessage 13077", "SetTaskStatus 13060", kForwarded, kPublish,
      "ShouldTaskStop", "HasIntervalElapsed 2", "ShouldTaskStop", "HasIntervalElapsed 2",
      "ShouldTaskStop", "SetTaskStatus 13061", kTerminated};
  EXPECT_EQ(calls_, expected);
}

TEST_F(TaskTest, AFailedLoadEndsAfterItsMessageAndFreesTheList) {
  // No directory database at all: the task fails without a text of its own.
  EXPECT_EQ(Run(), kConfigurationUnread);
  const std::vector<std::string> expected = {"SetTaskStatus 13059", "LogMessage 13077",
                                             "SetTaskStatus 13060",
                                             "LogMessage 13078 Error reading the statistics.\n"};
  EXPECT_EQ(calls_, expected);
  EXPECT_EQ(fake::OpenHandles(), 0);
  // The state file does not go on saying that the task runs, nor what it never loaded.
  std::string text = fake::FileContent("marlowd.prom");
  EXPECT_NE(text.find("\nmarlow_up 0\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("marlow_interval_seconds"), std::string::npos) << text;
  EXPECT_EQ(text.find("marlow_store_readable"), std::string::npos) << text;
}

TEST_F(TaskTest, TheStateFileIsWrittenAtTheStartAfterEveryPassAndOnceMoreAtTheEnd) {
  AddNames({Monitor(1, "Mail.Dead", ">", 10), ServerDocument(2, 5)});
  fake::SetIntervalUnit(200);
  fake::ScriptStops({0, 0, 0, 1});
  fake::ScriptIntervals({1, 0, 1});
  EXPECT_EQ(Run(), 0);
  // At the start, after the first pass and at the end; the second pass changed nothing in it,
  // so the file is only marked with the time.
  EXPECT_EQ(fake::FileWrites("marlowd.prom"), 3);
  EXPECT_EQ(fake::FileTouches("marlowd.prom"), 1);
  std::string text = fake::FileContent("marlowd.prom");
  EXPECT_NE(text.find("\nmarlow_up 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nmarlow_pass_duration_seconds_max "), std::string::npos) << text;
  EXPECT_NE(text.find("\nmarlow_interval_seconds 1\n"), std::string::npos) << text;
  // Written before the task says that it ends.
  std::string calls = fake::CallsText();
  EXPECT_LT(calls.rfind("ReplaceFile marlowd.prom"), calls.find("SetTaskStatus 13061"));
}

// A run that ends to restart in place ends as a stop does, but its state file says it runs on.
TEST_F(TaskTest, ARestartEndsTheRunButKeepsTheTaskUp) {
  AddNames({Monitor(1, "Mail.Dead", ">", 10), ServerDocument(2, 5)});
  fake::ScriptStops({0, 1});
  fake::ScriptIntervals({1});
  fake::ScriptRestart(1);
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(calls_.back(), kTerminated);
  std::string text = fake::FileContent("marlowd.prom");
  EXPECT_NE(text.find("\nmarlow_up 1\n"), std::string::npos) << text;
  EXPECT_NE(fake::CallsText().find("ShouldTaskRestart"), std::string::npos);
}

TEST_F(TaskTest, AFailedPublishEndsTheTaskWithItsStatus) {
  const struct {
    Status failure;
    Status result;
  } cases[] = {
      {0xC10A, 0x010A},
      {0x8001, 0x0001},
      {0x4109, 0x0109},
      {0x0102, 0x0102},
      // Only high bits: cleared they would read as success, so the status stays whole.
      {0x8000, 0x8000},
      {0xC000, 0xC000},
  };
  for (const auto& c : cases) {
    ResetConfiguration();
    fake::Reset();
    AddNames({Monitor(1, "Mail.Dead", ">", 10), ServerDocument(2, 5)});
    fake::Fail("PublishStatistic", c.failure);
    EXPECT_EQ(Run(), c.result) << std::hex << c.failure;
    const std::vector<std::string> expected = {"SetTaskStatus 13059", "LogMessage 13077",
                                               "SetTaskStatus 13060", kForwarded, kPublish};
    EXPECT_EQ(calls_, expected) << std::hex << c.failure;
  }
}

TEST_F(TaskTest, OutOfMemoryForTheListWritesOneLineAndCallsNothing) {
  AddNames({ServerDocument(1, 5)});
  testing::internal::CaptureStderr();
  alloc::FailAfter(0);
  Status status = TaskMain(0, 0, nullptr);
  alloc::Restore();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "DBG: cannot get memory!\n");
  EXPECT_EQ(status, kNoMemoryAtStart);
  EXPECT_EQ(ForwardList, nullptr);
  EXPECT_EQ(fake::CallsText(), "");
}

}  // namespace
