// Tests that the manual pages list what the code accepts and gives: the statistics that can carry
// a threshold, from the model's own catalogue, the variables every forwarded command gets, and
// the families of the state file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "config/model.h"
#include "config/tuning.h"
#include "monitor/evaluate.h"
#include "monitor/state.h"
#include "monitor/task.h"
#include "tests/fake_nnotes.h"
#include "tests/model_fixture.h"

namespace {

std::string ReadPage(const char* name = "marlowd.8.scd") {
  std::filesystem::path source = std::filesystem::path(__FILE__).parent_path().parent_path();
  std::ifstream file(source / "doc" / name);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The part of the page under the heading "# title", up to the next heading.
std::string Section(const std::string& page, const std::string& title) {
  std::size_t start = page.find("\n# " + title + "\n");
  if (start == std::string::npos) return "";
  start += title.size() + 4;
  std::size_t end = page.find("\n# ", start);
  return page.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
}

// One scdoc entry per facility that has a table: its name in bold, then its statistics, as
// they are written after "Facility." in item 4, wrapped below 96 columns.
std::string StatisticList() {
  std::string list;
  for (int i = 0; i < kFacilityCount; ++i) {
    const ThresholdTable& table = FacilityThresholds[i];
    if (table.count == 0) continue;
    list += "*" + std::string(FacilityTable[i].name) + "*\n";
    std::string line = "\t";
    for (int j = 0; j < table.count; ++j) {
      std::string name = table.entries[j].statName;
      // A trailing blank belongs to the name but cannot be seen: it is said.
      if (name.back() == ' ') {
        name.pop_back();
        name += " (with a trailing blank)";
      }
      name += j + 1 < table.count ? "," : "\n";
      if (line.size() > 1 && line.size() + 1 + name.size() > 96) {
        list += line + "\n";
        line = "\t";
      }
      line += (line.size() > 1 ? " " : "") + name;
    }
    list += line + "\n";
  }
  return list;
}

TEST(ManualTest, ListsEveryStatisticThatCanCarryAThreshold) {
  for (const char* page : {"marlowd.8.scd", "marlow.toml.5.scd"}) {
    std::string section = Section(ReadPage(page), "STATISTICS");
    ASSERT_NE("", section) << page << " has no section STATISTICS";
    EXPECT_NE(std::string::npos, section.find(StatisticList()))
        << "The section STATISTICS of " << page << " should list, as the model does:\n"
        << StatisticList();
  }
}

class ManualEnvironmentTest : public ModelTest {};

TEST_F(ManualEnvironmentTest, ListsEveryVariableOfAForwardedCommand) {
  // What a command of a real crossing is given, with the tuning in use: all there is.
  TuningInUse = true;
  MailTable[0].active = 1;
  MailTable[0].op = '>';
  MailTable[0].threshold = 10;
  ForwardList[0] = {'M', 'B', "true", ""};
  ForwardCount = 1;
  double value = 12;
  testing::internal::CaptureStderr();
  EvaluateStatistic(nullptr, "Mail", "Dead", kValueNumber, &value);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(1u, fake::Commands().size());
  std::vector<std::string> given;
  for (const std::string& entry : fake::Commands()[0].environment)
    given.push_back(entry.substr(0, entry.find('=')));

  // The page's entries, *MARLOW\_NAME*, in its order.
  std::string section = Section(ReadPage(), "COMMAND ENVIRONMENT");
  ASSERT_NE("", section) << "marlowd(8) has no section COMMAND ENVIRONMENT";
  std::vector<std::string> listed;
  for (std::size_t at = section.find("\n*MARLOW"); at != std::string::npos;
       at = section.find("\n*MARLOW", at + 1)) {
    std::string name = section.substr(at + 2, section.find('*', at + 2) - at - 2);
    for (std::size_t escape = name.find("\\_"); escape != std::string::npos;
         escape = name.find("\\_", escape))
      name.erase(escape, 1);
    listed.push_back(name);
  }
  EXPECT_EQ(given, listed);
}

// marlowctl(8) names exactly the families of a state file that has them all: after two passes,
// one threshold read in the last and one read only in the first.
TEST_F(ManualEnvironmentTest, ListsEveryFamilyOfTheStateFile) {
  unsetenv(kStateFileVariable);
  for (ThresholdEntry* entry : {&MailTable[0], &MailTable[5]}) {
    entry->active = 1;
    entry->op = '>';
    entry->threshold = 10;
  }
  FacilityTable[7].monitored = 1;
  StartStateRecord(1000);
  testing::internal::CaptureStderr();
  fake::SetStatistics({{"Mail", "Dead", kValueNumber, "", 15}, {"Mail", "Waiting", kValueNumber, "", 3}});
  RunMonitoringPass();
  fake::SetStatistics({{"Mail", "Dead", kValueNumber, "", 15}});
  RunMonitoringPass();
  testing::internal::GetCapturedStderr();
  std::vector<std::string> written;
  std::string text = fake::FileContent(kStateFileName);
  static const std::regex kType("# TYPE ([a-z_]+) ");
  for (std::sregex_iterator it(text.begin(), text.end(), kType), end; it != end; ++it)
    written.push_back((*it)[1]);

  std::string files = Section(ReadPage("marlowctl.8.scd"), "FILES");
  std::size_t start = files.find("_/var/lib/marlow/marlowd.prom_");
  ASSERT_NE(start, std::string::npos) << "marlowctl(8) does not describe the state file";
  std::string entry = files.substr(start, files.find("\n_", start + 1) - start);
  std::vector<std::string> listed;
  static const std::regex kFamily("\\*(marlow(\\\\_[a-z]+)+)\\*");
  for (std::sregex_iterator it(entry.begin(), entry.end(), kFamily), end; it != end; ++it)
    listed.push_back(std::regex_replace((*it)[1].str(), std::regex("\\\\_"), "_"));
  std::sort(written.begin(), written.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, written);
}

}  // namespace
