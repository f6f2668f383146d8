// Tests of the state file's record: what the passes found, as the file tells it.
#include "monitor/state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "config/model.h"
#include "monitor/task.h"
#include "tests/fake_nnotes.h"
#include "tests/model_fixture.h"

namespace {

// The value of the one sample whose line starts with head ("name{labels} "), or "" when none.
std::string Sample(const std::string& text, const std::string& head) {
  std::size_t at = text.find("\n" + head + " ");
  if (at == std::string::npos) return "";
  at += head.size() + 2;
  return text.substr(at, text.find('\n', at) - at);
}

class StateTest : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    unsetenv(kStateFileVariable);
  }
  void TearDown() override {
    unsetenv(kStateFileVariable);
    ModelTest::TearDown();
  }

  static void Activate(ThresholdEntry* entry, char op, std::int32_t threshold) {
    entry->active = 1;
    entry->op = op;
    entry->threshold = threshold;
  }
  void AddRule(char eventType, char severityClass) {
    ForwardEntry& rule = ForwardList[ForwardCount++];
    rule.eventType = eventType;
    rule.severityClass = severityClass;
    std::strcpy(rule.command, "true");
  }
  // One pass over the statistics given; answers the file it wrote.
  std::string Pass(std::vector<fake::Statistic> statistics) {
    fake::SetStatistics(std::move(statistics));
    testing::internal::CaptureStderr();
    RunMonitoringPass();
    testing::internal::GetCapturedStderr();
    return fake::FileContent(kStateFileName);
  }
};

TEST_F(StateTest, TwoStatesForEveryThresholdAtEveryPassReadOrNot) {
  // Mail.Dead has both rules; Mem.Free crosses without a rule, so it is crossed but never
  // raised; Mail.Waiting's operator compares nothing, so it is no threshold of the file;
  // Mail.TotalRouted is never handed over.
  Activate(&MailTable[0], '>', 10);    // Dead
  Activate(&MailTable[5], '=', 1);     // Waiting
  Activate(&MailTable[2], '>', 5);     // TotalRouted
  Activate(&MemTable[3], '<', 100);    // Free
  FacilityTable[2].monitored = 1;      // Mem
  FacilityTable[7].monitored = 1;      // Mail
  AddRule('M', 'B');
  AddRule('M', 'G');
  MonitorInterval = 3;
  StartStateRecord(20);

  std::string raised = Pass({{"Mem", "Free", kValueText, "many"},
                             {"Mail", "Dead", kValueNumber, "", 15},
                             {"Mail", "Waiting", kValueText, "2.5"}});
  EXPECT_EQ(Sample(raised, "marlow_up"), "1");
  EXPECT_EQ(Sample(raised, "marlow_interval_seconds"), "0.06");
  EXPECT_EQ(Sample(raised, "marlow_statistic_value{statistic=\"Mail.Dead\"}"), "15");
  // The number compared: "many" reads as 0, and its text goes beside it as a comment.
  EXPECT_EQ(Sample(raised, "marlow_statistic_value{statistic=\"Mem.Free\"}"), "0");
  EXPECT_NE(raised.find("\n# marlow_statistic_text{statistic=\"Mem.Free\"} \"many\"\n"),
            std::string::npos) << raised;
  EXPECT_EQ(raised.find("Mail.Waiting"), std::string::npos) << raised;
  const struct {
    const char* labels;
    const char* crossed;
    const char* alarm;
  } states[] = {
      {"{statistic=\"Mail.Dead\",operator=\">\"}", "1", "1"},
      {"{statistic=\"Mem.Free\",operator=\"<\"}", "1", "0"},
      {"{statistic=\"Mail.TotalRouted\",operator=\">\"}", "0", "0"},
  };
  for (const auto& c : states) {
    EXPECT_EQ(Sample(raised, std::string("marlow_crossed") + c.labels), c.crossed) << c.labels;
    EXPECT_EQ(Sample(raised, std::string("marlow_alarm") + c.labels), c.alarm) << c.labels;
  }
  // Never read: listed as unread, with neither a value nor a time of reading.
  EXPECT_EQ(Sample(raised, "marlow_statistic_unread{statistic=\"Mail.TotalRouted\",reason=\"no such statistic\"}"), "1");
  EXPECT_EQ(raised.find("marlow_statistic_value{statistic=\"Mail.TotalRouted\"}"), std::string::npos);
  EXPECT_EQ(raised.find("marlow_statistic_read_timestamp_seconds{"), std::string::npos);
  EXPECT_EQ(raised.find("marlow_statistic_unread{statistic=\"Mail.Dead\""), std::string::npos);
  // The thresholds in the order of the facilities: Mem before Mail.
  EXPECT_LT(raised.find("marlow_alarm{statistic=\"Mem.Free\""),
            raised.find("marlow_alarm{statistic=\"Mail.Dead\""));
  std::string raisedAt =
      Sample(raised, "marlow_alarm_changed_timestamp_seconds{statistic=\"Mail.Dead\",operator=\">\"}");
  EXPECT_TRUE(std::regex_match(raisedAt, std::regex("1[0-9]{9}(\\.[0-9]{1,3})?"))) << raisedAt;

  // The return of Mail.Dead, whose command fails: counted, and the alarm cleared all the same.
  // Mem.Free is not handed over: it keeps its last value and states, and says when it was read.
  fake::Fail("RunCommand", 0x810D);
  std::string normal = Pass({{"Mail", "Dead", kValueNumber, "", 10}});
  EXPECT_EQ(Sample(normal, "marlow_crossed{statistic=\"Mail.Dead\",operator=\">\"}"), "0");
  EXPECT_EQ(Sample(normal, "marlow_alarm{statistic=\"Mail.Dead\",operator=\">\"}"), "0");
  EXPECT_GE(std::stod(Sample(normal, "marlow_alarm_changed_timestamp_seconds{statistic=\"Mail.Dead\","
                                     "operator=\">\"}")),
            std::stod(raisedAt));
  EXPECT_EQ(Sample(normal, "marlow_commands_total{state=\"normal\"}"), "1");
  EXPECT_EQ(Sample(normal, "marlow_command_failures_total"), "1");
  EXPECT_EQ(Sample(normal, "marlow_crossed{statistic=\"Mem.Free\",operator=\"<\"}"), "1");
  EXPECT_EQ(Sample(normal, "marlow_statistic_value{statistic=\"Mem.Free\"}"), "0");
  EXPECT_EQ(Sample(normal, "marlow_statistic_unread{statistic=\"Mem.Free\",reason=\"no such statistic\"}"), "1");
  EXPECT_FALSE(Sample(normal, "marlow_statistic_read_timestamp_seconds{statistic=\"Mem.Free\"}").empty());

  WriteStopState();
  std::string stopped = fake::FileContent(kStateFileName);
  EXPECT_EQ(Sample(stopped, "marlow_up"), "0");
  EXPECT_EQ(Sample(stopped, "marlow_crossed{statistic=\"Mem.Free\",operator=\"<\"}"), "1");
  EXPECT_EQ(fake::FileWrites(kStateFileName), 3);
}

TEST_F(StateTest, EachThresholdNotReadSaysWhy) {
  Activate(&MailTable[0], '>', 10);
  FacilityTable[7].monitored = 1;
  StartStateRecord(1000);
  ASSERT_EQ(Sample(Pass({{"Mail", "Dead", kValueNumber, "", 15}}),
                   "marlow_crossed{statistic=\"Mail.Dead\",operator=\">\"}"), "1");
  const struct {
    const char* operation;   // the call that fails in the pass
    Status status;
    const char* reason;
  } cases[] = {
      {"TraverseStatistics", kStatusStoreUnreadable, "store unreadable"},
      {"TraverseStatistics", 0x0108, "traversal failed"},
      {"FormatStatistic", 0x010C, "value passed over"},
      {nullptr, 0, "no such statistic"},
  };
  for (const auto& c : cases) {
    fake::Reset();
    if (c.operation != nullptr) fake::Fail(c.operation, c.status);
    std::string text = Pass({{"Mail", c.operation != nullptr ? "Dead" : "Gone", kValueNumber, "", 3}});
    EXPECT_EQ(Sample(text, std::string("marlow_statistic_unread{statistic=\"Mail.Dead\",reason=\"") +
                               c.reason + "\"}"), "1") << c.reason << "\n" << text;
    // What was last known stays: crossed at 15, and when that was read.
    EXPECT_EQ(Sample(text, "marlow_crossed{statistic=\"Mail.Dead\",operator=\">\"}"), "1") << c.reason;
    EXPECT_EQ(Sample(text, "marlow_statistic_value{statistic=\"Mail.Dead\"}"), "15") << c.reason;
    EXPECT_FALSE(Sample(text, "marlow_statistic_read_timestamp_seconds{statistic=\"Mail.Dead\"}").empty())
        << c.reason;
    EXPECT_EQ(Sample(text, "marlow_store_readable"),
              c.status == kStatusStoreUnreadable ? "0" : "1") << c.reason;
  }
  // Read again: neither sample.
  fake::Reset();
  std::string again = Pass({{"Mail", "Dead", kValueNumber, "", 3}});
  EXPECT_EQ(again.find("marlow_statistic_unread{"), std::string::npos) << again;
  EXPECT_EQ(again.find("marlow_statistic_read_timestamp_seconds{"), std::string::npos) << again;
}

TEST_F(StateTest, TheValueIsTheNumberComparedAndTheStoredTextACommentWhereItDiffers) {
  Activate(&MailTable[0], '>', 10);
  FacilityTable[7].monitored = 1;
  StartStateRecord(1000);
  const struct {
    const char* stored;
    const char* value;
    const char* crossed;
    const char* comment;   // nullptr: none
  } cases[] = {
      {"15", "15", "1", nullptr},
      {"1e3", "1", "0", "1e3"},
      {"10.5", "10", "0", "10.5"},
      {"+15", "15", "1", "+15"},
      {" 15", "15", "1", " 15"},
      {"9223372036854775807", "2147483647", "1", "9223372036854775807"},
      {"-0.5", "0", "0", "-0.5"},
      {"say \"hi\\\nthere", "0", "0", "say \\\"hi\\\\\\nthere"},
  };
  for (const auto& c : cases) {
    std::string text = Pass({{"Mail", "Dead", kValueText, c.stored}});
    EXPECT_EQ(Sample(text, "marlow_statistic_value{statistic=\"Mail.Dead\"}"), c.value) << c.stored;
    EXPECT_EQ(Sample(text, "marlow_crossed{statistic=\"Mail.Dead\",operator=\">\"}"), c.crossed)
        << c.stored;
    std::size_t comment = text.find("\n# marlow_statistic_text{statistic=\"Mail.Dead\"} \"");
    if (c.comment == nullptr) {
      EXPECT_EQ(comment, std::string::npos) << c.stored;
    } else {
      EXPECT_NE(text.find(std::string("\n# marlow_statistic_text{statistic=\"Mail.Dead\"} \"") +
                          c.comment + "\"\n"),
                std::string::npos) << c.stored << "\n" << text;
    }
  }
}

TEST_F(StateTest, AnIdlePassOnlyMarksTheFileAndAChangeReplacesIt) {
  Activate(&MailTable[0], '>', 10);
  FacilityTable[7].monitored = 1;
  AddRule('M', 'B');
  StartStateRecord(1000);
  WriteStartState();
  const std::vector<fake::Statistic> idle = {{"Mail", "Dead", kValueNumber, "", 3}};
  Pass(idle);
  Pass(idle);
  Pass(idle);
  EXPECT_EQ(fake::FileWrites(kStateFileName), 2);
  EXPECT_EQ(fake::FileTouches(kStateFileName), 2);
  Pass({{"Mail", "Dead", kValueNumber, "", 4}});
  EXPECT_EQ(fake::FileWrites(kStateFileName), 3);
  // A file that is not what the task wrote (an older copy restored over it, one cut short,
  // written into) is written whole again at the next pass, changed or not.
  std::string written = fake::FileContent(kStateFileName);
  for (const std::string& spoiled :
       {written.substr(0, written.size() - 1), written + "x 1\n", std::string(written.size(), 'x')}) {
    fake::SpoilFile(kStateFileName, spoiled);
    Pass({{"Mail", "Dead", kValueNumber, "", 4}});
    EXPECT_EQ(fake::FileContent(kStateFileName), written);
  }
  EXPECT_EQ(fake::FileWrites(kStateFileName), 6);
  EXPECT_EQ(fake::FileTouches(kStateFileName), 2);
  // A file that cannot be marked (gone, or something else in its place) is written anew; one
  // that could not be written is written whole at the next pass, changed or not.
  fake::Fail("TouchFile", kStatusNoSuchFile, 6);
  Pass({{"Mail", "Dead", kValueNumber, "", 4}});
  EXPECT_EQ(fake::FileWrites(kStateFileName), 7);
  fake::Fail("ReplaceFile", 0x010E, 8);
  Pass({{"Mail", "Dead", kValueNumber, "", 5}});
  Pass({{"Mail", "Dead", kValueNumber, "", 5}});
  EXPECT_EQ(fake::FileWrites(kStateFileName), 8);
  EXPECT_EQ(Sample(fake::FileContent(kStateFileName),
                   "marlow_statistic_value{statistic=\"Mail.Dead\"}"), "5");

  // A slow pass (its command takes a tenth of a second) stands as the longest until the end,
  // to the hundredth of a second.
  std::strcpy(ForwardList[0].command, "sleep 0.1");
  std::string slow = Pass({{"Mail", "Dead", kValueNumber, "", 50}});
  double slowSeconds = std::stod(Sample(slow, "marlow_pass_duration_seconds"));
  EXPECT_GE(slowSeconds, 0.1);
  std::string fast = Pass({{"Mail", "Dead", kValueNumber, "", 50}});
  EXPECT_EQ(Sample(fast, "marlow_pass_duration_seconds"), "0");
  EXPECT_EQ(std::stod(Sample(fast, "marlow_pass_duration_seconds_max")), slowSeconds);
  std::string digits = Sample(fast, "marlow_pass_duration_seconds_max");
  EXPECT_TRUE(std::regex_match(digits, std::regex("0\\.[0-9]{1,2}"))) << digits;
}

TEST_F(StateTest, WhatTheFileHoldsBeforeTheConfigurationAndBeforeThePass) {
  StartStateRecord(1000);
  // A start that fails before the configuration is read: the task is down, and nothing else
  // is known.
  WriteStopState();
  std::string failed = fake::FileContent(kStateFileName);
  EXPECT_EQ(Sample(failed, "marlow_up"), "0");
  EXPECT_NE(failed.find("\nmarlow_build_info{version=\"1.0\"} 1\n"), std::string::npos);
  for (const char* family : {"marlow_interval_seconds", "marlow_store_readable",
                             "marlow_commands_total", "marlow_pass_duration_seconds"})
    EXPECT_EQ(failed.find(family), std::string::npos) << family;
  // Loaded, before the first pass: the interval (here one that never passes), the counters and
  // every threshold, not yet read, but no pass.
  MonitorInterval = -5;
  Activate(&MailTable[0], '>', 10);
  StartStateRecord(1000);
  WriteStartState();
  std::string started = fake::FileContent(kStateFileName);
  EXPECT_EQ(Sample(started, "marlow_up"), "1");
  EXPECT_EQ(Sample(started, "marlow_interval_seconds"), "-5");
  EXPECT_EQ(Sample(started, "marlow_store_readable"), "1");
  EXPECT_EQ(started.find("marlow_pass_duration_seconds"), std::string::npos);
  EXPECT_EQ(Sample(started, "marlow_threshold{statistic=\"Mail.Dead\",operator=\">\"}"), "10");
  EXPECT_EQ(Sample(started, "marlow_crossed{statistic=\"Mail.Dead\",operator=\">\"}"), "0");
  EXPECT_EQ(Sample(started, "marlow_statistic_unread{statistic=\"Mail.Dead\",reason=\"not yet read\"}"), "1");
  EXPECT_EQ(started.find("marlow_statistic_value{"), std::string::npos);
  EXPECT_EQ(started.find("marlow_statistic_read_timestamp_seconds{"), std::string::npos);

  // A run that restarts leaves the runtime this file with marlow_up 0, for a restart that fails
  // before the next run writes its own.
  WriteRestartState();
  std::string down = started;
  down.replace(down.find("\nmarlow_up 1\n"), 13, "\nmarlow_up 0\n");
  EXPECT_EQ(fake::DownFile(kStateFileName), down);
  EXPECT_EQ(fake::FileContent(kStateFileName), started);

  // A start that cannot read its configuration keeps the last file it is given, down.
  StartStateRecord(1000);
  WriteFailedStartState(started.data(), started.size());
  EXPECT_EQ(fake::FileContent(kStateFileName), down);
}

TEST_F(StateTest, EveryFamilyHasItsHelpAndTypeAndTheStoreIsTold) {
  Activate(&MailTable[0], '>', 10);
  FacilityTable[7].monitored = 1;
  StartStateRecord(1000);
  fake::Fail("TraverseStatistics", kStatusStoreUnreadable, 1);
  std::string unreadable = Pass({{"Mail", "Dead", kValueNumber, "", 3}});
  EXPECT_EQ(Sample(unreadable, "marlow_store_readable"), "0");
  std::string readable = Pass({{"Mail", "Dead", kValueNumber, "", 3}});
  EXPECT_EQ(Sample(readable, "marlow_store_readable"), "1");
  for (const char* family :
       {"marlow_up", "marlow_build_info", "marlow_interval_seconds",
        "marlow_pass_duration_seconds", "marlow_pass_duration_seconds_max",
        "marlow_statistic_value", "marlow_threshold", "marlow_crossed", "marlow_alarm",
        "marlow_alarm_changed_timestamp_seconds", "marlow_statistic_unread",
        "marlow_statistic_read_timestamp_seconds", "marlow_commands_total",
        "marlow_command_failures_total", "marlow_store_readable"}) {
    EXPECT_NE(readable.find(std::string("\n# TYPE ") + family + " "), std::string::npos) << family;
    EXPECT_NE(readable.find(std::string("# HELP ") + family + " "), std::string::npos) << family;
  }
  EXPECT_NE(readable.find("\nmarlow_build_info{version=\"1.0\"} 1\n"), std::string::npos);
  for (const char* gone : {"marlow_last_pass_timestamp_seconds", "marlow_passes_total"})
    EXPECT_EQ(readable.find(gone), std::string::npos) << gone;
}

TEST_F(StateTest, TheFileGoesWhereTheSettingSays) {
  StartStateRecord(1000);
  RunMonitoringPass();
  EXPECT_EQ(fake::FileWrites("marlowd.prom"), 1);

  setenv(kStateFileVariable, "/var/lib/node-exporter/marlowd.prom", 1);
  StartStateRecord(1000);
  RunMonitoringPass();
  EXPECT_EQ(fake::FileWrites("/var/lib/node-exporter/marlowd.prom"), 1);

  // A relative path is refused once, at the start, and no file is written.
  fake::Reset();
  setenv(kStateFileVariable, "marlow.prom", 1);
  testing::internal::CaptureStderr();
  StartStateRecord(1000);
  RunMonitoringPass();
  WriteStopState();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "marlowd: MARLOW_TEXTFILE is not an absolute path: marlow.prom; no state file is written\n");
  EXPECT_EQ(fake::CallsText().find("ReplaceFile"), std::string::npos);
}

TEST(StateText, LabelValuesAreEscapedAsTheFormatRequires) {
  const struct {
    const char* value;
    const char* escaped;
  } cases[] = {
      {"Mail.Dead", "Mail.Dead"},
      {"Comm.NumOld SessionsClosed", "Comm.NumOld SessionsClosed"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"a\nb", "a\\nb"},
      {"", ""},
  };
  for (const auto& c : cases) {
    char out[32] = "x=";
    std::size_t length = 2;
    EXPECT_TRUE(AppendLabelValue(out, &length, sizeof out, c.value)) << c.value;
    EXPECT_EQ(std::string(out, length), std::string("x=") + c.escaped) << c.value;
  }
  // What does not fit is not appended at all.
  char small[6] = "ab";
  std::size_t length = 2;
  EXPECT_FALSE(AppendLabelValue(small, &length, sizeof small, "\"\""));
  EXPECT_EQ(length, 2u);
  EXPECT_STREQ(small, "ab");
}

TEST(StateText, NumbersReadBackExactlyAndWithoutExponent) {
  const struct {
    double number;
    const char* text;
  } cases[] = {
      {10, "10"}, {-3, "-3"}, {0.5, "0.5"}, {100000000, "100000000"}, {1797327023.565, "1797327023.565"},
      {0.0001, "0.0001"}, {1e-300, "1e-300"},
  };
  for (const auto& c : cases) {
    char text[kNumberTextSize];
    WriteNumberText(c.number, text);
    EXPECT_STREQ(text, c.text) << c.number;
  }
}

}  // namespace
