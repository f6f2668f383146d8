// Tests of marlowctl status on state files as marlowd leaves them: running, raised, stopped, stale,
// broken.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <clocale>
#include <cwchar>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "marlowctl/commands.h"
#include "tests/testdata.h"

namespace {

long long Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A state file's head: up, an interval of 60 s, a pass made.
std::string Head(int up, int interval = 60) {
  return "# HELP marlow_up x\n# TYPE marlow_up gauge\nmarlow_up " + std::to_string(up) +
         "\nmarlow_build_info{version=\"1.0\"} 1\nmarlow_interval_seconds " +
         std::to_string(interval) +
         "\nmarlow_pass_duration_seconds 0\nmarlow_pass_duration_seconds_max 0.01\n";
}

// The head of a run's first file, before its first pass.
std::string StartHead() {
  // Cutting at the first duration sample drops the maximum as well, since that follows it. What is
  // left tells marlow_up, the build and the interval; a head without durations is what status
  // reports as "no pass yet".
  std::string head = Head(1);
  return head.substr(0, head.find("marlow_pass_duration_seconds "));
}

// Its counters, which close it.
const std::string kTail =
    "marlow_commands_total{state=\"abnormal\"} 1\nmarlow_commands_total{state=\"normal\"} 0\n"
    "marlow_command_failures_total 0\nmarlow_store_readable 1\n";

// 2025-12-15 09:22:07 UTC, a day that is never today.
const std::string kSince = "1765790527";

// One threshold's samples: value "" for never read; unread "" for read in the last pass.
std::string Threshold(const std::string& statistic, const std::string& op, int threshold,
                      const std::string& value, int crossed, int alarm,
                      const std::string& unread = "", const std::string& stored = "") {
  // The threshold, crossed and alarm samples are labelled by statistic and operator, the value and
  // its stored text by statistic alone, so the two label sets are kept apart.
  std::string labels = "{statistic=\"" + statistic + "\",operator=\"" + op + "\"}";
  std::string name = "{statistic=\"" + statistic + "\"}";
  std::string text;
  // An absent sample, not an empty one, says that the statistic has no value; the table then shows
  // "-" and the performance data "U".
  if (!value.empty()) text += "marlow_statistic_value" + name + " " + value + "\n";
  // The stored text goes in as a "#" line, a comment to other readers of the format, but status
  // shows it: value 10 with stored "10.5" becomes "10.5 (read as 10)".
  if (!stored.empty()) text += "# marlow_statistic_text" + name + " \"" + stored + "\"\n";
  // An unread sample is written just for a threshold the last pass did not read. Its absence means
  // read, whatever the value is.
  if (!unread.empty()) {
    text += "marlow_statistic_unread{statistic=\"" + statistic + "\",reason=\"" + unread + "\"} 1\n";
    // The time of reading is told only where a value exists that the last pass did not renew. For
    // a threshold that was read, the file's own modification time serves instead, as the JSON test
    // expects of read_at.
    if (!value.empty()) text += "marlow_statistic_read_timestamp_seconds" + name + " " + kSince + "\n";
  }
  // These four samples are written for every threshold, read or not. crossed and alarm are
  // independent flags: 1 and 1 show as raised, 1 and 0 as crossed, 0 and 1 as held, 0 and 0 as
  // normal.
  return text + "marlow_threshold" + labels + " " + std::to_string(threshold) + "\nmarlow_crossed" +
         labels + " " + std::to_string(crossed) + "\nmarlow_alarm" + labels + " " +
         std::to_string(alarm) + "\nmarlow_alarm_changed_timestamp_seconds" + labels + " " +
         kSince + "\n";
}

// The level samples of a threshold, which a run with the tuning in use adds.
std::string Levels(const std::string& statistic, const std::string& op, int level,
                   int pendingLevel, int pendingPasses) {
  // The labels have to equal those Threshold writes for the same statistic and operator, as they
  // tie a level to its threshold. Levels run 0 normal, 1 warning, 2 critical: level 0, pending 2,
  // passes 2 gives "pending: Mem.Free to critical for 2 passes". With no change pending, the
  // callers pass the level itself and 0 passes.
  std::string labels = "{statistic=\"" + statistic + "\",operator=\"" + op + "\"}";
  return "marlow_level" + labels + " " + std::to_string(level) + "\nmarlow_level_pending" +
         labels + " " + std::to_string(pendingLevel) + "\nmarlow_level_pending_passes" + labels +
         " " + std::to_string(pendingPasses) + "\n";
}

// Runs the command against a directory of the test's own. The environment and the time zone belong
// to the whole process, so they are set before each test and cleared after it.
class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("NNOTES_DATA", dir_.path().c_str(), 1);
    // A value from the surrounding shell would send status to another file than the one Write
    // makes.
    unsetenv("MARLOW_TEXTFILE");
    // The expected texts hold local times such as 09:22:07 for kSince, which are right in UTC
    // alone. tzset makes the C library take up the changed TZ.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("NNOTES_DATA");
    unsetenv("MARLOW_TEXTFILE");
    unsetenv("TZ");
    // Called again after TZ is gone, or the library could go on using the zone it read in SetUp.
    tzset();
  }
  // Writes the state file, its last pass secondsAgo seconds ago; answers that time. Either on a
  // whole second, or midway: half a second more, so that the whole seconds status says of its
  // age stay secondsAgo for half a second, wherever in its second the clock stands.
  long long Write(const std::string& text, long long secondsAgo = 2, bool midway = false) {
    // The stream is a temporary, closed and flushed at the end of this statement. Were it still
    // open at utimensat, a later flush would set the modification time back to now.
    std::ofstream(dir_.File("marlowd.prom")) << text;
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    // An example of the midway form: at 100.2 s with secondsAgo 2 this leaves 98.2, and half a
    // second less is 97.7. The age is then 2.5 s, and counts as 2 whole seconds until the clock
    // reaches 100.7.
    times[0].tv_sec -= secondsAgo;
    if (!midway) {
      // Without a fraction the file's time equals the whole number answered, so a test can look
      // for that number in the JSON as it stands.
      times[0].tv_nsec = 0;
    } else if ((times[0].tv_nsec -= 500000000) < 0) {
      // Borrows a second when the fraction falls below zero, as utimensat takes nanoseconds from 0
      // to 999999999 only: 0.2 s less 0.5 s becomes 0.7 s of the second before.
      times[0].tv_nsec += 1000000000;
      times[0].tv_sec -= 1;
    }
    // The first entry is the access time, the second the modification time; both get the same
    // value.
    times[1] = times[0];
    long long when = times[0].tv_sec;
    EXPECT_EQ(utimensat(AT_FDCWD, dir_.File("marlowd.prom").c_str(), times, 0), 0);
    return when;
  }

  // Runs marlowctl status with these arguments; answers its exit status, its output in out.
  int Status(std::vector<std::string> arguments, std::string* out) {
    // The pointers lead into the strings of arguments, which is taken by value and so lives,
    // unchanged in place, until the command has returned.
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    // Ends the array as argv conventionally ends, and is not counted in the number passed. No
    // program name goes in front either: the first element is the first argument, and an empty
    // list passes a count of 0.
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    int exit = StatusCommand(static_cast<int>(arguments.size()), argv.data());
    *out = testing::internal::GetCapturedStdout();
    return exit;
  }
  // Answers the status line's text without its performance data and stores the exit status in
  // *exit. The table below the first line is cut off first, then what follows " | "; where there
  // is no such mark, find answers npos and the whole line stays.
  std::string Summary(int* exit) {
    std::string out;
    *exit = Status({}, &out);
    out = out.substr(0, out.find('\n'));
    return out.substr(0, out.find(" | "));
  }

  testdata::TempDir dir_;
};

// Pins which finding wins when several hold. A crossing read in the last pass is critical even
// beside an unread threshold or a hanging task, but one whose reading failed since is unknown. A
// crossing carried into a run before its first pass still counts. Where levels are told, they
// decide instead of the crossing: crossed at level 0 with a change pending is OK. A task hangs
// once its age passes three intervals, so with 60 s the limit is 180: 170 is within it, 190 is
// past it.
TEST_F(StatusTest, TheSummaryAndExitStatusOfEachState) {
  const std::string file = dir_.File("marlowd.prom");
  const std::string since = " since 2025-12-15 09:22:07";
  const struct {
    const char* what;
    std::string content;  // "" for no file at all
    // The file's age in seconds, which Write applies; without a file it has no effect.
    long long age;
    // 0 for OK, 1 for WARNING, 2 for CRITICAL, 3 for UNKNOWN.
    int exit;
    // Looked for unchanged inside the JSON as well, so it has to be free of characters that JSON
    // escapes.
    std::string summary;
  } cases[] = {
      {"no file", "", 0, 3, "UNKNOWN: no state file " + file},
      {"read, not crossed", Head(1) + Threshold("Mail.Dead", ">", 10, "3", 0, 0) + kTail, 2, 0,
       "OK: 1 threshold, none crossed; last pass 2 s ago"},
      {"back, but the alarm stays for want of a normal rule",
       Head(1) + Threshold("Mail.Dead", ">", 10, "3", 0, 1) +
           Threshold("Mem.Free", "<", 100, "500", 0, 0) + kTail,
       2, 0, "OK: 2 thresholds, none crossed, 1 held; last pass 2 s ago"},
      {"crossed with no rule at all", Head(1) + Threshold("Mail.Dead", ">", 10, "15", 1, 0) + kTail,
       2, 2, "CRITICAL: 1 of 1 crossed: Mail.Dead > 10 (15)" + since},
      {"crossed, and another not read",
       Head(1) + Threshold("Mail.Dead", ">", 10, "15", 1, 1) +
           Threshold("Mem.Free", "<", 100, "500", 0, 0) +
           Threshold("Disk.C.Free", "<", 5, "", 0, 0, "no such statistic") + kTail,
       2, 2,
       "CRITICAL: 1 of 3 crossed: Mail.Dead > 10 (15)" + since +
           "; 1 of 3 not read in the last pass: Disk.C.Free < 5 (no such statistic)"},
      {"crossed, then the store broke",
       Head(1) + Threshold("Mail.Dead", ">", 10, "15", 1, 1, "store unreadable") + kTail, 2, 3,
       "UNKNOWN: 1 of 1 not read in the last pass: Mail.Dead > 10 (store unreadable); last pass "
       "2 s ago"},
      {"at warning, another pending",
       Head(1) + Threshold("Mail.Dead", ">", 10, "8", 0, 1) + Levels("Mail.Dead", ">", 1, 1, 0) +
           Threshold("Mem.Free", "<", 100, "50", 1, 0) + Levels("Mem.Free", "<", 0, 2, 2) + kTail,
       2, 1,
       "WARNING: 1 at warning: Mail.Dead > 10 (8)" + since +
           "; 1 pending: Mem.Free to critical for 2 passes; last pass 2 s ago"},
      {"crossed but pending is not critical",
       Head(1) + Threshold("Mem.Free", "<", 100, "50", 1, 0) + Levels("Mem.Free", "<", 0, 2, 1) + kTail,
       2, 0, "OK: 1 threshold at normal; 1 pending: Mem.Free to critical for 1 pass; last pass 2 s ago"},
      {"held beside a tuned threshold",
       Head(1) + Threshold("Mail.Dead", ">", 10, "5", 0, 1) + Levels("Mail.Dead", ">", 0, 0, 0) +
           Threshold("Mem.Free", "<", 100, "150", 0, 0) + Levels("Mem.Free", "<", 0, 0, 0) + kTail,
       2, 0, "OK: 2 thresholds at normal, 1 held; last pass 2 s ago"},
      {"critical, and another at warning",
       Head(1) + Threshold("Mail.Dead", ">", 10, "8", 0, 1) + Levels("Mail.Dead", ">", 1, 1, 0) +
           Threshold("Mem.Free", "<", 100, "50", 1, 1) + Levels("Mem.Free", "<", 2, 2, 0) + kTail,
       2, 2,
       "CRITICAL: 1 of 2 crossed: Mem.Free < 100 (50)" + since +
           "; 1 at warning: Mail.Dead > 10 (8)" + since},
      {"nothing monitored", Head(1) + kTail, 2, 3,
       "UNKNOWN: nothing is monitored; last pass 2 s ago"},
      {"stopped", Head(0) + Threshold("Mail.Dead", ">", 10, "15", 1, 1) + kTail, 5, 3,
       "UNKNOWN: marlowd has stopped; last pass 5 s ago"},
      {"failed to start",
       "marlow_up 0\nmarlow_build_info{version=\"1.0\"} 1\n", 5, 3,
       "UNKNOWN: marlowd has stopped; no pass yet"},
      {"an interval that never passes",
       "marlow_up 1\nmarlow_build_info{version=\"1.0\"} 1\nmarlow_interval_seconds -5\n" + kTail,
       500, 3, "UNKNOWN: the task never passes: its interval is -5 s"},
      {"just started",
       "marlow_up 1\nmarlow_build_info{version=\"1.0\"} 1\nmarlow_interval_seconds 60\n" + kTail,
       0, 3, "UNKNOWN: no pass yet; marlowd has just started"},
      {"before the first pass, crossed as the last run left it",
       StartHead() + Threshold("Mail.Dead", ">", 10, "15", 1, 1, "not yet read") +
           Threshold("Mail.Waiting", ">", 10, "", 0, 0, "not yet read") + kTail,
       0, 2, "CRITICAL: 1 of 2 crossed: Mail.Dead > 10 (15)" + since},
      {"before the first pass, nothing crossed",
       StartHead() + Threshold("Mail.Dead", ">", 10, "3", 0, 1, "not yet read") + kTail, 0, 3,
       "UNKNOWN: no pass yet; marlowd has just started"},
      {"crossed, and the task hangs", Head(1) + Threshold("Mail.Dead", ">", 10, "15", 1, 1) + kTail,
       190, 2,
       "CRITICAL: 1 of 1 crossed: Mail.Dead > 10 (15)" + since +
           "; last pass 190 s ago, more than three intervals of 60 s; marlowd hangs or has died"},
      {"crossed before the first pass, which hangs",
       StartHead() + Threshold("Mail.Dead", ">", 10, "15", 1, 1, "not yet read") + kTail, 200, 2,
       "CRITICAL: 1 of 1 crossed: Mail.Dead > 10 (15)" + since +
           "; no pass in 200 s, more than three intervals of 60 s; marlowd hangs or has died"},
      {"within three intervals", Head(1) + Threshold("Mail.Dead", ">", 10, "3", 0, 0) + kTail, 170,
       0, "OK: 1 threshold, none crossed; last pass 170 s ago"},
      {"killed or hanging", Head(1) + Threshold("Mail.Dead", ">", 10, "3", 0, 0) + kTail, 190, 3,
       "UNKNOWN: last pass 190 s ago, more than three intervals of 60 s; marlowd hangs or has "
       "died"},
      {"damaged", Head(1) + "marlow_alarm{statistic=\"Mail.Dead\" 1\n" + kTail, 2, 3,
       "UNKNOWN: the state file " + file + " cannot be trusted: it is damaged at line 8"},
      {"someone else's", "node_load1 0.5\n", 2, 3,
       "UNKNOWN: the state file " + file +
           " cannot be trusted: it lacks marlow_up or marlow_build_info"},
  };
  for (const auto& c : cases) {
    // Clears away the file of the case before, which the "no file" case would otherwise find.
    std::remove(file.c_str());
    if (!c.content.empty()) Write(c.content, c.age, true);
    int exit = -1;
    EXPECT_EQ(Summary(&exit), c.summary) << c.what;
    EXPECT_EQ(exit, c.exit) << c.what;
    // The JSON form gives the same verdict; the file is written again, so that its age is the
    // same however long the first answer took.
    if (!c.content.empty()) Write(c.content, c.age, true);
    std::string json;
    EXPECT_EQ(Status({"--json"}, &json), c.exit) << c.what;
    // The key in front and the quote and comma behind make this a match of the whole summary, not
    // of a part of a longer one.
    EXPECT_NE(json.find(",\"summary\":\"" + c.summary + "\","), std::string::npos) << c.what << "\n"
                                                                                   << json;
  }
}

TEST_F(StatusTest, TheTableAndTheJsonTellEveryThreshold) {
  // One threshold for each state the table can name here: raised, normal, crossed, held and
  // unread. Mail.Waiting has a stored text that differs from the value compared, and the last one
  // has no value at all.
  Write(Head(1) + Threshold("Mail.Dead", ">", 10, "15", 1, 1) +
        Threshold("Mail.Waiting", ">", 10, "10", 0, 0, "", "10.5") +
        Threshold("Mem.Free", "<", 100, "5", 1, 0) + Threshold("Server.Users", ">", 50, "3", 0, 1) +
        Threshold("Disk.C.Free", "<", 100000000, "", 0, 0, "no such statistic") + kTail);
  std::string out;
  EXPECT_EQ(Status({}, &out), 2);
  // The performance data gives a threshold for "<" a closing colon, "100:", which in the plugin
  // convention means an alert below 100; for ">" the bare number means an alert above it. The
  // column widths follow the longest entry, so a longer name or state shifts every row.
  EXPECT_EQ(out,
            "CRITICAL: 2 of 5 crossed: Mail.Dead > 10 (15) since 2025-12-15 09:22:07, Mem.Free < "
            "100 (5) since 2025-12-15 09:22:07; 1 of 5 not read in the last pass: Disk.C.Free < "
            "100000000 (no such statistic) | 'Mail.Dead'=15;;10 'Mail.Waiting'=10;;10 "
            "'Mem.Free'=5;;100: 'Server.Users'=3;;50 'Disk.C.Free'=U;;100000000:\n"
            "STATISTIC     OPERATOR  THRESHOLD  VALUE              STATE                      SINCE\n"
            "Mail.Dead     >         10         15                 raised                     2025-12-15 09:22:07\n"
            "Mail.Waiting  >         10         10.5 (read as 10)  normal                     2025-12-15 09:22:07\n"
            "Mem.Free      <         100        5                  crossed                    2025-12-15 09:22:07\n"
            "Server.Users  >         50         3                  held                       2025-12-15 09:22:07\n"
            "Disk.C.Free   <         100000000  -                  unread: no such statistic  2025-12-15 09:22:07\n");

  // Keeps the file's time for comparison: Mail.Dead was read in the last pass, so its read_at is
  // this time, while unread Mem.Free keeps the kSince its own sample gives.
  std::string modified =
      std::to_string(Write(Head(1) + Threshold("Mail.Dead", ">", 10, "10", 0, 0, "", "10.5") +
                           Threshold("Mem.Free", "<", 100, "5", 1, 0, "store unreadable") + kTail));
  // Unknown although Mem.Free is marked crossed, because the store could not be read in the last
  // pass.
  EXPECT_EQ(Status({"--json"}, &out), 3);
  // The age depends on how long the test takes, so it is replaced by a fixed word before the exact
  // comparison.
  std::regex age(",\"last_pass_age_seconds\":[0-9.]+,");
  out = std::regex_replace(out, age, ",\"last_pass_age_seconds\":AGE,");
  EXPECT_EQ(
      out,
      "{\"status\":\"UNKNOWN\",\"exit\":3,"
      "\"summary\":\"UNKNOWN: 1 of 2 not read in the last pass: Mem.Free < 100 (store unreadable); "
      "last pass 2 s ago\",\"file\":\"" + dir_.File("marlowd.prom") +
          "\",\"up\":1,\"interval_seconds\":60,\"last_pass_timestamp_seconds\":" + modified + ","
          "\"last_pass_age_seconds\":AGE,\"pass_duration_seconds\":0,"
          "\"pass_duration_max_seconds\":0.01,\"problem\":null,\"thresholds\":["
          "{\"statistic\":\"Mail.Dead\",\"operator\":\">\",\"threshold\":10,\"value\":10,"
          "\"stored\":\"10.5\",\"crossed\":false,\"raised\":false,\"state\":\"normal\","
          "\"read\":true,\"unread_reason\":null,\"read_at\":" + modified + ",\"since\":" + kSince + "},"
          "{\"statistic\":\"Mem.Free\",\"operator\":\"<\",\"threshold\":100,\"value\":5,"
          "\"stored\":null,\"crossed\":true,\"raised\":false,\"state\":\"unread\","
          "\"read\":false,\"unread_reason\":\"store unreadable\",\"read_at\":" + kSince +
          ",\"since\":" + kSince + "}]}\n");

  // Without a file the JSON keeps its full set of keys, with null for what is not known and an
  // empty list of thresholds, so a consumer meets the same shape.
  std::remove(dir_.File("marlowd.prom").c_str());
  EXPECT_EQ(Status({"--json"}, &out), 3);
  const std::string problem = "no state file " + dir_.File("marlowd.prom");
  EXPECT_EQ(out, "{\"status\":\"UNKNOWN\",\"exit\":3,\"summary\":\"UNKNOWN: " + problem +
                     "\",\"file\":\"" + dir_.File("marlowd.prom") +
                     "\",\"up\":null,\"interval_seconds\":null,\"last_pass_timestamp_seconds\":null,"
                     "\"last_pass_age_seconds\":null,\"pass_duration_seconds\":null,"
                     "\"pass_duration_max_seconds\":null,\"problem\":\"" + problem +
                     "\",\"thresholds\":[]}\n");
}

// Whether text is well-formed UTF-8.
bool IsUtf8(const std::string& text) {
  // The conversion state starts zeroed, at the beginning of a character. mbrtowc decodes by the
  // current LC_CTYPE, so the caller has to have set a UTF-8 locale.
  std::mbstate_t state{};
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    std::size_t length = std::mbrtowc(nullptr, p, end - p, &state);
    // (size_t)-1 is an invalid sequence, (size_t)-2 one that the end of the text cuts short. Both
    // have to be caught before the addition below, where they would throw the pointer off.
    if (length == static_cast<std::size_t>(-1) || length == static_cast<std::size_t>(-2)) return false;
    // A length of 0 means a NUL character was decoded; it still takes one byte, and without the
    // step of 1 the loop would not end.
    p += length == 0 ? 1 : length;
  }
  return true;
}

TEST_F(StatusTest, LabelsAreMadeSafeForThePluginLineAndTheJson) {
  // A label as hostile as the text format lets it be: a line feed, a "|" that would start the
  // performance data, an escape sequence, a byte that is no UTF-8, and a stored text as bad.
  // In the performance data's label, "=" and "'" are what the convention keeps out.
  std::string statistic = "Mail.D\\nead|\x1b[31m\xff='";
  // In the statistic the line feed is written as a backslash and an "n", the text format's own
  // escape, since a real one would end the sample's line.
  Write(Head(1) + Threshold(statistic, ">", 10, "15", 1, 0, "", "1\x1b]0;x\x07|5") + kTail);
  std::string out;
  EXPECT_EQ(Status({}, &out), 2);
  std::string summary = out.substr(0, out.find('\n'));
  // Control characters and "|" become "?", and the stray byte becomes U+FFFD, three bytes in
  // UTF-8. In the quoted label "=" turns into "_" and the quote is doubled, so that with the
  // closing one three stand in a row.
  EXPECT_EQ(summary,
            "CRITICAL: 1 of 1 crossed: Mail.D?ead??[31m\xEF\xBF\xBD=' > 10 (1?]0;x??5 (read as "
            "15)) since 2025-12-15 09:22:07 | 'Mail.D?ead??[31m\xEF\xBF\xBD_'''=15;;10");
  // The cast matters where char is signed: the bytes of U+FFFD would be negative there and fail
  // the comparison.
  for (char c : out) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << out;
  // The one "|" is the one that starts the performance data.
  EXPECT_EQ(out.find('|'), summary.find(" | ") + 1) << out;
  EXPECT_EQ(out.find('|', out.find('|') + 1), std::string::npos) << out;
  EXPECT_EQ(Status({"--json"}, &out), 2);
  // Set only after the command has run, so its output does not depend on this locale, and put back
  // below because the locale is shared by the whole process.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  EXPECT_TRUE(IsUtf8(out)) << out;
  std::setlocale(LC_CTYPE, "C");
  EXPECT_NE(out.find("\"statistic\":\"Mail.D\\u000aead|\\u001b[31m\xEF\xBF\xBD='\""), std::string::npos)
      << out;
}

TEST_F(StatusTest, TheFileIsFoundAsMarlowdFindsItAndUsageErrorsAnswer64) {
  testdata::TempDir other;
  // No file is written to the directory in NNOTES_DATA, so an OK answer shows that this variable
  // was followed.
  setenv("MARLOW_TEXTFILE", other.File("marlow.prom").c_str(), 1);
  // Written without Write, the file keeps the time of writing, hence the age of 0 s expected
  // below.
  std::ofstream(other.File("marlow.prom")) << Head(1) + Threshold("Mail.Dead", ">", 10, "3", 0, 0) + kTail;
  int exit = -1;
  EXPECT_EQ(Summary(&exit), "OK: 1 threshold, none crossed; last pass 0 s ago");
  EXPECT_EQ(exit, 0);
  // A relative path is refused with exit status 3, as a state that cannot be known, not with 64 as
  // a usage error.
  setenv("MARLOW_TEXTFILE", "marlow.prom", 1);
  EXPECT_EQ(Summary(&exit), "UNKNOWN: MARLOW_TEXTFILE is not an absolute path: marlow.prom");
  EXPECT_EQ(exit, 3);

  std::string out;
  // One capture spans both calls, so the expected text holds the two messages in order. In the
  // second call "--json" is accepted and the argument after it is named.
  testing::internal::CaptureStderr();
  EXPECT_EQ(Status({"--jsn"}, &out), 64);
  EXPECT_EQ(Status({"--json", "extra"}, &out), 64);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "marlowctl status: unknown argument '--jsn'\nusage: marlowctl status [--json]\n"
            "marlowctl status: unknown argument 'extra'\nusage: marlowctl status [--json]\n");
  // Usage errors leave standard output empty; out holds what the second call printed.
  EXPECT_EQ(out, "");
}

// A clock set back an hour after the task wrote its times: the file, marked since, is sound and
// its crossing stands.
TEST_F(StatusTest, TimesWrittenBeforeTheClockWasSetBackStand) {
  // An hour ahead of the clock, and so later than the file's own modification time, which Write
  // sets to 2 s ago.
  std::string future = std::to_string(Now() + 3600);
  std::string text = Head(1) + Threshold("Mail.Dead", ">", 10, "15", 1, 1, "no such statistic") +
                     Threshold("Mail.Waiting", ">", 10, "15", 1, 1) + kTail;
  // Moves every time in the text, the read timestamp of unread Mail.Dead included. The loop ends
  // because the new time does not contain the old one.
  for (std::size_t at; (at = text.find(kSince)) != std::string::npos;) text.replace(at, kSince.size(), future);
  Write(text);
  int exit = -1;
  std::string summary = Summary(&exit);
  // 2 and not 3: times ahead of the clock do not make status reject the file. Mail.Dead, unread,
  // is left out of the count, so 1 of 2 is crossed.
  EXPECT_EQ(exit, 2) << summary;
  // The summary is compared up to "since" only, as the time after it changes with each run.
  EXPECT_TRUE(summary.starts_with("CRITICAL: 1 of 2 crossed: Mail.Waiting > 10 (15) since ")) << summary;
}

}  // namespace
