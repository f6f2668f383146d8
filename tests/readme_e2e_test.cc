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
  EXPECT_NE(result.out.find("Assuming Notes Version 4\n0 findings\n"), std::string::npos)
      << result.out;
  EXPECT_TRUE(std::regex_search(
      result.out,
      std::regex("OK: 1 threshold, none crossed; last pass [0-9]+ s ago \\| 'Disk.C.Free'=[0-9]+;;100:\n"
                  "(.*\n){2}"
                  "CRITICAL: 1 of 1 crossed: Disk.C.Free < 100 \\(50\\) since [0-9:]{8} \\| "
                  "'Disk.C.Free'=50;;100:\n"
                  "(.*\n){2}"
                  "exit status 2\n"
                  "OK: 1 threshold, none crossed; last pass [0-9]+ s ago \\| 'Disk.C.Free'=[0-9]+;;100:\n"
                  "(.*\n){2}"
                  "low Disk.C.Free 50\nback Disk.C.Free [0-9]+\n"
                  "UNKNOWN: marlowd has stopped; last pass [0-9]+ s ago \\| 'Disk.C.Free'=[0-9]+;;100:\n"
                  "(.*\n){2}"
                  "exit status 3\n$")))
      << result.out;
}

// The build the walk-through starts from, as written: configured without GoogleTest, which a
// fresh machine lacks until the tests' own setup installs it.
TEST(ReadmeTest, TheBuildAsWrittenNeedsNoTestTools) {
  std::string readme = e2e::ReadFile(MARLOW_SOURCE_DIR "/README.md");
  ASSERT_NE(readme.find("\n    scripts/setup build\n    cmake -S . -B build\n"
                        "    cmake --build build -j\"$(nproc)\"\n"),
            std::string::npos);
  // Every manual page the walk-through names is there to be read from the tree.
  std::regex page("(marlow\\.toml\\.5|marlowctl\\.8|marlowd\\.8|marlist\\.1|nnotes\\.7)`");
  std::string section = readme.substr(readme.find("## Your first threshold"));
  int pages = 0;
  for (std::sregex_iterator it(section.begin(), section.end(), page), end; it != end; ++it, ++pages) {
    e2e::Options man;
    man.arguments = {"-l", MARLOW_BUILD_DIR "/man/" + (*it)[1].str()};
    man.environment = {"MANPAGER=cat", "MANWIDTH=80"};
    e2e::Result shown = e2e::Run("/usr/bin/man", man);
    EXPECT_EQ(0, shown.exitStatus) << (*it)[1] << shown.err;
    EXPECT_NE(shown.out.find("NAME"), std::string::npos) << (*it)[1];
  }
  EXPECT_GE(pages, 5);

  testdata::TempDir build;
  e2e::Options options;
  options.arguments = {"-S", MARLOW_SOURCE_DIR, "-B", build.path(),
                       "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"};
  options.timeoutMs = 120000;
  e2e::Result configured = e2e::Run("/usr/bin/cmake", options);
  EXPECT_EQ(0, configured.exitStatus) << configured.out << configured.err;
  EXPECT_NE(configured.out.find("GoogleTest not found: the tests are not built"), std::string::npos)
      << configured.out;
}

}  // namespace
