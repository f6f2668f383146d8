// Tests of the alarms carried across a restart: which thresholds of the last run are taken over.
#include "monitor/carry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/model.h"
#include "config/tuning.h"
#include "monitor/evaluate.h"
#include "monitor/state.h"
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

TEST_F(CarryTest, OnlyAnUnchangedActiveThresholdIsRaisedAgain) {
  ASSERT_STREQ(MailTable[0].statName, "Dead");
  ASSERT_STREQ(DiskTable[0].statName, "C.Free");
  ASSERT_STREQ(MailTable[5].statName, "Waiting");
  struct Case {
    CarriedAlarm alarm;
    const ThresholdEntry* raised;   // nullptr: nothing is raised
  } cases[] = {
      {{"Mail.Dead", '>', 10, true, 1000}, &MailTable[0]},
      {{"Disk.C.Free", '<', 500, true, 1000}, &DiskTable[0]},   // a name with a dot of its own
      {{"Mail.Dead", '<', 10, true, 1000}, nullptr},            // operator changed
      {{"Mail.Dead", '>', 11, true, 1000}, nullptr},            // threshold changed
      {{"Mail.Dead", '>', 10.5, true, 1000}, nullptr},
      {{"Mail.Waiting", '>', 3, true, 1000}, nullptr},          // no longer configured
      {{"Mail.Nothing", '>', 10, true, 1000}, nullptr},
      {{"Mai.Dead", '>', 10, true, 1000}, nullptr},
      {{"Mail", '>', 10, true, 1000}, nullptr},
      {{"Mail.Dead ", '>', 10, true, 1000}, nullptr},
      {{"Mail.Dead", '=', 10, true, 1000}, nullptr},
  };
  for (const Case& c : cases) {
    for (ThresholdEntry* entry : {&MailTable[0], &DiskTable[0], &MailTable[5]}) entry->alarmed = 0;
    EXPECT_EQ(CarryOverAlarms({c.alarm}), c.raised != nullptr ? 1 : 0) << c.alarm.statistic;
    for (const ThresholdEntry* entry : {&MailTable[0], &DiskTable[0], &MailTable[5]}) {
      int alarmed = entry->alarmed;   // a copy: the record is packed
      EXPECT_EQ(alarmed, entry == c.raised ? 1 : 0) << c.alarm.statistic << " " << entry->statName;
    }
  }
}

// The since-time comes along: the state file tells the alarm's first change, not the restart,
// also once the first pass has found the statistic still crossed.
TEST_F(CarryTest, TheSinceTimeIsKept) {
  StartStateRecord(1000);
  EXPECT_EQ(CarryOverAlarms({{"Mail.Dead", '>', 10, true, 1700000000.5}, {"Mail.Dead", '>', 10, true, 5}}), 1);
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
  CarriedAlarm warning{"Mail.Dead", '>', 10, false, 1000, true, true, 1, 1, 0};
  CarriedAlarm pending{"Disk.C.Free", '<', 4096, true, 1000, false, true, 0, 2, 2};
  EXPECT_EQ(CarryOverAlarms({warning, pending}), 1);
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
  EXPECT_EQ(CarryOverAlarms({{"Mail.Dead", '>', 10, true, 1000}}), 1);
  EXPECT_EQ(ThresholdLevel(&MailTable[0]).level, 2);
}

}  // namespace
