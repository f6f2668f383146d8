// Tests that marlowd(8) lists what the code accepts and gives: the statistics that can carry a
// threshold, from the model's own catalogue, and the variables every forwarded command gets.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/model.h"
#include "config/tuning.h"
#include "monitor/evaluate.h"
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

}  // namespace
