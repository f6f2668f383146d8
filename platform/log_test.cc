// The log: formatting of message texts, the console entry, and the task's prefixed log.txt.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/internal.h"
#include "platform/runtime_fixture.h"
#include "startup/messages.h"

namespace {

// FormatEntry takes a va_list and no count of arguments, so a caller must pass one const char* for
// every "%s" and one int for every "%d", in the order the text names them.
std::string Format(const char* text, Status status, ...) {
  va_list args;
  va_start(args, status);
  std::string entry = nnotes::FormatEntry(text, status, args);
  va_end(args);
  return entry;
}

// Opened in binary so that line feeds compare as they were written. A file that cannot be opened
// reads as "", the same as an empty one.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Checks that every non-empty line opens with "YYYY-MM-DD HH:MM:SS " and answers the lines
// without it; a line without a proper stamp, or an empty one with a stamp, comes back marked.
std::string WithoutStamps(const std::string& lines) {
  // A 'd' stands for a digit and the other characters for themselves. The closing space makes it
  // 20 characters, the length of TimeStamp's stamp; the row of '?' that TimeStamp gives without a
  // local time does not match.
  const char* kPattern = "dddd-dd-dd dd:dd:dd ";
  std::string plain;
  std::istringstream input(lines);
  std::string line;
  while (std::getline(input, line)) {
    if (!line.empty()) {
      // The length is checked first so that the loop cannot index past a short line; the loop then
      // stops at the first character that differs.
      bool stamped = line.size() >= 20;
      for (int i = 0; stamped && i < 20; ++i)
        stamped = kPattern[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                                     : line[i] == kPattern[i];
      if (!stamped) line = "<no stamp>" + line;
      else if (line.size() == 20) line = "<stamped empty line>";
      else line = line.substr(20);
    }
    plain += line + "\n";
  }
  return plain;
}

// A started runtime on a fresh data directory; in a task when the case asks for one.
class LogTest : public RuntimeFixture {
 protected:
  // This starts the runtime but opens no task, so TaskOpen() stays false until a case calls
  // StartTask. LogMessage answers kNotStarted without a started runtime.
  void SetUp() override {
    RuntimeFixture::SetUp();
    ASSERT_EQ(InitRuntime(0, nullptr), 0);
  }

  // The name given as argv[0] is the one that opens the line on standard error when log.txt is
  // refused ("marlowd: ...").
  void StartTask() {
    char name[] = "marlowd";
    char* argv[] = {name, nullptr};
    ASSERT_EQ(InitTask(1, argv), 0);
  }
};

TEST(FormatEntryTest, PlaceholdersAndEverythingElse) {
  // Entries are formatted while the table is initialised, because the rows pass arguments of
  // different types. A placeholder is '%' directly followed by 's' or 'd': in "%%s" the first '%'
  // is copied and the second takes "A", giving "%A", while "%5d" is copied whole and reads no
  // argument. A status other than 0 adds ": " and its text after whatever the entry ends with,
  // even a line feed.
  struct Case {
    std::string entry;
    std::string expected;
  } cases[] = {
      {Format("open '%s' now", 0, "NAMES.NSF"), "open 'NAMES.NSF' now"},
      {Format("%s=%d;%d", 0, "n", 7, -5), "n=7;-5"},
      {Format("%d %d", 0, INT_MIN, INT_MAX), "-2147483648 2147483647"},
      {Format("%d", 0, 0xFFFF), "65535"},
      {Format("100%", 0), "100%"},
      {Format("%", 0), "%"},
      {Format("%%", 0), "%%"},
      {Format("%x %5d %ld %", 0), "%x %5d %ld %"},
      {Format("%%s", 0, "A"), "%A"},
      {Format("[%s]", 0, "%s and %d"), "[%s and %d]"},   // an argument is not expanded again
      {Format("[%s]", 0, ""), "[]"},
      {Format("", 0), ""},
      {Format("line\n", 0x0106), "line\n: The document does not exist"},
      {Format("rc=%d.", 0x8105, 0x8105), "rc=33029.: The database holds no build number"},
      {Format("x", 0x0200), "x: Unknown status 0x0200"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.entry, c.expected);
}

TEST_F(LogTest, ConsoleEntryOutsideATask) {
  struct Case {
    MessageId id;
    const char* argument;   // for "%s", when the text has one
    int number;             // for "%d"
    std::string expected;
  } cases[] = {
      {kMsgAssumingVersion, nullptr, 4, "Assuming Notes Version 4\n"},
      {kMsgNamesSearchError, nullptr, 0, "Error encountered searching for data notes.\n"},
      {kMsgThresholdRule, nullptr, 0, "           ---------      ---------\n\n"},
      {kMsgForwardHeading, nullptr, 0, " Type          Severity    Command         Arguments\n"},
      {kMsgNoEvents, "EVENTS4.NSF", 0, "Error: unable to open 'EVENTS4.NSF'\n.\n"},
      {kMsgNoEventsHint, nullptr, 0,
       "Error: create this file by executing \\'load event\\' on the Notes server console.\n"},
      {kMsgLine, "", 0, "\n"},
      {kMsgLine, "a\n\nb", 0, "a\n\nb\n"},
      {kMsgLine, "50% %d %s", 0, "50% %d %s\n"},
      {13082, "ignored", 0, "Message 13082 not found\n"},
      {0, nullptr, 0, "Message 0 not found\n"},
  };
  // The argument's type must fit the placeholder, so a row with a string passes it and the others
  // pass the int. An empty string still counts as a string. Texts without a placeholder, the "not
  // found" one among them, leave the argument unread.
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    Status status =
        c.argument != nullptr ? LogMessage(c.id, 0, c.argument) : LogMessage(c.id, 0, c.number);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0) << c.id;
    EXPECT_EQ(out, c.expected) << c.id;
  }
  testing::internal::CaptureStdout();
  // The code goes in twice: as the status, which adds the error text, and as the argument for
  // "%d", where 0x0105 prints as 261.
  LogMessage(kMsgBuildError, 0x0105, 0x0105);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error getting notes build, rc=261.: The database holds no build number\n");
  // Without a task LogMessage stops after the console, so none of the entries above may have
  // created the file.
  EXPECT_FALSE(std::filesystem::exists(data_ + "/log.txt"));
}

TEST_F(LogTest, TaskEntriesAreStampedAndAppendedToLogFile) {
  // The line is there before the task starts, so that a log that was truncated instead of appended
  // to would show.
  std::ofstream(data_ + "/log.txt") << "earlier entry\n";
  StartTask();
  testing::internal::CaptureStdout();
  LogMessage(kMsgNoEvents, 0, "EVENTS4.NSF");
  LogMessage(kMsgThresholdRule, 0);
  LogMessage(kMsgAssumingVersion, 0, 3);
  LogMessage(kMsgLine, 0, "");
  std::string out = testing::internal::GetCapturedStdout();
  const std::string kEntries =
      "Error: unable to open 'EVENTS4.NSF'\n"
      ".\n"
      "           ---------      ---------\n"
      "\n"
      "Assuming Notes Version 3\n"
      "\n";
  // The stamps vary with the clock, so they are checked for shape and removed. The "." line has a
  // stamp of its own, as the prefix goes before every non-empty line of an entry and not once per
  // entry.
  EXPECT_EQ(WithoutStamps(out), kEntries);
  std::string file = ReadFile(data_ + "/log.txt");
  // "earlier entry" and its line feed are 14 characters; they carry no stamp and must be cut off
  // before WithoutStamps sees the rest.
  EXPECT_EQ(file.substr(0, 14), "earlier entry\n");
  EXPECT_EQ(WithoutStamps(file.substr(14)), kEntries);

  // After the task, entries are the console's only again.
  EXPECT_EQ(TermTask(0), 0);
  testing::internal::CaptureStdout();
  LogMessage(kMsgAssumingVersion, 0, 4);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Assuming Notes Version 4\n");
  EXPECT_EQ(ReadFile(data_ + "/log.txt"), file);
}

// A log file that cannot be written is said once on standard error, with its reason; the
// console still gets every entry, and a second name of the file is never written through.
TEST_F(LogTest, UnwritableLogFileIsSaidOnceAndTheConsoleStillGetsEveryEntry) {
  std::string path = data_ + "/log.txt";
  std::string other = data_ + "/elsewhere";
  struct Case {
    const char* setup;
    const char* reason;
  };
  const Case cases[] = {
      {"directory", "Is a directory"},
      {"hard link", "it has more than one name (hard link)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    // The first round leaves a directory at path, and link() fails where the name already exists.
    std::filesystem::remove_all(path);
    if (std::string(c.setup) == "directory") {
      // Refused even to a privileged user.
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    } else {
      // The file gets its content under the other name first; the link then gives it two names,
      // which AppendLog refuses.
      std::ofstream(other) << "precious\n";
      ASSERT_EQ(link(other.c_str(), path.c_str()), 0);
    }
    StartTask();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(LogMessage(kMsgAssumingVersion, 0, 4), 0);
    // The second entry meets the same reason, which logRefusal holds since the first, so standard
    // error gets one line for two entries. The next round's reason differs and is said again.
    EXPECT_EQ(LogMessage(kMsgAssumingVersion, 0, 5), 0);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(WithoutStamps(out), "Assuming Notes Version 4\nAssuming Notes Version 5\n");
    EXPECT_EQ(err, "marlowd: " + path + " not opened: " + c.reason + "\n");
    if (std::string(c.setup) == "hard link") {
      // Unchanged content under the other name shows that nothing was appended through the link.
      EXPECT_EQ(ReadFile(other), "precious\n");
    }
    // Ends this round's task and starts the runtime again without one, so that the next round can
    // call StartTask.
    TermRuntime();
    ASSERT_EQ(InitRuntime(0, nullptr), 0);
  }
}

TEST_F(LogTest, LongEntryIsWrittenWhole) {
  StartTask();
  std::string argument(200000, 'x');
  // The line feed splits the entry into lines of 100000 and 99999 characters, each with its own
  // stamp, so a cut at some buffer's size or a missing second stamp would show.
  argument[100000] = '\n';
  testing::internal::CaptureStdout();
  LogMessage(kMsgLine, 0, argument.c_str());
  std::string out = testing::internal::GetCapturedStdout();
  std::string expected = argument + "\n";
  EXPECT_EQ(WithoutStamps(out), expected);
  EXPECT_EQ(WithoutStamps(ReadFile(data_ + "/log.txt")), expected);
}

TEST_F(LogTest, FailpointMakesLogMessageWriteNothing) {
  // The runtime is started anew so that the setting is in the environment when InitRuntime runs.
  // "#2" lets the first call through and makes the second answer 0x0108; LogMessage asks Failpoint
  // before it formats or writes, so the second entry leaves no output.
  TermRuntime();
  setenv("NNOTES_FAIL", "LogMessage#2=0x0108", 1);
  ASSERT_EQ(InitRuntime(0, nullptr), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(LogMessage(kMsgAssumingVersion, 0, 3), 0);
  EXPECT_EQ(LogMessage(kMsgAssumingVersion, 0, 4), 0x0108);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Assuming Notes Version 3\n");
}

}  // namespace
