// The runtime's file replacement: whole files, readable by all, never through a link; the unit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>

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
  // The failure names the file that failed: here the new one beside it, whose name is its own.
  std::string err = testing::internal::GetCapturedStderr();
  std::regex said("nnotes: " + File("missing/") + "\\.state\\.prom\\.[A-Za-z0-9]{6} cannot be written: "
                  "No such file or directory\n"
                  "nnotes: " + path + " can be written again\n");
  EXPECT_TRUE(std::regex_match(err, said)) << err;
  char text[256];
  LoadStatusText(nnotes::kNotWritten, text, 255);
  EXPECT_STREQ(text, "The file cannot be written");
}

TEST_F(FileTest, TheNewFileHasANameOfItsOwnThatNobodyCanBlock) {
  ASSERT_EQ(InitRuntime(0, nullptr), 0);
  // Whatever another user left beside the file, under any name the writer might pick, is
  // neither used nor in the way.
  for (const char* planted : {".state.prom.new", ".state.prom.XXXXXX"}) {
    ASSERT_EQ(mkdir(File(planted).c_str(), 0755), 0) << planted;
  }
  EXPECT_EQ(ReplaceFile("state.prom", "one\n", 4), 0);
  EXPECT_EQ(ReplaceFile("state.prom", "two\n", 4), 0);
  EXPECT_EQ(e2e::ReadFile(File("state.prom")), "two\n");
  const std::set<std::string> expected = {"state.prom", ".state.prom.new", ".state.prom.XXXXXX"};
  EXPECT_EQ(Names(data_), expected);
}

TEST_F(FileTest, TouchMarksOnlyARegularFileAndNeverFollowsALink) {
  EXPECT_EQ(TouchFile("state.prom"), nnotes::kNotStarted);
  ASSERT_EQ(InitRuntime(0, nullptr), 0);
  EXPECT_EQ(TouchFile("state.prom"), nnotes::kNoSuchFile);
  ASSERT_EQ(ReplaceFile("state.prom", "one\n", 4), 0);
  struct stat before, info;
  ASSERT_EQ(stat(File("state.prom").c_str(), &before), 0);
  // Marked again and again: each mark is the file the last one left.
  for (int mark = 0; mark < 3; ++mark) EXPECT_EQ(TouchFile("state.prom"), 0) << mark;
  ASSERT_EQ(stat(File("state.prom").c_str(), &info), 0);
  EXPECT_GE(info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec,
            before.st_mtim.tv_sec * 1000000000LL + before.st_mtim.tv_nsec);
  EXPECT_EQ(info.st_ino, before.st_ino);
  EXPECT_EQ(e2e::ReadFile(File("state.prom")), "one\n");
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};

  std::ofstream(File("target")) << "keep\n";
  ASSERT_EQ(utimensat(AT_FDCWD, File("target").c_str(), old, 0), 0);
  ASSERT_EQ(symlink(File("target").c_str(), File("link.prom").c_str()), 0);
  EXPECT_EQ(TouchFile("link.prom"), nnotes::kNotRegularFile);
  ASSERT_EQ(stat(File("target").c_str(), &info), 0);
  EXPECT_EQ(info.st_mtim.tv_sec, 1000000000);
  ASSERT_EQ(mkdir(File("directory").c_str(), 0755), 0);
  EXPECT_EQ(TouchFile("directory"), nnotes::kNotRegularFile);
}

// A file that is not the one the process left, through ReplaceFile or TouchFile, is not marked:
// the caller writes it anew. Each case spoils the file left, as someone else would.
TEST_F(FileTest, TouchRefusesAFileThatIsNotTheOneLeft) {
  ASSERT_EQ(InitRuntime(0, nullptr), 0);
  const std::string path = File("state.prom");
  const struct {
    const char* what;
    std::function<void()> spoil;
  } cases[] = {
      {"an older copy renamed over it",
       [&] {
         std::ofstream(path + ".old") << "one\n";
         std::filesystem::rename(path + ".old", path);
       }},
      {"the same size written in place", [&] { std::ofstream(path, std::ios::trunc) << "two\n"; }},
      {"cut short", [&] { std::filesystem::resize_file(path, 2); }},
      {"a NUL appended", [&] { std::ofstream(path, std::ios::app) << std::string(1, '\0'); }},
      {"its time set back", [&] {
         struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
       }},
      {"another owner", [&] { ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0); }},
      {"another mode", [&] { ASSERT_EQ(chmod(path.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(ReplaceFile("state.prom", "one\n", 4), 0);
    EXPECT_EQ(TouchFile("state.prom"), 0);
    // The spoiling comes a clock tick after the mark, as any other writer's would: a kernel that
    // keeps file times by the tick gives a change within it the same time.
    struct stat marked;
    ASSERT_EQ(stat(path.c_str(), &marked), 0);
    for (struct timespec now{}; clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 &&
                                (now.tv_sec < marked.st_mtim.tv_sec ||
                                 (now.tv_sec == marked.st_mtim.tv_sec && now.tv_nsec <= marked.st_mtim.tv_nsec));) {
      std::this_thread::yield();
    }
    c.spoil();
    struct stat spoiled;
    ASSERT_EQ(stat(path.c_str(), &spoiled), 0);
    EXPECT_EQ(TouchFile("state.prom"), nnotes::kNotAsWritten);
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_nsec, spoiled.st_mtim.tv_nsec);
  }
  // Written anew, it is marked again.
  ASSERT_EQ(ReplaceFile("state.prom", "one\n", 4), 0);
  EXPECT_EQ(TouchFile("state.prom"), 0);
}

TEST_F(FileTest, ReadsAWholeRegularFileWithABoundAndNeverBlocks) {
  ASSERT_EQ(InitRuntime(0, nullptr), 0);
  std::ofstream(File("state.prom")) << "0123456789";
  struct timespec when[2] = {{1700000000, 500000000}, {1700000000, 500000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, File("state.prom").c_str(), when, 0), 0);
  ASSERT_EQ(symlink(File("state.prom").c_str(), File("link.prom").c_str()), 0);
  ASSERT_EQ(mkfifo(File("fifo.prom").c_str(), 0644), 0);
  ASSERT_EQ(mkdir(File("directory").c_str(), 0755), 0);
  std::ofstream(File("theirs.prom")) << "x";
  ASSERT_EQ(chown(File("theirs.prom").c_str(), 61001, 61001), 0);

  const struct {
    std::string path;
    std::uint32_t size;
    int ownOnly;
    Status status;
  } cases[] = {
      {"state.prom", 11, 1, 0},   // ten bytes and the terminator: just fits
      {File("state.prom"), 64, 0, 0},
      {"state.prom", 10, 0, nnotes::kFileTooLarge},
      {"missing.prom", 64, 0, nnotes::kNoSuchFile},
      {File("missing/state.prom"), 64, 0, nnotes::kNoSuchFile},
      {"link.prom", 64, 0, nnotes::kNotRegularFile},
      {"fifo.prom", 64, 0, nnotes::kNotRegularFile},
      {"directory", 64, 0, nnotes::kNotRegularFile},
      {"/dev/zero", 64, 0, nnotes::kNotRegularFile},
      {"/dev/null", 64, 0, nnotes::kNotRegularFile},
      {"theirs.prom", 64, 1, nnotes::kNotOwnFile},
      {"theirs.prom", 64, 0, 0},
  };
  for (const auto& c : cases) {
    char text[64];
    std::memset(text, 'z', sizeof text);
    std::uint32_t length = 99;
    double modified = 0;
    EXPECT_EQ(ReadWholeFile(c.path.c_str(), text, c.size, &length, &modified, c.ownOnly), c.status)
        << c.path;
    if (c.status != 0 || c.path.find("state") == std::string::npos) continue;
    EXPECT_EQ(length, 10u) << c.path;
    EXPECT_STREQ(text, "0123456789") << c.path;
    EXPECT_EQ(modified, 1700000000.5) << c.path;
  }
  char text[8];
  std::uint32_t length = 0;
  double modified = 0;
  TermRuntime();
  // An absolute path needs nothing of the runtime; a name needs its data directory.
  EXPECT_EQ(ReadWholeFile(File("state.prom").c_str(), text, 5, &length, &modified, 0),
            nnotes::kFileTooLarge);
  EXPECT_EQ(ReadWholeFile("state.prom", text, sizeof text, &length, &modified, 0),
            nnotes::kNotStarted);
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
