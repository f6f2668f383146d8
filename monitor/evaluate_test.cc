// Tests of the statistic evaluation: routing, threshold lookup, trace line and alarm transitions.
#include "monitor/evaluate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>
#include <unistd.h>

#include "config/model.h"
#include "config/tuning.h"
#include "tests/fake_nnotes.h"
#include "tests/model_fixture.h"

namespace {

ThresholdEntry* Entry(ThresholdEntry* table, int count, const char* statName) {
  for (int i = 0; i < count; ++i)
    if (std::strcmp(table[i].statName, statName) == 0) return &table[i];
  ADD_FAILURE() << "no entry " << statName;
  return &table[0];
}

ThresholdEntry* Mail(const char* name) { return Entry(MailTable, 7, name); }
ThresholdEntry* Mem(const char* name) { return Entry(MemTable, 5, name); }
ThresholdEntry* Disk(const char* name) { return Entry(DiskTable, 49, name); }
ThresholdEntry* Server(const char* name) { return Entry(ServerTable, 23, name); }

// The entry's alarm flag by value: the record is packed, so its fields cannot be bound to references.
std::int32_t Alarmed(const ThresholdEntry* entry) { return entry->alarmed; }

void Activate(ThresholdEntry* entry, char op, std::int32_t threshold) {
  entry->active = 1;
  entry->op = op;
  entry->threshold = threshold;
}

// A fresh model with an allocated ForwardList and a directory for the commands' output.
class EvaluateTest : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    char pattern[] = "/tmp/evaluate_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    ModelTest::TearDown();
    std::string command = "rm -rf '" + dir_ + "'";
    [[maybe_unused]] int outcome = std::system(command.c_str());
  }

  // Adds a rule whose command appends "tag statname value" to out.txt.
  void AddRule(char eventType, char severityClass, const std::string& tag) {
    ForwardEntry& rule = ForwardList[ForwardCount++];
    rule.eventType = eventType;
    rule.severityClass = severityClass;
    std::strcpy(rule.command, "echo");
    std::string arguments = tag + " {StatName} {Value} >> " + dir_ + "/out.txt";
    ASSERT_LT(arguments.size(), sizeof rule.arguments);
    std::strcpy(rule.arguments, arguments.c_str());
  }

  // Evaluates a number statistic; answers what went to standard error.
  std::string Evaluate(const char* facility, const char* name, double number) {
    testing::internal::CaptureStderr();
    Status status = EvaluateStatistic(nullptr, facility, name, kValueNumber, &number);
    std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0);
    return trace;
  }

  std::string EvaluateText(const char* facility, const char* name, const char* text) {
    testing::internal::CaptureStderr();
    Status status = EvaluateStatistic(nullptr, facility, name, kValueText, text);
    std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0);
    return trace;
  }

  // What the commands wrote since the last call.
  std::string TakeOutput() {
    std::string path = dir_ + "/out.txt";
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    unlink(path.c_str());
    return text.str();
  }

  std::string dir_;
};

struct TransitionCase {
  char op;
  std::int32_t alarmedBefore;
  double value;
  const char* commands;   // what the commands wrote
  std::int32_t alarmedAfter;
};

TEST_F(EvaluateTest, FollowsTheAlarmStateTable) {
  const char* raise12 = "b1 Mail.Dead 12\nb2 Mail.Dead 12\nb3 Mail.Dead 12\n";
  const char* raise9 = "b1 Mail.Dead 9\nb2 Mail.Dead 9\nb3 Mail.Dead 9\n";
  const TransitionCase cases[] = {
      {'>', 0, 12, raise12, 1},
      {'>', 0, 10, "", 0},
      {'>', 0, 3, "", 0},
      {'>', 1, 10, "g1 Mail.Dead 10\n", 0},
      {'>', 1, 3, "g1 Mail.Dead 3\n", 0},
      {'>', 1, 12, "", 1},
      {'<', 0, 9, raise9, 1},
      {'<', 0, 10, "", 0},
      {'<', 0, 12, "", 0},
      {'<', 1, 10, "g1 Mail.Dead 10\n", 0},
      {'<', 1, 9, "", 1},
      {' ', 0, 12, "", 0},
      {' ', 1, 3, "", 1},
      {'=', 0, 10, "", 0},
      {'!', 1, -4, "", 1},
  };
  // Rows of other types and severities stand between the Mail rows.
  AddRule('M', 'B', "b1");
  AddRule('S', 'B', "sb");
  AddRule('M', 'G', "g1");
  AddRule('M', 'B', "b2");
  AddRule('E', 'G', "eg");
  AddRule('M', 'G', "g2");
  AddRule('M', 'B', "b3");
  for (const TransitionCase& c : cases) {
    ThresholdEntry* entry = Mail("Dead");
    Activate(entry, c.op, 10);
    entry->alarmed = c.alarmedBefore;
    std::string trace = Evaluate("Mail", "Dead", c.value);
    std::string expected = "Mail.Dead - " + std::to_string(static_cast<int>(c.value)) + c.op +
                           "10?\n";
    SCOPED_TRACE(testing::Message() << "op '" << c.op << "' alarmed " << c.alarmedBefore
                                    << " value " << c.value);
    EXPECT_EQ(trace, expected);
    EXPECT_EQ(TakeOutput(), c.commands);
    EXPECT_EQ(Alarmed(entry), c.alarmedAfter);
  }
}

TEST_F(EvaluateTest, ReadsTheValueTextAsAnInteger) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  const struct {
    const char* text;
    std::int32_t reading;
  } cases[] = {
      {"12", 12},          {"  \t\n-7x", -7},     {"+3", 3},
      {"99.99", 99},       {"-2.7", -2},          {"0.5", 0},
      {"1e5", 1},          {"abc", 0},            {"", 0},
      {"- 5", 0},          {"--1", 0},            {"+-1", 0},
      {"007", 7},          {"2147483647", kMax},  {"2147483648", kMax},
      {"-2147483648", kMin}, {"-2147483649", kMin}, {"99999999999999999999999999", kMax},
      {"-99999999999999999999999999", kMin},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadInteger(c.text), c.reading) << "text: " << c.text;
}

TEST_F(EvaluateTest, ComparesATextStatisticByItsLeadingNumber) {
  AddRule('S', 'B', "sb");
  ThresholdEntry* entry = Server("Version.Notes");
  Activate(entry, '>', 3);
  EXPECT_EQ(EvaluateText("Server", "Version.Notes", "Release 4.6"),
            "Server.Version.Notes - 0>3?\n");
  EXPECT_EQ(TakeOutput(), "");
  EXPECT_EQ(EvaluateText("Server", "Version.Notes", " 5.0a"), "Server.Version.Notes - 5>3?\n");
  // The value is one word: its leading blank becomes "_".
  EXPECT_EQ(TakeOutput(), "sb Server.Version.Notes _5.0a\n");
  EXPECT_EQ(Alarmed(entry), 1);
}

TEST_F(EvaluateTest, PassesOverStatisticsWithoutAnActiveEntry) {
  AddRule('M', 'B', "mb");
  AddRule('S', 'B', "sb");
  AddRule('E', 'B', "eb");
  Activate(Mail("Dead"), '>', 0);
  Activate(Server("Trans.PerMinute "), '>', 0);
  Mem("Free")->op = '>';   // configured op, but never activated
  const struct {
    const char* facility;
    const char* name;
  } cases[] = {
      {"Mail", "dead"},             {"mail", "Dead"},   {"Mail", "Dead "},
      {"Mail ", "Dead"},            {"Mail", "Waiting"}, {"Mem", "Free"},
      {"Server", "Trans.PerMinute"}, {"OS", "Dead"},     {"Sem", "Dead"},
      {"Stats", "Dead"},            {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Evaluate(c.facility, c.name, 5), "") << c.facility << "/" << c.name;
    EXPECT_EQ(TakeOutput(), "") << c.facility << "/" << c.name;
  }
  // The name with its trailing blank is the entry's own.
  EXPECT_EQ(Evaluate("Server", "Trans.PerMinute ", 5), "Server.Trans.PerMinute  - 5>0?\n");
  EXPECT_EQ(TakeOutput(), "sb Server.Trans.PerMinute 5\n");   // the shell splits at the blanks
}

TEST_F(EvaluateTest, WithoutAnAbnormalRuleTheAlarmStaysClear) {
  AddRule('M', 'G', "g1");
  AddRule('S', 'B', "sb");
  ThresholdEntry* entry = Mail("Waiting");
  Activate(entry, '>', 10);
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(Evaluate("Mail", "Waiting", 50), "Mail.Waiting - 50>10?\n");
    EXPECT_EQ(TakeOutput(), "");
    EXPECT_EQ(Alarmed(entry), 0);
  }
}

TEST_F(EvaluateTest, WithoutANormalRuleTheAlarmStaysRaised) {
  AddRule('M', 'B', "b1");
  AddRule('S', 'G', "sg");
  ThresholdEntry* entry = Mail("Waiting");
  Activate(entry, '>', 10);
  Evaluate("Mail", "Waiting", 50);
  EXPECT_EQ(TakeOutput(), "b1 Mail.Waiting 50\n");
  Evaluate("Mail", "Waiting", 1);
  EXPECT_EQ(TakeOutput(), "");
  EXPECT_EQ(Alarmed(entry), 1);
  // Still raised: a later crossing runs nothing.
  Evaluate("Mail", "Waiting", 60);
  EXPECT_EQ(TakeOutput(), "");
  EXPECT_EQ(Alarmed(entry), 1);
}

TEST_F(EvaluateTest, DiskAndMemShareTheirRulesButKeepTheirOwnAlarms) {
  AddRule('E', 'B', "e1");
  AddRule('E', 'G', "eg");
  AddRule('E', 'B', "e2");
  ThresholdEntry* disk = Disk("C.Free");
  ThresholdEntry* mem = Mem("Free");
  Activate(disk, '<', 100);
  Activate(mem, '<', 100);
  Evaluate("Disk", "C.Free", 20);
  EXPECT_EQ(TakeOutput(), "e1 Disk.C.Free 20\ne2 Disk.C.Free 20\n");
  Evaluate("Mem", "Free", 30);
  EXPECT_EQ(TakeOutput(), "e1 Mem.Free 30\ne2 Mem.Free 30\n");
  EXPECT_EQ(Alarmed(disk), 1);
  EXPECT_EQ(Alarmed(mem), 1);

  Evaluate("Mem", "Free", 500);
  EXPECT_EQ(TakeOutput(), "eg Mem.Free 500\n");
  EXPECT_EQ(Alarmed(mem), 0);
  EXPECT_EQ(Alarmed(disk), 1);
  Evaluate("Disk", "C.Free", 20);
  EXPECT_EQ(TakeOutput(), "");
}

TEST_F(EvaluateTest, RoutesEachFacilityToItsOwnEventType) {
  AddRule('C', 'B', "c");
  AddRule('M', 'B', "m");
  AddRule('R', 'B', "r");
  AddRule('E', 'B', "e");
  AddRule('S', 'B', "s");
  Activate(Entry(CommTable, 1, "NumOld SessionsClosed"), '>', 0);
  Activate(Entry(ReplicaTable, 5, "Failed"), '>', 0);
  Activate(Mail("Dead"), '>', 0);
  Activate(Mem("Allocated"), '>', 0);
  Activate(Disk("Volumes"), '>', 0);
  Activate(Server("Users"), '>', 0);
  Evaluate("Comm", "NumOld SessionsClosed", 1);
  Evaluate("Replica", "Failed", 1);
  Evaluate("Mail", "Dead", 1);
  Evaluate("Mem", "Allocated", 1);
  Evaluate("Disk", "Volumes", 1);
  Evaluate("Server", "Users", 1);
  EXPECT_EQ(TakeOutput(),
            "c Comm.NumOld SessionsClosed 1\nr Replica.Failed 1\nm Mail.Dead 1\n"
            "e Mem.Allocated 1\ne Disk.Volumes 1\ns Server.Users 1\n");
}

TEST_F(EvaluateTest, WithoutRulesOnlyTraces) {
  ThresholdEntry* entry = Mail("Dead");
  Activate(entry, '>', 10);
  EXPECT_EQ(Evaluate("Mail", "Dead", 12), "Mail.Dead - 12>10?\n");
  EXPECT_EQ(Alarmed(entry), 0);
  EXPECT_EQ(TakeOutput(), "");
  EXPECT_EQ(fake::CallsText(), "FormatStatistic Mail.Dead\n");
}

TEST_F(EvaluateTest, AStatisticThatCannotBeFormattedIsPassedOver) {
  ThresholdEntry* dead = Mail("Dead");
  ThresholdEntry* waiting = Mail("Waiting");
  Activate(dead, '>', 10);
  Activate(waiting, '>', 10);
  AddRule('M', 'B', "b");
  AddRule('M', 'G', "g");
  EXPECT_EQ(Evaluate("Mail", "Dead", 12), "Mail.Dead - 12>10?\n");
  // The second statistic of the pass cannot be formatted: the texts still hold the first's,
  // which must not be compared or forwarded under its name.
  fake::Fail("FormatStatistic", 0x010C, 2);
  EXPECT_EQ(Evaluate("Mail", "Waiting", 3), "");
  EXPECT_EQ(Alarmed(waiting), 0);
  // A raised alarm stays as it is when its statistic cannot be formatted.
  fake::Fail("FormatStatistic", 0x010C, 3);
  EXPECT_EQ(Evaluate("Mail", "Dead", 2), "");
  EXPECT_EQ(Alarmed(dead), 1);
  EXPECT_EQ(TakeOutput(), "b Mail.Dead 12\n");
}

// Every command of an event gets the event's data in its environment: on a crossing and on the
// return, the same statistic, operator, threshold and server, with the value of the moment.
TEST_F(EvaluateTest, CommandsGetTheEventInTheirEnvironment) {
  ThresholdEntry* entry = Disk("C.Free");
  Activate(entry, '<', 100);
  AddRule('E', 'B', "b1");
  AddRule('E', 'B', "b2");
  AddRule('E', 'G', "g");
  auto expected = [](const char* value, const char* state) {
    return std::vector<std::string>{
        "MARLOW_STATISTIC=Disk.C.Free", std::string("MARLOW_VALUE=") + value,
        "MARLOW_OPERATOR=<",            "MARLOW_THRESHOLD=100",
        std::string("MARLOW_STATE=") + state, "MARLOW_EVENT_TYPE=Resource",
        std::string("MARLOW_SERVER=") + fake::kServerName};
  };
  EvaluateText("Disk", "C.Free", "12 $(x) -rf");
  Evaluate("Disk", "C.Free", 500.25);
  const std::vector<fake::Command>& commands = fake::Commands();
  ASSERT_EQ(commands.size(), 3u);
  // The value arrives unfiltered: an environment variable is data, not syntax.
  EXPECT_EQ(commands[0].environment, expected("12 $(x) -rf", "abnormal"));
  EXPECT_EQ(commands[1].environment, expected("12 $(x) -rf", "abnormal"));
  EXPECT_EQ(commands[2].environment, expected("500.25", "normal"));
  EXPECT_EQ(TakeOutput(),
            "b1 Disk.C.Free 12_x_-rf\nb2 Disk.C.Free 12_x_-rf\ng Disk.C.Free 500.25\n");
}

// A threshold tuned as administrators tune one, with rules that write their tag, the value and
// the level they were told.
class LevelTest : public EvaluateTest {
 protected:
  void SetUp() override {
    EvaluateTest::SetUp();
    AddLevelRule('B', "b");
    AddLevelRule('G', "g");
    AddLevelRule('G', "g2");
    AddLevelRule('W', "w");
    ResetLevels();
  }

  void AddLevelRule(char severityClass, const std::string& tag) {
    std::string arguments = tag + " {Value} $MARLOW_LEVEL >> " + dir_ + "/out.txt";
    char* command;
    char* target;
    if (severityClass == 'W') {
      WarningRule& rule = WarningList[WarningCount++];
      rule.eventType = 'M';
      command = rule.command;
      target = rule.arguments;
    } else {
      ForwardEntry& rule = ForwardList[ForwardCount++];
      rule.eventType = 'M';
      rule.severityClass = severityClass;
      command = rule.command;
      target = rule.arguments;
    }
    std::strcpy(command, "echo");
    std::strcpy(target, arguments.c_str());
  }

  // Tunes Mail.Dead: op and threshold, passes, and warning and clear where not 0.
  void Tune(char op, std::int32_t threshold, std::int32_t forPasses, std::int32_t clearFor,
            std::int32_t warning, std::int32_t clear) {
    ThresholdEntry* entry = Mail("Dead");
    Activate(entry, op, threshold);
    entry->alarmed = 0;
    TuningTable[0] = {entry, "Mail", forPasses, clearFor, {}, {}, {}, nullptr};
    if (warning != 0) TuningTable[0].warning = {true, warning, AmountUnit::kPlain};
    if (clear != 0) TuningTable[0].clear = {true, clear, AmountUnit::kPlain};
    TuningCount = 1;
    TuningInUse = true;
    ResetLevels();
  }
};

struct SequenceCase {
  const char* what;
  char op;
  std::int32_t forPasses, clearFor, warning, clear;
  std::vector<double> values;
  const char* commands;        // what the rules wrote, in order
  std::int32_t levelAfter;
};

// Sequences of values against for, clear_for, clear and warning: each level change runs its
// rules once, and a change that stands fewer passes than it must runs nothing.
TEST_F(LevelTest, RunsEachLevelChangeOnceAfterItsPasses) {
  const SequenceCase cases[] = {
      {"flapping under for = 3", '>', 3, 1, 0, 0, {12, 5, 12, 5, 12, 12, 5, 12, 5, 12}, "", 0},
      {"standing for = 3", '>', 3, 1, 0, 0, {12, 12, 12, 13, 5}, "b 12 critical\ng 5 normal\n", 0},
      {"one pass back is not a return under clear_for = 2", '>', 1, 2, 0, 0, {12, 5, 12, 5, 5, 5},
       "b 12 critical\ng 5 normal\n", 0},
      {"hovering at the line clears once under clear", '>', 1, 1, 0, 8,
       {11, 10, 11, 9, 11, 10, 8, 9, 10}, "b 11 critical\ng 8 normal\n", 0},
      {"warning, critical, back to warning, critical, normal", '>', 1, 1, 7, 0,
       {8, 12, 9, 12, 3}, "w 8 warning\nb 12 critical\nb 12 critical\ng 3 normal\n", 0},
      {"warning standing while it stays", '>', 1, 1, 7, 0, {8, 9, 10}, "w 8 warning\n", 1},
      {"from normal to critical under for = 2 runs no warning rule", '>', 2, 1, 7, 0,
       {12, 12}, "b 12 critical\n", 2},
      // A change goes no further than every pass of its count reached: above the warning for
      // three passes, above the value for one, is a warning.
      {"warning twice then one critical pass under for = 3", '>', 3, 1, 7, 0, {8, 8, 12},
       "w 12 warning\n", 1},
      {"one critical pass then two at warning under for = 3", '>', 3, 1, 7, 0, {12, 8, 8},
       "w 8 warning\n", 1},
      {"one pass at warning then one at normal under clear_for = 2", '>', 1, 2, 7, 0,
       {12, 8, 3}, "b 12 critical\n", 1},
      {"below: warning, critical, held at critical above clear, normal past it", '<', 1, 1, 20, 25,
       {15, 5, 22, 24, 26}, "w 15 warning\nb 5 critical\ng 26 normal\n", 0},
      {"hovering at the line with a warning level raises once under clear", '>', 1, 1, 7, 5,
       {11, 10, 11, 9, 11, 6, 11, 4}, "b 11 critical\ng 4 normal\n", 0},
      {"held at warning above clear, not raised again", '>', 1, 1, 7, 5, {8, 6, 8, 6, 4},
       "w 8 warning\ng 4 normal\n", 0},
      {"a value at a line is not beyond it", '<', 1, 1, 20, 0, {20, 10, 10}, "w 10 warning\n", 1},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.what);
    Tune(c.op, 10, c.forPasses, c.clearFor, c.warning, c.clear);
    for (double value : c.values) Evaluate("Mail", "Dead", value);
    EXPECT_EQ(TakeOutput(), c.commands);
    LevelState state = ThresholdLevel(Mail("Dead"));
    EXPECT_EQ(state.level, c.levelAfter);
    EXPECT_EQ(Alarmed(Mail("Dead")), c.levelAfter != 0 ? 1 : 0);
  }
}

// A pending change counts the passes it has stood, and starts again when the value goes back.
TEST_F(LevelTest, CountsThePassesOfAPendingChange) {
  Tune('>', 10, 3, 1, 7, 0);
  Evaluate("Mail", "Dead", 12);
  Evaluate("Mail", "Dead", 8);
  LevelState state = ThresholdLevel(Mail("Dead"));
  EXPECT_EQ(state.level, 0);
  // Both passes were above normal: the change upward has stood two, now towards warning.
  EXPECT_EQ(state.pendingLevel, 1);
  EXPECT_EQ(state.pendingPasses, 2);
  Evaluate("Mail", "Dead", 3);
  state = ThresholdLevel(Mail("Dead"));
  EXPECT_EQ(state.pendingPasses, 0);
  EXPECT_EQ(state.pendingLevel, 0);
  EXPECT_EQ(TakeOutput(), "");
}

// A drive's free space in % compares once the pass has read the drive's size, which comes after
// it; a pass without the size, or with a size of 0, leaves the threshold as it stands.
TEST_F(LevelTest, ComparesAShareWithTheSizeOfTheSamePass) {
  ThresholdEntry* entry = Disk("C.Free");
  Activate(entry, '<', ShareDocumentThreshold('<'));
  TuningTable[0] = {entry, "Disk", 1, 1, {true, 10, AmountUnit::kPercent}, {}, {}, "C.Size"};
  TuningCount = 1;
  TuningInUse = true;
  AddRule('E', 'B', "b");
  AddRule('E', 'G', "g");
  auto pass = [&](double free, double size) {
    BeginLevelPass();
    std::string trace = Evaluate("Disk", "C.Free", free);
    if (size >= 0) trace += Evaluate("Disk", "C.Size", size);
    testing::internal::CaptureStderr();
    EndLevelPass();
    return trace + testing::internal::GetCapturedStderr();
  };
  EXPECT_EQ(pass(90, 1000), "Disk.C.Free - 90<100?\n");
  EXPECT_EQ(Alarmed(entry), 1);
  EXPECT_EQ(pass(5, -1), "");
  EXPECT_EQ(Alarmed(entry), 1);
  // A drive of no size (gone, or not mounted) gives no share either: the alarm stays.
  EXPECT_EQ(pass(90, 0), "");
  EXPECT_EQ(Alarmed(entry), 1);
  EXPECT_EQ(pass(90, 800), "Disk.C.Free - 90<80?\n");
  EXPECT_EQ(Alarmed(entry), 0);
  EXPECT_EQ(TakeOutput(), "b Disk.C.Free 90\ng Disk.C.Free 90\n");
}

// With the tuning in use, every command is told the level, an untuned threshold's as well; the
// warning rules get the warning's value as their threshold.
TEST_F(LevelTest, TellsTheLevelToEveryCommand) {
  Tune('>', 10, 1, 1, 7, 0);
  ThresholdEntry* users = Server("Users");
  Activate(users, '>', 100);
  AddRule('S', 'B', "s");
  Evaluate("Mail", "Dead", 8);
  Evaluate("Server", "Users", 101);
  const std::vector<fake::Command>& commands = fake::Commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].environment.back(), "MARLOW_LEVEL=warning");
  EXPECT_EQ(commands[0].environment[3], "MARLOW_THRESHOLD=7");
  EXPECT_EQ(commands[1].environment.back(), "MARLOW_LEVEL=critical");
  TakeOutput();
}

}  // namespace
