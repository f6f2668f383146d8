// The README's walk-through "Your first threshold", run as it stands, so that it cannot rot.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "tests/e2e.h"
#include "tests/testdata.h"

namespace {

// The shell blocks of the README's section under heading, joined.
std::string SectionScript(const std::string& heading) {
  std::string readme = e2e::ReadFile(MARLOW_SOURCE_DIR "/README.md");
  std::size_t start = readme.find("\n## " + heading + "\n");
  if (start == std::string::npos) return "";
  std::string section = readme.substr(start, readme.find("\n## ", start + 1) - start);
  std::string script;
  for (std::size_t at = section.find("```sh\n"); at != std::string::npos;
       at = section.find("```sh\n", at)) {
    at += 6;
    std::size_t end = section.find("```\n", at);
    script += section.substr(at, end - at);
    at = end;
  }
  return script;
}

TEST(ReadmeTest, YourFirstThresholdRunsAsWritten) {
  std::string script = SectionScript("Your first threshold");
  ASSERT_NE(script, "");
  // The top of a source tree, as the walk-through expects it: examples/ and a built build/.
  testdata::TempDir top;
  ASSERT_EQ(symlink(MARLOW_SOURCE_DIR "/examples", top.File("examples").c_str()), 0);
  ASSERT_EQ(symlink(MARLOW_BUILD_DIR, top.File("build").c_str()), 0);

  e2e::Options options;
  // Whatever the script makes with mktemp goes into the test's own directory.
  options.environment = {"TMPDIR=" + top.path()};
  options.arguments = {"-euo", "pipefail", "-c", "cd '" + top.path() + "'\n" + script};
  options.ownProcessGroup = true;
  options.timeoutMs = 60000;
  e2e::Process shell("/bin/bash", options);
  e2e::Result result = shell.Wait();
  // A task that a failing script left running goes with its group.
  kill(-shell.pid(), SIGKILL);

  EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("Thresholds being Monitored with Interval 1:"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Assuming Notes Version 3\n0 findings\n"), std::string::npos)
      << result.out;
  EXPECT_TRUE(std::regex_search(
      result.out,
      std::regex("OK: 1 threshold, none crossed; last pass [0-9]+ s ago\n"
                  "(.*\n){2}"
                  "CRITICAL: 1 of 1 crossed: Mail.Dead > 10 \\(15\\) since [0-9:]{8}\n"
                  "(.*\n){2}"
                  "exit status 2\n"
                  "OK: 1 threshold, none crossed; last pass [0-9]+ s ago\n"
                  "(.*\n){2}"
                  "raised Mail.Dead 15\nback Mail.Dead 10\n"
                  "UNKNOWN: marlowd has stopped; last pass [0-9]+ s ago\n"
                  "(.*\n){2}"
                  "exit status 3\n$")))
      << result.out;
}

}  // namespace
