// Tests of the command template expansion and of running a forwarded command.
#include "monitor/forward.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/alloc_failure.h"
#include "tests/fake_nnotes.h"

namespace {

const char* const kValues[] = {"Disk.C.Free", "512"};

struct ExpandCase {
  const char* text;
  const char* expanded;
};

// The text's own expansion rules, with {StatName} = Disk.C.Free and {Value} = 512.
const ExpandCase kExpandCases[] = {
    {"notify {StatName} {Value}", "notify Disk.C.Free 512"},
    {"{statname}={VALUE}", "Disk.C.Free=512"},
    {"{{StatName}}", "{StatName}}"},
    {"{{{Value}", "{512"},
    {"{Other}", "{Other}"},
    {"{}", "{}"},
    {"{Value", "{Value"},
    {"level {", "level {"},
    {"{Stat Name}", "{Stat Name}"},
    {"{Stat_Name}", "{Stat_Name}"},
    {"{Val{Value}", "{Val512"},
    {"}{Value}}", "}512}"},
    {"", ""},
    {"{", "{"},
    {"{{", "{"},
    {"{{{", "{{"},
    {"}}", "}}"},
    {"{vALUE}{Value}{value}", "512512512"},
    {"{Value1}", "{Value1}"},
    {"{Valu}", "{Valu}"},
    {"{Value\xc3\xa9}", "{Value\xc3\xa9}"},
    {"a{StatName}b{Value}c{StatName}", "aDisk.C.Freeb512cDisk.C.Free"},
};

std::string Expand(const char* text, const char* const* values = kValues) {
  char* expanded = ExpandTemplate(text, TemplateNames, values);
  if (expanded == nullptr) return "(none)";
  std::string result = expanded;
  delete[] expanded;
  return result;
}

TEST(ExpandTemplateTest, ExpandsEachCaseOfTheTable) {
  for (const ExpandCase& c : kExpandCases) EXPECT_EQ(Expand(c.text), c.expanded) << "text: " << c.text;
}

TEST(ExpandTemplateTest, InsertsValuesWithoutScanningThemAgain) {
  const char* const values[] = {"{Value}", "{{x}"};
  EXPECT_EQ(Expand("{StatName} {Value}", values), "{Value} {{x}");
}

TEST(ExpandTemplateTest, GrowsForLongValuesAndLongNames) {
  std::string longValue(5000, 'v');
  const char* const values[] = {"s", longValue.c_str()};
  EXPECT_EQ(Expand("<{Value}><{Value}>", values), "<" + longValue + "><" + longValue + ">");

  // A name has no length limit: a long unknown one stands unchanged.
  std::string longName = "{" + std::string(3000, 'N') + "}";
  EXPECT_EQ(Expand(longName.c_str()), longName);
}

TEST(ExpandTemplateTest, TheTemplateNamesAreStatNameAndValueInThatOrder) {
  ASSERT_STREQ(TemplateNames[0], "StatName");
  ASSERT_STREQ(TemplateNames[1], "Value");
  EXPECT_EQ(TemplateNames[2], nullptr);
}

// Runs out of memory at every allocation in turn: the answer is none or the whole text,
// and the sanitizer build shows that nothing is left behind.
TEST(ExpandTemplateTest, RunningOutOfMemoryAnswersNoneAndLeaksNothing) {
  std::string longValue(1000, '7');
  const char* const values[] = {"Disk.C.Free", longValue.c_str()};
  const char* text = "a {StatName} {Value} {Value} {{Other}";
  std::string whole = "a Disk.C.Free " + longValue + " " + longValue + " {Other}";
  bool succeeded = false;
  for (long allowed = 0; allowed < 64 && !succeeded; ++allowed) {
    alloc::FailAfter(allowed);
    char* expanded = ExpandTemplate(text, TemplateNames, values);
    alloc::Restore();
    if (expanded != nullptr) {
      EXPECT_EQ(std::string(expanded), whole) << "allocations allowed: " << allowed;
      succeeded = true;
    }
    delete[] expanded;
  }
  EXPECT_TRUE(succeeded);
}

// A temporary directory for commands to write into, removed with its files. The fake runtime
// records each command and runs it through /bin/sh -c, as the real one does.
class ForwardCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    char pattern[] = "/tmp/forward_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::string command = "rm -rf '" + dir_ + "'";
    [[maybe_unused]] int outcome = std::system(command.c_str());
  }
  std::string Read(const std::string& name) {
    std::ifstream file(dir_ + "/" + name);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  bool Exists(const std::string& name) {
    struct stat info;
    return stat((dir_ + "/" + name).c_str(), &info) == 0;
  }
  std::string dir_;
};

TEST_F(ForwardCommandTest, RunsTheExpandedLineAndWaitsForItsEnd) {
  std::string command = "printf '%s|%s|%s\\n'";
  std::string arguments = "{statname} {VALUE} x >> " + dir_ + "/out.txt";
  EXPECT_EQ(RunForwardCommand("Mail.Dead", "12", command.c_str(), arguments.c_str()), 0);
  EXPECT_EQ(RunForwardCommand("Mail.Dead", "3", command.c_str(), arguments.c_str()), 0);
  EXPECT_EQ(Read("out.txt"), "Mail.Dead|12|x\nMail.Dead|3|x\n");
  // One runtime call per command, with the line as expanded and nothing added to the environment.
  ASSERT_EQ(fake::Commands().size(), 2u);
  EXPECT_EQ(fake::Commands()[0].line, "printf '%s|%s|%s\\n' Mail.Dead 12 x >> " + dir_ + "/out.txt");
  EXPECT_EQ(fake::Commands()[0].environment, std::vector<std::string>{});
  EXPECT_EQ(fake::CallsText(), "RunCommand " + fake::Commands()[0].line + "\nRunCommand " +
                                   fake::Commands()[1].line + "\n");
}

TEST_F(ForwardCommandTest, ACommandThatCannotStartChangesNothing) {
  fake::Fail("RunCommand", 0x0108);
  std::string arguments = "{Value} >> " + dir_ + "/out.txt";
  // The runtime's status is the answer, which the caller counts as a failed command.
  EXPECT_EQ(RunForwardCommand("Mem.Free", "1", "echo", arguments.c_str()), 0x0108);
  EXPECT_EQ(fake::CallsText(), "RunCommand echo 1 >> " + dir_ + "/out.txt\n");
  EXPECT_FALSE(Exists("out.txt"));
}

// A value the command processor cannot be given as data runs no command at all, neither with
// the value as it is nor without it.
TEST_F(ForwardCommandTest, AValueThatCannotBeQuotedRunsNothing) {
  for (int nth : {1, 2}) {
    fake::Reset();
    fake::Fail("QuoteCommandWord", 0x010C, nth);
    std::string arguments = "{StatName} {Value} >> " + dir_ + "/out.txt";
    EXPECT_EQ(RunForwardCommand("Mem.Free", "1", "echo", arguments.c_str()), 0x010C) << nth;
    EXPECT_EQ(fake::CallsText(), "") << nth;
    EXPECT_FALSE(Exists("out.txt")) << nth;
  }
}

TEST_F(ForwardCommandTest, ExpandsPlaceholdersInTheCommandPartToo) {
  std::string arguments = dir_ + "/{Value}.txt";
  RunForwardCommand("Mem.Free", "42", "touch", arguments.c_str());
  EXPECT_TRUE(Exists("42.txt"));
}

TEST_F(ForwardCommandTest, JoinsCommandAndArgumentsWithOneBlankEvenWhenEmpty) {
  // The line ends in a backslash and the joining blank, which the shell reads as one argument " ".
  std::string command = "printf '[%s]' >" + dir_ + "/a.txt \\";
  RunForwardCommand("Mem.Free", "1", command.c_str(), "");
  EXPECT_EQ(Read("a.txt"), "[ ]");
  // An empty command: the line starts with the blank, which the shell passes over.
  std::string arguments = "printf '[%s]' y >" + dir_ + "/b.txt";
  RunForwardCommand("Mem.Free", "1", "", arguments.c_str());
  EXPECT_EQ(Read("b.txt"), "[y]");
}

TEST_F(ForwardCommandTest, InsertsValuesOnlyWithoutShellSyntax) {
  std::string pwned = dir_ + "/pwned";
  std::string hostile = "1$(touch " + pwned + ")`touch " + pwned + "`;touch " + pwned +
                        "|'\"&<>\\*?!#~%^()[]{}\n";
  std::string arguments = "'[{Value}]' '[{StatName}]' >> " + dir_ + "/out.txt";
  RunForwardCommand("Server.Name;touch x", hostile.c_str(), "printf '%s %s\\n'",
                    arguments.c_str());
  EXPECT_FALSE(Exists("pwned"));
  // Letters, digits, blanks, ". , : / _ + - = @" and bytes of 0x80 and above stay.
  // The value's blanks become "_"; the statistic's name keeps its own.
  EXPECT_EQ(Read("out.txt"), "[1touch_" + pwned + "touch_" + pwned + "touch_" + pwned +
                                 "] [Server.Nametouch x]\n");

  RunForwardCommand("Server.Time", "Mon, 1 Dec 1997 01:14:54 +0100 a_b=c@d \xc3\xa9",
                    "printf '%s\\n'", arguments.c_str());
  EXPECT_NE(Read("out.txt").find("[Mon,_1_Dec_1997_01:14:54_+0100_a_b=c@d_\xc3\xa9]\n"),
            std::string::npos);
}

TEST_F(ForwardCommandTest, AValueIsOneWordThatIsNoOption) {
  const struct {
    const char* value;
    const char* words;   // as the command sees its arguments, each in brackets
  } cases[] = {
      {"vm -f /etc/shadow", "[vm_-f_/etc/shadow]"},
      {"-rf", "[rf]"},
      {"$-rf", "[rf]"},
      {"--rf", "[rf]"},
      {"- -rf", "[_-rf]"},
      // An option that begins with a digit or a point is still an option.
      {"-1rf", "[1rf]"},
      {"-5x", "[5x]"},
      {"-.x", "[.x]"},
      {"-1.2.3", "[1.2.3]"},
      // Nothing left: a word of its own all the same, so that the next word keeps its place.
      {"", "[_]"},
      {"$$", "[_]"},
      {"-", "[_]"},
      {"--", "[_]"},
      {"-.", "[.]"},
      // Negative numbers keep one sign.
      {"-5", "[-5]"},
      {"-.5", "[-.5]"},
      {"--5", "[-5]"},
      {"-5.", "[-5.]"},
      {"-0.0001", "[-0.0001]"},
      {"-2000000", "[-2000000]"},
      {"-9223372036854775808", "[-9223372036854775808]"},
      {"12", "[12]"},
  };
  std::string arguments = "{Value} >> " + dir_ + "/out.txt";
  for (const auto& c : cases) {
    std::remove((dir_ + "/out.txt").c_str());
    RunForwardCommand("Comm.NumOld SessionsClosed", c.value, "printf '[%s]'", arguments.c_str());
    EXPECT_EQ(Read("out.txt"), c.words) << "value: " << c.value;
  }
  // The statistic's name comes from the model's tables and keeps its blank: two words here.
  std::remove((dir_ + "/out.txt").c_str());
  RunForwardCommand("Comm.NumOld SessionsClosed", "1", "printf '[%s]'",
                    ("{StatName} >> " + dir_ + "/out.txt").c_str());
  EXPECT_EQ(Read("out.txt"), "[Comm.NumOld][SessionsClosed]");
}

TEST_F(ForwardCommandTest, RunsNothingAndLeaksNothingWhenMemoryRunsOut) {
  std::string arguments = "{Value} >> " + dir_ + "/out.txt";
  // The filtered texts, the joined line and the expansion: each can run out.
  for (long allowed = 0; allowed < 4; ++allowed) {
    alloc::FailAfter(allowed);
    Status status = RunForwardCommand("Mem.Free", "1", "echo", arguments.c_str());
    alloc::Restore();
    // A line that could not be built is a command that failed, never one that ran.
    EXPECT_EQ(status, kStatusNoMemory) << allowed;
  }
  EXPECT_FALSE(Exists("out.txt"));
  EXPECT_EQ(fake::CallsText(), "");
}

}  // namespace
