// Tests of marlowctl status on state files as marlowd leaves them: running, raised, stopped, stale,
// broken.
#include <gtest/gtest.h>

#include <chrono>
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

// A state file's head: up, an interval of 60 s, the last pass some seconds ago, 12 passes.
std::string Head(int up, long long secondsAgo) {
  return "# HELP marlow_up x\n# TYPE marlow_up gauge\nmarlow_up " + std::to_string(up) +
         "\nmarlow_build_info{version=\"1.0\"} 1\nmarlow_interval_seconds 60\n"
         "marlow_last_pass_timestamp_seconds " +
         std::to_string(Now() - secondsAgo) + "\nmarlow_passes_total 12\n";
}

// 2025-12-15 09:22:07 UTC, a day that is never today.
const std::string kSince = "1765790527";

// One threshold's samples.
std::string Threshold(const std::string& statistic, const std::string& op, int threshold,
                      const std::string& value, int raised) {
  std::string labels = "{statistic=\"" + statistic + "\",operator=\"" + op + "\"}";
  std::string text =
      value.empty() ? ""
                    : "marlow_statistic_value{statistic=\"" + statistic + "\"} " + value + "\n";
  return text + "marlow_threshold" + labels + " " + std::to_string(threshold) + "\nmarlow_alarm" +
         labels + " " + std::to_string(raised) + "\nmarlow_alarm_changed_timestamp_seconds" +
         labels + " " + kSince + "\n";
}

class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("NNOTES_DATA", dir_.path().c_str(), 1);
    unsetenv("MARLOW_TEXTFILE");
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("NNOTES_DATA");
    unsetenv("MARLOW_TEXTFILE");
    unsetenv("TZ");
    tzset();
  }
  void Write(const std::string& text) { std::ofstream(dir_.File("marlowd.prom")) << text; }

  // Runs marlowctl status with these arguments; answers its exit status, its output in out.
  int Status(std::vector<std::string> arguments, std::string* out) {
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    int exit = StatusCommand(static_cast<int>(arguments.size()), argv.data());
    *out = testing::internal::GetCapturedStdout();
    return exit;
  }
  std::string Summary(int* exit) {
    std::string out;
    *exit = Status({}, &out);
    return out.substr(0, out.find('\n'));
  }

  testdata::TempDir dir_;
};

TEST_F(StatusTest, TheSummaryAndExitStatusOfEachState) {
  const std::string file = dir_.File("marlowd.prom");
  const struct {
    const char* what;
    std::string content;  // "" for no file at all
    int exit;
    std::string summary;
  } cases[] = {
      {"no file", "", 3, "UNKNOWN: no state file " + file},
      {"running, nothing raised", Head(1, 2) + Threshold("Mail.Dead", ">", 10, "3", 0), 0,
       "OK: 1 threshold, none raised; last pass 2 s ago"},
      {"no threshold", Head(1, 0), 0, "OK: 0 thresholds, none raised; last pass 0 s ago"},
      {"raised",
       Head(1, 2) + Threshold("Mail.Dead", ">", 10, "15", 1) +
           Threshold("Mem.Free", "<", 100, "500", 0) +
           Threshold("Comm.NumOld SessionsClosed", "<", 5, "", 1),
       2,
       "CRITICAL: 2 of 3 raised: Mail.Dead > 10 (15) since 2025-12-15 09:22:07, "
       "Comm.NumOld SessionsClosed < 5 (-) since 2025-12-15 09:22:07"},
      {"stopped", Head(0, 5) + Threshold("Mail.Dead", ">", 10, "15", 1), 3,
       "UNKNOWN: marlowd has stopped; last pass 5 s ago"},
      {"within three intervals", Head(1, 170), 0,
       "OK: 0 thresholds, none raised; last pass 170 s ago"},
      {"killed or hanging", Head(1, 190) + Threshold("Mail.Dead", ">", 10, "15", 1), 3,
       "UNKNOWN: last pass 190 s ago, more than three intervals of 60 s; marlowd hangs or has "
       "died"},
      {"damaged", Head(1, 2) + "marlow_alarm{statistic=\"Mail.Dead\" 1\n", 3,
       "UNKNOWN: the state file " + file + " is damaged at line 8"},
      {"someone else's", "node_load1 0.5\n", 3,
       "UNKNOWN: the state file " + file + " is not marlowd's"},
  };
  for (const auto& c : cases) {
    std::remove(file.c_str());
    if (!c.content.empty()) Write(c.content);
    int exit = -1;
    EXPECT_EQ(Summary(&exit), c.summary) << c.what;
    EXPECT_EQ(exit, c.exit) << c.what;
    // The JSON form gives the same verdict.
    std::string json;
    EXPECT_EQ(Status({"--json"}, &json), c.exit) << c.what;
    EXPECT_NE(json.find(",\"summary\":\"" + c.summary + "\","), std::string::npos) << c.what << "\n"
                                                                                   << json;
  }
}

TEST_F(StatusTest, TheTableAndTheJsonTellEveryThreshold) {
  Write(Head(1, 2) + Threshold("Mail.Dead", ">", 10, "15", 1) +
        Threshold("Disk.C.Free", "<", 100000000, "", 0));
  std::string out;
  EXPECT_EQ(Status({}, &out), 2);
  EXPECT_EQ(out,
            "CRITICAL: 1 of 2 raised: Mail.Dead > 10 (15) since 2025-12-15 09:22:07\n"
            "STATISTIC    OPERATOR  THRESHOLD  VALUE  STATE   SINCE\n"
            "Mail.Dead    >         10         15     raised  2025-12-15 09:22:07\n"
            "Disk.C.Free  <         100000000  -      normal  2025-12-15 09:22:07\n");

  EXPECT_EQ(Status({"--json"}, &out), 2);
  std::string last = std::to_string(Now() - 2);
  std::regex age(",\"last_pass_age_seconds\":[0-9.]+,");
  EXPECT_EQ(
      std::regex_replace(out, age, ",\"last_pass_age_seconds\":AGE,"),
      "{\"status\":\"CRITICAL\",\"exit\":2,"
      "\"summary\":\"CRITICAL: 1 of 2 raised: Mail.Dead > 10 (15) since 2025-12-15 09:22:07\","
      "\"file\":\"" +
          dir_.File("marlowd.prom") +
          "\",\"up\":1,\"interval_seconds\":60,"
          "\"last_pass_timestamp_seconds\":" +
          last +
          ",\"last_pass_age_seconds\":AGE,"
          "\"passes_total\":12,\"thresholds\":["
          "{\"statistic\":\"Mail.Dead\",\"operator\":\">\",\"threshold\":10,\"value\":15,"
          "\"raised\":true,\"since\":" +
          kSince +
          "},"
          "{\"statistic\":\"Disk.C.Free\",\"operator\":\"<\",\"threshold\":100000000,\"value\":"
          "null,"
          "\"raised\":false,\"since\":" +
          kSince + "}]}\n");

  std::remove(dir_.File("marlowd.prom").c_str());
  EXPECT_EQ(Status({"--json"}, &out), 3);
  EXPECT_EQ(out,
            "{\"status\":\"UNKNOWN\",\"exit\":3,\"summary\":\"UNKNOWN: no state file " +
                dir_.File("marlowd.prom") + "\",\"file\":\"" + dir_.File("marlowd.prom") +
                "\",\"up\":null,\"interval_seconds\":null,\"last_pass_timestamp_seconds\":null,"
                "\"last_pass_age_seconds\":null,\"passes_total\":null,\"thresholds\":[]}\n");
}

TEST_F(StatusTest, TheFileIsFoundAsMarlowdFindsItAndUsageErrorsAnswer64) {
  testdata::TempDir other;
  setenv("MARLOW_TEXTFILE", other.File("marlow.prom").c_str(), 1);
  std::ofstream(other.File("marlow.prom")) << Head(1, 1);
  int exit = -1;
  EXPECT_EQ(Summary(&exit), "OK: 0 thresholds, none raised; last pass 1 s ago");
  EXPECT_EQ(exit, 0);
  setenv("MARLOW_TEXTFILE", "marlow.prom", 1);
  EXPECT_EQ(Summary(&exit), "UNKNOWN: MARLOW_TEXTFILE is not an absolute path: marlow.prom");
  EXPECT_EQ(exit, 3);

  std::string out;
  testing::internal::CaptureStderr();
  EXPECT_EQ(Status({"--jsn"}, &out), 64);
  EXPECT_EQ(Status({"--json", "extra"}, &out), 64);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "marlowctl status: unknown argument '--jsn'\nusage: marlowctl status [--json]\n"
            "marlowctl status: unknown argument 'extra'\nusage: marlowctl status [--json]\n");
  EXPECT_EQ(out, "");
}

}  // namespace
