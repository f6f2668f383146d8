// End-to-end tests of marlowctl: check on fixture data directories and the bundled example data,
// status on state files that cannot be trusted; the real command on the real runtime.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/documents.h"
#include "tests/e2e.h"
#include "tests/testdata.h"

namespace {

// The data directory reaches the program through NNOTES_DATA alone; "check" is its single
// argument. The result carries the exit status and both output streams, so a caller can tell
// findings on standard output from a failure told on standard error.
e2e::Result RunCheck(const std::string& dataDirectory) {
  e2e::Options options;
  options.arguments = {"check"};
  options.environment.push_back("NNOTES_DATA=" + dataDirectory);
  return e2e::Run(MARLOWCTL_PATH, options);
}

TEST(MarlowctlCheckTest, BrokenConfiguration) {
  testdata::TempDir dir;
  // Build 166 makes the check assume version 4 and take its configuration from EVENTS4.NSF, which
  // is why that second database is needed.
  testdata::CreateDatabase(dir.File("NAMES.NSF"), 166);
  // The Person and Server documents here must yield no finding: the expected output names no note
  // of NAMES.NSF, though a Memo in EVENTS4.NSF is reported.
  testdata::RunSql(dir.File("NAMES.NSF"), documents::Other(1, "Person") +
                                              documents::Server(2, 60));
  testdata::CreateDatabase(dir.File("EVENTS4.NSF"), 166);
  // Sound documents stand beside spoilt ones: notes 101, 201 and 301 must stay unmentioned, while
  // 102, 103, 202, 203, 204 and 302 give one finding each. The UPDATE has to follow the insertion
  // of note 302, whose item 25 it overwrites. The new blob has five bytes, two of type word and
  // three of data, hence "3 bytes" in the message.
  testdata::RunSql(
      dir.File("EVENTS4.NSF"),
      "BEGIN;\n" + documents::StatisticMonitor(4, 101, "Mail.Dead", ">", 10) +
          documents::StatisticMonitor(4, 102, "Mail.Ded", ">", 10) +
          documents::StatisticMonitor(4, 103, "Mail.Waiting", ">=", 10) +
          documents::Event(4, 201, "3", "1", "echo", "{StatName}") +
          documents::Event(4, 202, "6", "1", "echo", "{StatName}") +
          documents::Event(4, 203, "3", "1", "Log", "") + documents::Other(204, "Memo") +
          documents::Server(301, 5) +
          // A number item too short to hold a number: a blob with the number's type word.
          documents::Server(302, 5) +
          "UPDATE item SET value = x'0200010203' WHERE note = 302 AND seq = 25;\n"
          "COMMIT;\n");

  e2e::Result result = RunCheck(dir.path());
  EXPECT_EQ(1, result.exitStatus);
  // The whole text is compared, so the order by note and the closing count matter too. Notes
  // appear in hexadecimal: 102 is 0x66 and 302 is 0x12e. Note 103 counts among the six although
  // its operator is only read differently and the document is not passed over.
  EXPECT_EQ(
      "Assuming Notes Version 4\n"
      "EVENTS4.NSF note 0x00000066, Form \"Statistic Monitor\": statistic \"Mail.Ded\" is none "
      "that can carry a threshold; passed over\n"
      "EVENTS4.NSF note 0x00000067, Form \"Statistic Monitor\": operator \">=\" is read as "
      "\">\"\n"
      "EVENTS4.NSF note 0x000000ca, Form \"Event\": event type 6 (Misc) is not forwarded; passed "
      "over\n"
      "EVENTS4.NSF note 0x000000cb, Form \"Event\": method \"Log\" is built in: the server "
      "carries it out itself; passed over\n"
      "EVENTS4.NSF note 0x000000cc, Form \"Memo\": no form of the configuration; passed over\n"
      "EVENTS4.NSF note 0x0000012e, Form \"Server\": item 25 is a number item of 3 bytes, too "
      "short to hold a number; passed over\n"
      "6 findings\n",
      result.out);
  EXPECT_EQ("", result.err);
}

TEST(MarlowctlCheckTest, ExampleDataAndUnreadableConfiguration) {
  // Two steps up from this source file lead to the directory that holds examples. If the compiler
  // was given a relative path, this resolves only from the matching working directory.
  std::filesystem::path source = std::filesystem::path(__FILE__).parent_path().parent_path();
  testdata::TempDir dir;
  // The single quotes keep a path with blanks as one shell word; a path that itself holds a single
  // quote would break the command.
  std::string command = "'" + (source / "examples" / "make-data").string() + "' '" + dir.path() +
                        "/data'";
  // An assertion, since without the generated data the checks below would say nothing about
  // marlowctl.
  ASSERT_EQ(0, std::system(command.c_str()));
  e2e::Result result = RunCheck(dir.path() + "/data");
  EXPECT_EQ(0, result.exitStatus) << result.out << result.err;
  EXPECT_EQ("Assuming Notes Version 4\n0 findings\n", result.out);
  EXPECT_EQ("", result.err);

  // The remaining NAMES.NSF still calls for version 4, so the configuration is now incomplete. The
  // exit status is 1, the same as for findings; the message on standard error makes the
  // difference.
  std::filesystem::remove(dir.path() + "/data/EVENTS4.NSF");
  result = RunCheck(dir.path() + "/data");
  EXPECT_EQ(1, result.exitStatus);
  EXPECT_EQ("marlowctl check: the configuration cannot be read\n", result.err);
}

// A sound state file of a running task, its last pass just now, with one threshold read and
// normal: what status answers OK for, before each case spoils it.
const std::string kSound =
    "marlow_up 1\n"
    "marlow_build_info{version=\"1.0\"} 1\n"
    "marlow_interval_seconds 60\n"
    "marlow_pass_duration_seconds 0\n"
    "marlow_pass_duration_seconds_max 0.01\n"
    "marlow_statistic_value{statistic=\"Mail.Dead\"} 3\n"
    "marlow_threshold{statistic=\"Mail.Dead\",operator=\">\"} 10\n"
    "marlow_crossed{statistic=\"Mail.Dead\",operator=\">\"} 0\n"
    "marlow_alarm{statistic=\"Mail.Dead\",operator=\">\"} 0\n"
    "marlow_alarm_changed_timestamp_seconds{statistic=\"Mail.Dead\",operator=\">\"} 1765790527\n"
    "marlow_commands_total{state=\"abnormal\"} 0\n"
    "marlow_commands_total{state=\"normal\"} 0\n"
    "marlow_command_failures_total 0\n"
    "marlow_store_readable 1\n";

// kSound with the first occurrence of from replaced by to.
std::string Spoilt(const std::string& from, const std::string& to) {
  std::string text = kSound;
  std::size_t at = text.find(from);
  // When from does not occur, the text comes back unchanged and still sound. A case with a
  // mistyped pattern therefore fails its test, because status answers 0 where 3 is expected.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

e2e::Result RunStatus(const std::string& file, bool json) {
  e2e::Options options;
  options.arguments = {"status"};
  if (json) options.arguments.push_back("--json");
  options.environment.push_back("MARLOW_TEXTFILE=" + file);
  // Opening a FIFO that has no writer normally blocks, and /dev/zero never ends, so a status that
  // read them plainly would hang without this limit.
  options.timeoutMs = 5000;
  return e2e::Run(MARLOWCTL_PATH, options);
}

// Every file that cannot be trusted: status answers UNKNOWN, saying why, without a crash and
// without waiting, in both forms.
TEST(MarlowctlStatusTest, AHostileOrDamagedFileIsNeverOk) {
  testdata::TempDir dir;
  // The metric name is left out; the time at the end makes this text match just the alarm's change
  // time among the samples of kSound.
  const std::string since = "{statistic=\"Mail.Dead\",operator=\">\"} 1765790527";
  const std::string alarm = "marlow_alarm{statistic=\"Mail.Dead\",operator=\">\"} 0\n";
  // The first case is the control: it shows that the unspoilt text is accepted, so each later
  // refusal comes from its own change. An empty reason marks it. The NUL case passes the length 12
  // (nine letters and signs, the NUL, a blank and a digit), since a plain C string would end at
  // the NUL. Cutting three characters removes the last value with its blank and line end.
  const struct {
    const char* what;
    std::string content;   // what the file holds
    std::string path;      // "" for the file in the directory; else a path that is no file
    long long age;         // how long ago the file was modified (negative: ahead)
    std::string reason;    // a part of the summary
  } cases[] = {
      {"sound", kSound, "", 0, ""},
      {"since far ahead", Spoilt(since, "{statistic=\"Mail.Dead\",operator=\">\"} 1e17"), "", 0,
       "marlow_alarm_changed_timestamp_seconds is out of its range"},
      {"since NaN", Spoilt(since, "{statistic=\"Mail.Dead\",operator=\">\"} NaN"), "", 0,
       "out of its range"},
      {"last pass ahead", kSound, "", -3600, "it was modified in the future"},
      {"interval NaN", Spoilt("interval_seconds 60", "interval_seconds NaN"), "", 0,
       "marlow_interval_seconds is out of its range"},
      {"interval infinite", Spoilt("interval_seconds 60", "interval_seconds +Inf"), "", 0,
       "out of its range"},
      {"duplicated sample", kSound + alarm, "", 0, "marlow_alarm is given twice"},
      {"threshold without its alarm", Spoilt(alarm, ""), "", 0,
       "the threshold Mail.Dead > lacks one of its samples"},
      {"a family missing", Spoilt("marlow_store_readable 1\n", ""), "", 0, "it lacks one of"},
      {"cut short", kSound.substr(0, kSound.size() - 3), "", 0, "its last line is not whole"},
      {"a value beyond 32 bits", Spoilt("Dead\"} 3", "Dead\"} 1e100"), "", 0, "out of its range"},
      {"a NUL byte", Spoilt("marlow_up 1", std::string("marlow_up\0 1", 12)), "", 0, "NUL"},
      {"a bad escape", Spoilt("Mail.Dead\"} 3", "Mail.Dead\\x\"} 3"), "", 0, "damaged at line 6"},
      {"larger than a few MiB", kSound + std::string(5 << 20, '#'), "", 0, "is too large"},
      {"a FIFO", "", dir.File("fifo.prom"), 0, "is not a regular file"},
      {"a device", "", "/dev/zero", 0, "is not a regular file"},
      {"a directory", "", dir.path(), 0, "is not a regular file"},
      {"a link", "", dir.File("link.prom"), 0, "is not a regular file"},
  };
  ASSERT_EQ(mkfifo(dir.File("fifo.prom").c_str(), 0644), 0);
  // The link's target is sound and complete, so the link case can be refused only for being a
  // link.
  std::ofstream(dir.File("target.prom")) << kSound;
  ASSERT_EQ(symlink(dir.File("target.prom").c_str(), dir.File("link.prom").c_str()), 0);
  for (const auto& c : cases) {
    std::string file = c.path.empty() ? dir.File("marlowd.prom") : c.path;
    if (c.path.empty()) {
      // Truncation keeps the tail of a longer earlier case out of this one. The temporary stream
      // is closed at the end of the statement, before the file time is set, so no late write can
      // move that time.
      std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
      // Status judges the last pass by the modification time. An age of -3600 gives now plus 3600
      // seconds, an hour ahead; 0 gives a pass just made.
      struct timespec times[2] = {{time(nullptr) - c.age, 0}, {time(nullptr) - c.age, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }
    for (bool json : {false, true}) {
      e2e::Result result = RunStatus(file, json);
      // The reason has to stand in the first line in both forms; without a line end the whole
      // output is taken.
      std::string line = result.out.substr(0, result.out.find('\n'));
      if (c.reason.empty()) {
        EXPECT_EQ(result.exitStatus, 0) << c.what << ": " << line;
        continue;
      }
      EXPECT_EQ(result.exitStatus, 3) << c.what << ": " << line;
      EXPECT_NE(line.find(c.reason), std::string::npos) << c.what << ": " << line;
      EXPECT_EQ(result.err, "") << c.what;
      if (json) {
        std::ofstream(dir.File("status.json")) << result.out;
        // With -e, jq exits with 0 only when the expression is neither false nor null, so all
        // three conditions must hold. The empty list means that no threshold from a refused file
        // is passed on.
        std::string command = "jq -e '.status == \"UNKNOWN\" and (.problem | type) == \"string\" "
                              "and .thresholds == []' " + dir.File("status.json") + " > /dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0) << c.what << ": " << result.out;
      } else {
        EXPECT_TRUE(line.starts_with("UNKNOWN: the state file " + file)) << c.what << ": " << line;
      }
    }
  }
}

}  // namespace
