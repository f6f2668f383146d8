// End-to-end tests of marlowctl check: the real command on the real runtime, over fixture data
// directories and the bundled example data.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/documents.h"
#include "tests/e2e.h"
#include "tests/testdata.h"

namespace {

e2e::Result RunCheck(const std::string& dataDirectory) {
  e2e::Options options;
  options.arguments = {"check"};
  options.environment.push_back("NNOTES_DATA=" + dataDirectory);
  return e2e::Run(MARLOWCTL_PATH, options);
}

TEST(MarlowctlCheckTest, BrokenConfiguration) {
  testdata::TempDir dir;
  testdata::CreateDatabase(dir.File("NAMES.NSF"), 166);
  testdata::RunSql(dir.File("NAMES.NSF"), documents::Other(1, "Person") +
                                              documents::Server(2, 60));
  testdata::CreateDatabase(dir.File("EVENTS4.NSF"), 166);
  testdata::RunSql(
      dir.File("EVENTS4.NSF"),
      "BEGIN;\n" + documents::StatisticMonitor(4, 101, "Mail.Dead", ">", 10) +
          documents::StatisticMonitor(4, 102, "Mail.Ded", ">", 10) +
          documents::StatisticMonitor(4, 103, "Mail.Waiting", ">=", 10) +
          documents::Event(4, 201, "3", "1", "echo", "{StatName}") +
          documents::Event(4, 202, "6", "1", "echo", "{StatName}") +
          documents::Event(4, 203, "3", "1", "Log", "") + documents::Other(204, "Memo") +
          documents::Event(4, 205, "3", "5", "loger -t marlow", "{StatName}") +
          documents::Server(301, 5) +
          // A number item too short to hold a number: a blob with the number's type word.
          documents::Server(302, 5) +
          "UPDATE item SET value = x'0200010203' WHERE note = 302 AND seq = 25;\n"
          "COMMIT;\n");

  // This machine has Mail.Dead in its store, not Mail.Waiting; and echo, not loger.
  testdata::CreateStatisticsStore(dir.File("stats.db"));
  testdata::SetStatistic(dir.File("stats.db"), "Mail", "Dead", "3");

  e2e::Result result = RunCheck(dir.path());
  EXPECT_EQ(1, result.exitStatus);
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
      "EVENTS4.NSF note 0x00000067, Form \"Statistic Monitor\": warning about this machine: "
      "nothing supplies Mail.Waiting now, neither the host's figures nor the statistics store, "
      "so it is never compared\n"
      "EVENTS4.NSF note 0x000000cd, Form \"Event\": warning about this machine: the command "
      "\"loger\" is neither an executable path nor found on PATH, so the rule cannot run\n"
      "6 findings, 2 warnings about this machine\n",
      result.out);
  EXPECT_EQ("", result.err);
}

TEST(MarlowctlCheckTest, ExampleDataAndUnreadableConfiguration) {
  std::filesystem::path source = std::filesystem::path(__FILE__).parent_path().parent_path();
  testdata::TempDir dir;
  // The example rules run the forwarder: here the source tree's, through a short link, since
  // the package's may not be installed on this machine.
  std::filesystem::create_symlink(std::filesystem::absolute(source / "examples" / "forward-alertmanager"),
                                  dir.path() + "/forward");
  std::string command = "'" + (source / "examples" / "make-data").string() + "' '" + dir.path() +
                        "/data' '" + dir.path() + "/forward'";
  ASSERT_EQ(0, std::system(command.c_str()));
  e2e::Result result = RunCheck(dir.path() + "/data");
  EXPECT_EQ(0, result.exitStatus) << result.out << result.err;
  EXPECT_EQ("Assuming Notes Version 4\n0 findings\n", result.out);
  EXPECT_EQ("", result.err);

  std::filesystem::remove(dir.path() + "/data/EVENTS4.NSF");
  result = RunCheck(dir.path() + "/data");
  EXPECT_EQ(1, result.exitStatus);
  EXPECT_EQ("marlowctl check: the configuration cannot be read\n", result.err);
}

}  // namespace
