// Tests of the alarms carried across a restart: which thresholds of the last run are taken over.
#include "monitor/carry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/model.h"
#include "config/tuning.h"
#include "monitor/evaluate.h"
#include "monitor/state.h"
#include "monitor/state_reader.h"
#include "tests/fake_nnotes.h"
#include "tests/model_fixture.h"

namespace {

class CarryTest : public ModelTest {
 protected:
  // The Mail.Dead > 10 and Disk.C.Free < 500 thresholds of a configuration, and an inactive
  // Mail.Waiting entry.
  void SetUp() override {
    ModelTest::SetUp();
    Configure(MailTable[0], '>', 10);     // Dead
    Configure(DiskTable[0], '<', 500);    // C.Free
    MailTable[5].op = '>';                // Waiting: never configured
    MailTable[5].threshold = 3;
  }
  static void Configure(ThresholdEntry& entry, char op, int threshold) {
    entry.active = 1;
    entry.op = op;
    entry.threshold = threshold;
  }
};

// A threshold raised at its last reading of 15, as the last run's file tells it.
CarriedThreshold Raised(const std::string& statistic, char op, double threshold, double since = 1000) {
  return {statistic, op, threshold, true, true, since, true, 15, "", "", since};
}

TEST_F(CarryTest, OnlyAnUnchangedActiveThresholdIsRaisedAgain) {
  ASSERT_STREQ(MailTable[0].statName, "Dead");
  ASSERT_STREQ(DiskTable[0].statName, "C.Free");
  ASSERT_STREQ(MailTable[5].statName, "Waiting");
  struct Case {
    CarriedThreshold carried;
    const ThresholdEntry* raised;   // nullptr: nothing is raised
  } cases[] = {
      {Raised("Mail.Dead", '>', 10), &MailTable[0]},
      {Raised("Disk.C.Free", '<', 500), &DiskTable[0]},   // a name with a dot of its own
      {Raised("Mail.Dead", '<', 10), nullptr},            // operator changed
      {Raised("Mail.Dead", '>', 11), nullptr},            // threshold changed
      {Raised("Mail.Dead", '>', 10.5), nullptr},
      {Raised("Mail.Waiting", '>', 3), nullptr},          // no longer configured
      {Raised("Mail.Nothing", '>', 10), nullptr},
      {Raised("Mai.Dead", '>', 10), nullptr},
      {Raised("Mail", '>', 10), nullptr},
      {Raised("Mail.Dead ", '>', 10), nullptr},
      {Raised("Mail.Dead", '=', 10), nullptr},
  };
  for (const Case& c : cases) {
    for (ThresholdEntry* entry : {&MailTable[0], &DiskTable[0], &MailTable[5]}) entry->alarmed = 0;
    EXPECT_EQ(CarryOverThresholds({c.carried}), c.raised != nullptr ? 1 : 0) << c.carried.statistic;
    for (const ThresholdEntry* entry : {&MailTable[0], &DiskTable[0], &MailTable[5]}) {
      int alarmed = entry->alarmed;   // a copy: the record is packed
      EXPECT_EQ(alarmed, entry == c.raised ? 1 : 0) << c.carried.statistic << " " << entry->statName;
    }
  }
}

// The since-time comes along: the state file tells the alarm's first change, not the restart,
// also once the first pass has found the statistic still crossed. Of two lines for one
// threshold the first counts.
TEST_F(CarryTest, TheSinceTimeIsKept) {
  StartStateRecord(1000);
  EXPECT_EQ(CarryOverThresholds({Raised("Mail.Dead", '>', 10, 1700000000.5), Raised("Mail.Dead", '>', 10, 5)}),
            1);
  WriteStartState();
  BeginPassRecord();
  RecordEvaluation("Mail", &MailTable[0], "12", 12, true);
  EndPassRecord();
  std::string text = fake::FileContent("marlowd.prom");
  EXPECT_NE(text.find("marlow_alarm_changed_timestamp_seconds{statistic=\"Mail.Dead\",operator=\">\"} "
                      "1700000000.5\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("marlow_alarm{statistic=\"Mail.Dead\",operator=\">\"} 1\n"), std::string::npos)
      << text;
}

// What the last run knew stands from the new run's first file on, as known then: a threshold
// crossed with no rule to raise it, and one held (raised, back, no normal rule). A new threshold
// is not yet read. A first pass that cannot read the store keeps the last known state, value
// and time of reading, and says why; the file reads back sound all along.
TEST_F(CarryTest, WhatTheLastRunKnewStandsUntilItIsReadAgain) {
  FacilityTable[7].monitored = FacilityTable[4].monitored = 1;   // Mail, Disk
  Configure(MailTable[5], '>', 3);                                // Waiting: new
  StartStateRecord(1000);
  const double readAt = 1700000100.25;
  EXPECT_EQ(CarryOverThresholds({{"Mail.Dead", '>', 10, true, false, 1700000000, true, 15, "15.5",
                                  "", readAt},
                                 {"Disk.C.Free", '<', 500, false, true, 1700000050, true, 800, "",
                                  "store unreadable", 1700000040}}),
            1);
  int held = DiskTable[0].alarmed;
  EXPECT_EQ(held, 1);
  WriteStartState();
  const std::string dead = "{statistic=\"Mail.Dead\",operator=\">\"} ";
  const std::string free = "{statistic=\"Disk.C.Free\",operator=\"<\"} ";
  auto expectKnown = [&](const std::string& when, const char* deadReason) {
    std::string text = fake::FileContent("marlowd.prom");
    SCOPED_TRACE(when + ":\n" + text);
    for (const std::string& line : std::vector<std::string>{
             "marlow_crossed" + dead + "1", "marlow_alarm" + dead + "0",
          "marlow_statistic_value{statistic=\"Mail.Dead\"} 15",
          "# marlow_statistic_text{statistic=\"Mail.Dead\"} \"15.5\"",
          "marlow_alarm_changed_timestamp_seconds" + dead + "1700000000",
          std::string("marlow_statistic_unread{statistic=\"Mail.Dead\",reason=\"") + deadReason + "\"} 1",
          "marlow_statistic_read_timestamp_seconds{statistic=\"Mail.Dead\"} 1700000100.25",
          "marlow_crossed" + free + "0", "marlow_alarm" + free + "1",
          "marlow_statistic_read_timestamp_seconds{statistic=\"Disk.C.Free\"} 1700000040",
          "marlow_crossed{statistic=\"Mail.Waiting\",operator=\">\"} 0"})
      EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line;
    StateReading state;
    std::string problem;
    EXPECT_TRUE(ReadStateFile("marlowd.prom", true, &state, &problem)) << problem;
  };
  expectKnown("before the first pass", kUnreadNotYetRead);
  std::string start = fake::FileContent("marlowd.prom");
  EXPECT_NE(start.find("\nmarlow_statistic_unread{statistic=\"Disk.C.Free\",reason=\"store unreadable\"} 1\n"),
            std::string::npos) << start;
  EXPECT_NE(start.find("\nmarlow_statistic_unread{statistic=\"Mail.Waiting\",reason=\"not yet read\"} 1\n"),
            std::string::npos) << start;
  EXPECT_EQ(start.find("marlow_statistic_value{statistic=\"Mail.Waiting\"}"), std::string::npos) << start;

  fake::Fail("TraverseStatistics", kStatusStoreUnreadable);
  BeginPassRecord();
  RecordTraversal("Disk", TraverseStatistics("Disk", nullptr, nullptr, nullptr));
  RecordTraversal("Mail", TraverseStatistics("Mail", nullptr, nullptr, nullptr));
  EndPassRecord();
  expectKnown("after a pass that cannot read the store", kUnreadStoreUnreadable);
}

// A tuned threshold takes over its level and its pending change; from a file of a run without
// the tuning, its raised alarm comes back as critical. A share of a drive is matched without its
// threshold, which follows the drive's size.
TEST_F(CarryTest, ATunedThresholdTakesItsLevelOver) {
  TuningTable[0] = {&MailTable[0], "Mail", 3, 1, {}, {true, 7, AmountUnit::kPlain}, {}, nullptr};
  TuningTable[1] = {&DiskTable[0], "Disk", 1, 1, {true, 10, AmountUnit::kPercent}, {}, {}, "C.Size"};
  TuningCount = 2;
  TuningInUse = true;
  ResetLevels();
  StartStateRecord(1000);
  CarriedThreshold warning{"Mail.Dead", '>', 10, false, true, 1000, true, 8, "", "", 1000,
                           true, 1, 1, 0};
  CarriedThreshold pending{"Disk.C.Free", '<', 4096, true, false, 1000, true, 3, "", "", 1000,
                           true, 0, 2, 2};
  EXPECT_EQ(CarryOverThresholds({warning, pending}), 1);
  EXPECT_EQ(ThresholdLevel(&MailTable[0]).level, 1);
  int alarmed = MailTable[0].alarmed;   // a copy: the record is packed
  EXPECT_EQ(alarmed, 1);
  LevelState disk = ThresholdLevel(&DiskTable[0]);
  EXPECT_EQ(disk.level, 0);
  EXPECT_EQ(disk.pendingLevel, 2);
  EXPECT_EQ(disk.pendingPasses, 2);
  alarmed = DiskTable[0].alarmed;
  EXPECT_EQ(alarmed, 0);

  MailTable[0].alarmed = 0;
  ResetLevels();
  EXPECT_EQ(CarryOverThresholds({{"Mail.Dead", '>', 10, true, true, 1000, true, 15, "", "", 1000}}),
            1);
  EXPECT_EQ(ThresholdLevel(&MailTable[0]).level, 2);

  // An untuned threshold beside them: the file written before the first pass tells the level
  // its carried crossing gives, as each pass does, not normal.
  Configure(MailTable[5], '>', 3);
  StartStateRecord(1000);
  EXPECT_EQ(CarryOverThresholds({Raised("Mail.Waiting", '>', 3)}), 1);
  WriteStartState();
  EXPECT_NE(fake::FileContent(kStateFileName).find("marlow_level{statistic=\"Mail.Waiting\",operator=\">\"} 2\n"),
            std::string::npos);
}

}  // namespace
