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

TEST_F(StateTest, ACrossingAndItsReturnAsTheFileTellsThem) {
  // Mail.Dead has both rules; Mem.Free crosses without a rule, so it is never raised; an
  // operator that compares nothing is traced, and its statistic listed, but it is no threshold.
  Activate(&MailTable[0], '>', 10);    // Dead
  Activate(&MailTable[5], '=', 1);     // Waiting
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
  EXPECT_EQ(Sample(raised, "marlow_passes_total"), "1");
  EXPECT_EQ(Sample(raised, "marlow_statistic_value{statistic=\"Mail.Dead\"}"), "15");
  EXPECT_EQ(Sample(raised, "marlow_statistic_value{statistic=\"Mail.Waiting\"}"), "2.5");
  EXPECT_EQ(raised.find("marlow_statistic_value{statistic=\"Mem.Free\"}"), std::string::npos);
  EXPECT_EQ(Sample(raised, "marlow_threshold{statistic=\"Mail.Dead\",operator=\">\"}"), "10");
  EXPECT_EQ(Sample(raised, "marlow_alarm{statistic=\"Mail.Dead\",operator=\">\"}"), "1");
  EXPECT_EQ(Sample(raised, "marlow_alarm{statistic=\"Mem.Free\",operator=\"<\"}"), "0");
  EXPECT_EQ(raised.find("Mail.Waiting\",operator"), std::string::npos);
  EXPECT_EQ(Sample(raised, "marlow_commands_total{state=\"abnormal\"}"), "1");
  EXPECT_EQ(Sample(raised, "marlow_command_failures_total"), "0");
  // The thresholds in the order of the pass: Mem before Mail.
  EXPECT_LT(raised.find("marlow_alarm{statistic=\"Mem.Free\""),
            raised.find("marlow_alarm{statistic=\"Mail.Dead\""));
  std::string raisedAt =
      Sample(raised, "marlow_alarm_changed_timestamp_seconds{statistic=\"Mail.Dead\",operator=\">\"}");
  EXPECT_TRUE(std::regex_match(raisedAt, std::regex("1[0-9]{9}(\\.[0-9]{1,3})?"))) << raisedAt;

  // The return: its command fails, which is counted, and the alarm is cleared all the same.
  fake::Fail("RunCommand", 0x810D);
  std::string normal = Pass({{"Mail", "Dead", kValueNumber, "", 10}});
  EXPECT_EQ(Sample(normal, "marlow_alarm{statistic=\"Mail.Dead\",operator=\">\"}"), "0");
  EXPECT_GE(std::stod(Sample(normal, "marlow_alarm_changed_timestamp_seconds{statistic=\"Mail.Dead\","
                                     "operator=\">\"}")),
            std::stod(raisedAt));
  EXPECT_EQ(Sample(normal, "marlow_commands_total{state=\"normal\"}"), "1");
  EXPECT_EQ(Sample(normal, "marlow_command_failures_total"), "1");
  EXPECT_EQ(Sample(normal, "marlow_passes_total"), "2");
  // Only what the last pass traced is listed.
  EXPECT_EQ(normal.find("Mem.Free"), std::string::npos);

  WriteStopState();
  std::string stopped = fake::FileContent(kStateFileName);
  EXPECT_EQ(Sample(stopped, "marlow_up"), "0");
  EXPECT_EQ(Sample(stopped, "marlow_passes_total"), "2");
  EXPECT_EQ(fake::FileWrites(kStateFileName), 3);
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
        "marlow_last_pass_timestamp_seconds", "marlow_pass_duration_seconds", "marlow_passes_total",
        "marlow_statistic_value", "marlow_threshold", "marlow_alarm",
        "marlow_alarm_changed_timestamp_seconds", "marlow_commands_total",
        "marlow_command_failures_total", "marlow_store_readable"}) {
    EXPECT_NE(readable.find(std::string("\n# TYPE ") + family + " "), std::string::npos) << family;
    EXPECT_NE(readable.find(std::string("# HELP ") + family + " "), std::string::npos) << family;
  }
  EXPECT_NE(readable.find("\nmarlow_build_info{version=\"1.0\"} 1\n"), std::string::npos);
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
