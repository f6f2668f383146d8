// Tests the fake runtime's file checks and shell on this system: what the fake's ReadWholeFile
// and RunCommand answer rests on them.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "tests/fake_os.h"

namespace {

// A folder of its own under the system's temporary folder, removed with the test.
class FakeOsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    dir_ = std::filesystem::temp_directory_path() / ("marlow-fake-os-" + std::to_string(stamp));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string Path(const char* name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

TEST_F(FakeOsTest, ChecksFilesByTheRuntimesRules) {
  std::ofstream(Path("file.txt")) << "text";
  std::filesystem::create_directory(Path("folder"));
  struct Case {
    std::string path;
    Status status;
  } cases[] = {
      {Path("file.txt"), 0},
      {Path("missing.txt"), kStatusNoSuchFile},
      {Path("folder"), kStatusNotRegularFile},
      {"", kStatusNoSuchFile},
  };
  for (const Case& c : cases) {
    double modified = -1;
    EXPECT_EQ(fake::CheckDiskFile(c.path.c_str(), 0, &modified), c.status) << c.path;
  }
}

TEST_F(FakeOsTest, GivesTheModificationTimeInSecondsSinceTheEpoch) {
  std::ofstream(Path("file.txt")) << "text";
  double modified = -1;
  ASSERT_EQ(fake::CheckDiskFile(Path("file.txt").c_str(), 1, &modified), 0);
  // Written a moment ago: any other count of seconds, or another epoch, is far off.
  EXPECT_NEAR(modified, static_cast<double>(std::time(nullptr)), 60.0);
}

TEST(FakeOsShellTest, AnswersWhetherTheCommandEndedWithStatusZero) {
  // "exit N" reads the same to /bin/sh and cmd.exe.
  EXPECT_TRUE(fake::RunShell("exit 0", {}));
  EXPECT_FALSE(fake::RunShell("exit 3", {"MARLOW_VALUE=3"}));
}

}  // namespace
