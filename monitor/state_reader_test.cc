// Tests of the state file's reader: what the task writes reads back as it was meant, and a file
// whose parts do not agree is refused with the reason.
#include "monitor/state_reader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "config/model.h"
#include "config/tuning.h"
#include "monitor/carry.h"
#include "monitor/evaluate.h"
#include "monitor/state.h"
#include "monitor/task.h"
#include "tests/fake_nnotes.h"
#include "tests/model_fixture.h"
#include "tests/testdata.h"

namespace {

// Runs the state file's reader against two sources: files that the monitoring task itself writes
// against faked statistics, and files put together by hand from text pieces. For the first kind a
// test activates table entries, starts a state record, drives passes through Pass and then checks
// what ReadStateFile fills in. For the second, a table pairs each text with the reason expected,
// so that the checks across lines are met one at a time. The last test also feeds a written file
// back into the task and goes on passing. The tests work on the program's global tables, so
// entries are set before the record is started and passes are run.
class StateReaderTest : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    // The environment belongs to the whole process, so a value inherited from the shell or left by
    // another test would otherwise reach these tests.
    unsetenv(kStateFileVariable);
  }
  static void Activate(ThresholdEntry* entry, char op, std::int32_t threshold) {
    entry->active = 1;
    entry->op = op;
    entry->threshold = threshold;
  }
  // Runs one pass over exactly these statistics; a monitored one left out of the list is not found
  // by it. What the pass prints is captured and dropped. GoogleTest allows one stderr capture at a
  // time, so this must not be called while a caller is capturing.
  void Pass(std::vector<fake::Statistic> statistics) {
    fake::SetStatistics(std::move(statistics));
    testing::internal::CaptureStderr();
    RunMonitoringPass();
    testing::internal::GetCapturedStderr();
  }
};

TEST_F(StateReaderTest, WhatTheTaskWritesReadsBack) {
  Activate(&MailTable[0], '>', 10);    // Dead: crossed, raised, then not read
  Activate(&MemTable[3], '<', 100);    // Free: its stored text differs from the number compared
  Activate(&MailTable[2], '>', 5);     // TotalRouted: never read
  FacilityTable[2].monitored = FacilityTable[7].monitored = 1;
  ForwardList[ForwardCount++] = ForwardEntry{'M', 'B', "true", ""};
  MonitorInterval = 3;
  StartStateRecord(500);
  Pass({{"Mem", "Free", kValueText, "250.75"}, {"Mail", "Dead", kValueNumber, "", 15}});
  // Two facilities are monitored, so each pass traverses twice: calls 1 and 2 belong to the first
  // pass, 3 and 4 to the second. Failing the fourth leaves Mem read and Mail unread in the same
  // pass.
  fake::Fail("TraverseStatistics", kStatusStoreUnreadable, 4);   // the second pass's Mail
  Pass({{"Mem", "Free", kValueText, "250.75"}, {"Mail", "Dead", kValueNumber, "", 15}});

  StateReading state;
  std::string problem;
  // An assertion that stops the test, as the checks below would only compare defaults: a refused
  // file leaves the state reset. The file's content is printed because the problem alone may not
  // show which line is at fault.
  ASSERT_TRUE(ReadStateFile(kStateFileName, true, &state, &problem)) << problem << "\n"
                                                                     << fake::FileContent(kStateFileName);
  EXPECT_TRUE(state.up);
  EXPECT_TRUE(state.configured && state.passed);
  // 3 units of 500 ms are 1.5 s, so the file must carry fractions of a second.
  EXPECT_EQ(state.interval, 1.5);
  EXPECT_FALSE(state.storeReadable);
  // Dead crossed in the first pass and ran the command once; the failed second pass adds none.
  EXPECT_EQ(state.abnormalCommands, 1);
  ASSERT_EQ(state.thresholds.size(), 3u);
  // The reader keeps the order of the file, which here puts Mem before Mail although Mail's entry
  // was activated first.
  const ThresholdReading& free = state.thresholds[0];
  EXPECT_EQ(free.statistic, "Mem.Free");
  EXPECT_EQ(free.op, "<");
  EXPECT_TRUE(free.read && free.hasValue && free.hasStored);
  // The comparison uses the integer 250, while the text keeps 250.75; 250 is not below 100, so
  // nothing is crossed.
  EXPECT_EQ(free.value, 250);
  EXPECT_EQ(free.stored, "250.75");
  EXPECT_FALSE(free.crossed || free.alarm);
  const ThresholdReading& dead = state.thresholds[1];
  EXPECT_EQ(dead.statistic, "Mail.Dead");
  EXPECT_EQ(dead.threshold, 10);
  // A failed read does not clear what the last good one found: the crossing, the alarm and the
  // value 15 stay, and a time of reading is added because the value is no longer from the last
  // pass.
  EXPECT_TRUE(dead.crossed && dead.alarm && dead.hasValue && dead.hasReadAt);
  EXPECT_FALSE(dead.read);
  EXPECT_EQ(dead.unreadReason, "store unreadable");
  EXPECT_EQ(dead.value, 15);
  // Only shows that a real Unix time in seconds was written, not the default 0 or a time counted
  // from the start of the process.
  EXPECT_GT(dead.since, 1.7e9);
  const ThresholdReading& routed = state.thresholds[2];
  EXPECT_EQ(routed.statistic, "Mail.TotalRouted");
  EXPECT_FALSE(routed.read || routed.hasValue || routed.hasReadAt);
  EXPECT_EQ(routed.unreadReason, "store unreadable");   // its facility could not be read

  // And the file of a start that failed.
  StartStateRecord(500);
  // No interval is written for such a start, and the reader accepts that only if the task is down
  // and no counters, durations or thresholds are given. Reusing the same state object also shows
  // that the earlier figures are cleared.
  WriteStopState();
  ASSERT_TRUE(ReadStateFile(kStateFileName, true, &state, &problem)) << problem;
  EXPECT_FALSE(state.up || state.configured || state.passed);
}

// Files whose lines each look right but do not agree with each other, or with what the task
// writes: each refused, for the reason given.
TEST_F(StateReaderTest, AFileWhosePartsDoNotAgreeIsRefused) {
  const std::string head =
      "marlow_up 1\nmarlow_build_info{version=\"1.0\"} 1\nmarlow_interval_seconds 60\n";
  // Having these two lines is what tells the reader that a pass was made; rows without them
  // describe a file from before the first pass.
  const std::string durations =
      "marlow_pass_duration_seconds 0\nmarlow_pass_duration_seconds_max 0.01\n";
  const std::string tail =
      "marlow_commands_total{state=\"abnormal\"} 0\nmarlow_commands_total{state=\"normal\"} 0\n"
      "marlow_command_failures_total 0\nmarlow_store_readable 1\n";
  const std::string l = "{statistic=\"Mail.Dead\",operator=\">\"}";
  // The four samples that every threshold needs. Their order matters to the table: one row cuts
  // off the first line to replace the threshold, another replaces the figure after the last blank,
  // which is the time.
  const std::string threshold = "marlow_threshold" + l + " 10\nmarlow_crossed" + l +
                                " 0\nmarlow_alarm" + l + " 0\nmarlow_alarm_changed_timestamp_seconds" +
                                l + " 1765790527\n";
  const std::string value = "marlow_statistic_value{statistic=\"Mail.Dead\"} 3\n";
  const std::string unread = "marlow_statistic_unread{statistic=\"Mail.Dead\",reason=\"no such statistic\"} 1\n";
  // Goes with a value whenever the statistic is unread, and must be absent when it was read in the
  // last pass.
  const std::string readAt = "marlow_statistic_read_timestamp_seconds{statistic=\"Mail.Dead\"} 1765790527\n";
  const std::string notYet = "marlow_statistic_unread{statistic=\"Mail.Dead\",reason=\"not yet read\"} 1\n";
  // Times an hour ahead of the reader's clock, as a task writes them before its clock is set
  // back; the file itself is marked now.
  const std::string ahead = std::to_string(static_cast<long long>(std::time(nullptr)) + 3600);
  const struct {
    const char* what;
    std::string text;
    const char* reason;   // nullptr: sound
    int modifiedAhead = 0;   // seconds ahead of now that the file was modified
  } cases[] = {
      {"sound", head + durations + value + threshold + tail, nullptr},
      {"sound, unread with its last value", head + durations + value + unread + readAt + threshold + tail, nullptr},
      {"sound, before the first pass with what the last run knew",
       head + value + notYet + readAt + threshold + tail, nullptr},
      {"sound, before the first pass knowing nothing", head + notYet + threshold + tail, nullptr},
      {"sound, times ahead of the reader's clock",
       head + durations + value + unread +
           "marlow_statistic_read_timestamp_seconds{statistic=\"Mail.Dead\"} " + ahead + "\n" +
           threshold.substr(0, threshold.rfind(' ') + 1) + ahead + "\n" + tail,
       nullptr},
      {"modified more than 10 s ahead", head + durations + value + threshold + tail,
       "modified in the future", 60},
      {"sound, with levels",
       head + durations + value + threshold + "marlow_level" + l + " 1\nmarlow_level_pending" + l +
           " 2\nmarlow_level_pending_passes" + l + " 2\n" + tail,
       nullptr},
      {"a level without its pending change",
       head + durations + value + threshold + "marlow_level" + l + " 1\n" + tail,
       "lacks one of its level samples"},
      {"a pending change of no passes",
       head + durations + value + threshold + "marlow_level" + l + " 1\nmarlow_level_pending" + l +
           " 2\nmarlow_level_pending_passes" + l + " 0\n" + tail,
       "does not add up"},
      {"a level past critical",
       head + durations + value + threshold + "marlow_level" + l + " 3\n" + tail,
       "marlow_level is out of its range"},
      {"up without the interval", "marlow_up 1\nmarlow_build_info{version=\"1.0\"} 1\n",
       "it says marlowd runs but lacks marlow_interval_seconds"},
      {"the interval without the counters", head, "it lacks one of its counters"},
      {"a duration without its longest", head + "marlow_pass_duration_seconds 0\n" + tail,
       "without the other"},
      {"the last pass longer than the longest",
       head + "marlow_pass_duration_seconds 1\nmarlow_pass_duration_seconds_max 0.5\n" + tail,
       "longer than its longest"},
      {"a threshold read without a pass", head + value + threshold + tail, "no pass was made"},
      {"not yet read after a pass", head + durations + value + notYet + readAt + threshold + tail,
       "not yet read after a pass"},
      {"a sample given twice, its labels in another order",
       head + durations + value + threshold +
           "marlow_crossed{operator=\">\",statistic=\"Mail.Dead\"} 1\n" + tail,
       "marlow_crossed is given twice"},
      {"read, but no value", head + durations + threshold + tail, "lacks one of its samples"},
      {"read, with a time of reading", head + durations + value + readAt + threshold + tail,
       "lacks one of its samples"},
      {"unread with a value but no time", head + durations + value + unread + threshold + tail,
       "lacks one of its samples"},
      {"a value of no threshold",
       head + durations + value + threshold + "marlow_statistic_value{statistic=\"Mem.Free\"} 1\n" + tail,
       "the statistic Mem.Free has no threshold"},
      {"an unknown reason",
       head + durations + threshold + "marlow_statistic_unread{statistic=\"Mail.Dead\",reason=\"bored\"} 1\n" + tail,
       "unknown reason"},
      {"an operator that compares nothing",
       head + durations + "marlow_threshold{statistic=\"Mail.Dead\",operator=\"=\"} 1\n" + tail,
       "compares nothing"},
      {"a label too many",
       head + durations + "marlow_alarm{statistic=\"Mail.Dead\",operator=\">\",x=\"1\"} 0\n" + tail,
       "other labels"},
      {"a timestamp after the value", "marlow_up 1 1765790527\n", "damaged at line 1"},
      {"two signs", "marlow_up +-1\n", "damaged at line 1"},
      {"a stored text given twice",
       head + durations + value + "# marlow_statistic_text{statistic=\"Mail.Dead\"} \"3.5\"\n"
       "# marlow_statistic_text{statistic=\"Mail.Dead\"} \"3.5\"\n" + threshold + tail,
       "given twice"},
      {"a threshold beyond 32 bits", head + durations + value +
       "marlow_threshold" + l + " 4294967296\n" + threshold.substr(threshold.find('\n') + 1) + tail,
       "out of its range"},
  };
  testdata::TempDir dir;
  std::string path = dir.File("marlowd.prom");
  for (const auto& c : cases) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement. Were it
    // still open, a later flush would overwrite the modification time set below.
    std::ofstream(path, std::ios::trunc) << c.text;
    if (c.modifiedAhead != 0) {
      // The first entry is the access time, the second the modification time, which is the one the
      // reader checks. 60 s is well past the 10 s tolerated.
      struct timespec times[2] = {{std::time(nullptr) + c.modifiedAhead, 0},
                                  {std::time(nullptr) + c.modifiedAhead, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    StateReading state;
    std::string problem;
    bool sound = ReadStateFile(path.c_str(), false, &state, &problem);
    // Expectations rather than assertions, so that one failing row does not hide the rows after
    // it.
    EXPECT_EQ(sound, c.reason == nullptr) << c.what << ": " << problem;
    if (c.reason == nullptr) continue;
    EXPECT_NE(problem.find(c.reason), std::string::npos) << c.what << ": " << problem;
    // This prefix is given only once the file has been read, so a row cannot pass because the file
    // was missing or could not be opened.
    EXPECT_TRUE(problem.starts_with("the state file " + path + " cannot be trusted: ")) << problem;
    // Some rows fail after a threshold has already been added to the state, such as the value of
    // Mem.Free, which has no threshold; the refusal must still leave nothing behind.
    EXPECT_TRUE(state.thresholds.empty()) << c.what;
  }
}

// With the tuning in use the file tells each threshold's level and pending change; a run that
// keeps alarms takes both over and goes on counting where the last run stopped.
TEST_F(StateReaderTest, LevelsAndPendingChangesReadBackAndCarryOver) {
  Activate(&MailTable[0], '>', 10);    // Dead: tuned, warning at 7 after 3 passes
  Activate(&MailTable[5], '>', 5);     // Waiting: not tuned
  FacilityTable[7].monitored = 1;
  TuningTable[0] = {&MailTable[0], "Mail", 3, 1, {}, {true, 7, AmountUnit::kPlain}, {}, nullptr};
  TuningCount = 1;
  TuningInUse = true;
  ResetLevels();
  MonitorInterval = 3;
  StartStateRecord(500);
  // 8 is over Dead's warning at 7 but not over 10, so a change to level 1 begins and has stood 1
  // of its 3 passes. Waiting has no tuning, so 6 over 5 makes it critical at once with nothing
  // pending.
  Pass({{"Mail", "Dead", kValueNumber, "", 8}, {"Mail", "Waiting", kValueNumber, "", 6}});

  StateReading state;
  std::string problem;
  ASSERT_TRUE(ReadStateFile(kStateFileName, true, &state, &problem)) << problem;
  ASSERT_EQ(state.thresholds.size(), 2u);
  const ThresholdReading& dead = state.thresholds[0];
  EXPECT_TRUE(dead.hasLevel);
  EXPECT_EQ(dead.level, 0);
  EXPECT_EQ(dead.pendingLevel, 1);
  EXPECT_EQ(dead.pendingPasses, 1);
  const ThresholdReading& waiting = state.thresholds[1];
  EXPECT_TRUE(waiting.hasLevel);
  EXPECT_EQ(waiting.level, 2);
  EXPECT_EQ(waiting.pendingPasses, 0);

  // The restart: the pending change has stood one pass, and two more make it count.
  setenv(kKeepAlarmsVariable, "1", 1);
  // Levels are reset before the file is taken over, so the count of 1 expected below has to come
  // from the file.
  ResetLevels();
  StartStateRecord(500);
  testing::internal::CaptureStderr();
  CarryOverFromStateFile(StateFilePath());
  testing::internal::GetCapturedStderr();
  unsetenv(kKeepAlarmsVariable);
  EXPECT_EQ(ThresholdLevel(&MailTable[0]).pendingPasses, 1);
  // The second pass in a row, still short of 3, so the level stays 0; the next one completes the
  // count and makes it 1.
  Pass({{"Mail", "Dead", kValueNumber, "", 8}});
  EXPECT_EQ(ThresholdLevel(&MailTable[0]).level, 0);
  Pass({{"Mail", "Dead", kValueNumber, "", 8}});
  EXPECT_EQ(ThresholdLevel(&MailTable[0]).level, 1);
  EXPECT_NE(fake::FileContent(kStateFileName).find("marlow_level{statistic=\"Mail.Dead\",operator=\">\"} 1\n"),
            std::string::npos);
}

}  // namespace
