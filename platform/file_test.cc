// The runtime's file replacement: whole files, readable by all, never through a link; the unit.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/internal.h"
#include "platform/runtime_fixture.h"
#include "tests/e2e.h"

namespace {

class FileTest : public RuntimeFixture {};

std::set<std::string> Names(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.insert(entry.path().filename().string());
  return names;
}

TEST_F(FileTest, ReplacesWholeReadableByAllAndNeverThroughALink) {
  ASSERT_EQ(InitRuntime(0, nullptr), 0);
  mode_t saved = umask(077);
  // A name is a file of the data directory; an absolute path is the file itself.
  EXPECT_EQ(ReplaceFile("state.prom", "one\n", 4), 0);
  EXPECT_EQ(ReplaceFile("state.prom", "two\n", 4), 0);
  testdata::TempDir other;
  EXPECT_EQ(ReplaceFile(other.File("elsewhere.prom").c_str(), "three\n", 6), 0);
  // A link in the file's place is replaced itself; what it points to stays as it is.
  std::ofstream(File("target")) << "keep\n";
  ASSERT_EQ(symlink(File("target").c_str(), File("link.prom").c_str()), 0);
  EXPECT_EQ(ReplaceFile("link.prom", "four\n", 5), 0);
  umask(saved);

  EXPECT_EQ(e2e::ReadFile(File("state.prom")), "two\n");
  EXPECT_EQ(e2e::ReadFile(other.File("elsewhere.prom")), "three\n");
  EXPECT_EQ(e2e::ReadFile(File("target")), "keep\n");
  EXPECT_EQ(e2e::ReadFile(File("link.prom")), "four\n");
  for (const std::string& path : {File("state.prom"), other.File("elsewhere.prom"), File("link.prom")}) {
    struct stat info;
    ASSERT_EQ(lstat(path.c_str(), &info), 0) << path;
    EXPECT_TRUE(S_ISREG(info.st_mode)) << path;
    EXPECT_EQ(info.st_mode & 07777, 0644u) << path;
  }
  // Nothing is left beside the files.
  const std::set<std::string> expected = {"state.prom", "target", "link.prom"};
  EXPECT_EQ(Names(data_), expected);
  EXPECT_EQ(Names(other.path()), std::set<std::string>{"elsewhere.prom"});
}

TEST_F(FileTest, AFileThatCannotBeWrittenIsSaidOnceAndAgainWhenItCan) {
  ASSERT_EQ(InitRuntime(0, nullptr), 0);
  std::string path = File("missing/state.prom");
  testing::internal::CaptureStderr();
  EXPECT_EQ(ReplaceFile(path.c_str(), "x", 1), nnotes::kNotWritten);
  EXPECT_EQ(ReplaceFile(path.c_str(), "x", 1), nnotes::kNotWritten);
  ASSERT_EQ(mkdir(File("missing").c_str(), 0755), 0);
  EXPECT_EQ(ReplaceFile(path.c_str(), "x", 1), 0);
  EXPECT_EQ(ReplaceFile(path.c_str(), "y", 1), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "nnotes: " + path + " cannot be written: No such file or directory\n"
            "nnotes: " + path + " can be written again\n");
  char text[256];
  LoadStatusText(nnotes::kNotWritten, text, 255);
  EXPECT_STREQ(text, "The file cannot be written");
}

TEST_F(FileTest, TheIntervalUnitIsTheTick) {
  std::uint32_t unit = 0;
  EXPECT_EQ(GetIntervalUnit(&unit), nnotes::kNotStarted);
  EXPECT_EQ(ReplaceFile("x", "x", 1), nnotes::kNotStarted);
  ASSERT_EQ(InitRuntime(0, nullptr), 0);
  EXPECT_EQ(GetIntervalUnit(&unit), 0);
  EXPECT_EQ(unit, 1000u);
  TermRuntime();
  setenv("NNOTES_TICK_MS", "20", 1);
  ASSERT_EQ(InitRuntime(0, nullptr), 0);
  EXPECT_EQ(GetIntervalUnit(&unit), 0);
  EXPECT_EQ(unit, 20u);
}

}  // namespace
