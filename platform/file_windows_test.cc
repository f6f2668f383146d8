// The runtime's Windows names of its databases: the file SQLite opens, and the store's URI,
// for the forms a data directory may take there. Run under Wine.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/internal.h"
#include "platform/os.h"
#include "platform/win32.h"
#include "startup/nnotes.h"

namespace {

// A share, a long path's "\\?\" and the characters a URI reserves make a URI of the same file.
TEST(FileUriTest, NamesTheSameFileForEveryFormOfPath) {
  struct Case {
    const char* path;
    const char* uri;
  };
  const Case cases[] = {
      {"C:\\data\\stats.db", "file:///C:/data/stats.db"},
      {"C:/data/stats.db", "file:///C:/data/stats.db"},
      {"\\\\server\\share\\data\\stats.db", "file:////server/share/data/stats.db"},
      {"\\\\?\\C:\\data\\stats.db", "file:///C:/data/stats.db"},
      {"\\\\?\\UNC\\server\\share\\stats.db", "file:////server/share/stats.db"},
      {"C:\\50%?#\\stats.db", "file:///C:/50%25%3F%23/stats.db"},
      {"data\\stats.db", "file:data/stats.db"},
  };
  for (const Case& c : cases) EXPECT_EQ(nnotes::FileUri(c.path), c.uri) << c.path;
}

// A path that depends on the current drive or directory is made whole, never prefixed: "./"
// before "\data" or "C:data" would name a file elsewhere.
TEST(DatabaseFilePathTest, IsTheWholePathOfTheSameFile) {
  wchar_t current[1024];
  DWORD length = GetCurrentDirectoryW(1024, current);
  ASSERT_GT(length, 2u);
  std::string drive = nnotes::Narrow(std::wstring(current, 2));   // "C:"
  std::string here = nnotes::Narrow(std::wstring(current, length));
  if (here.back() != '\\') here += '\\';
  struct Case {
    std::string path;
    std::string whole;
  };
  const Case cases[] = {
      {drive + "\\data\\NAMES.NSF", drive + "\\data\\NAMES.NSF"},
      {"\\data\\NAMES.NSF", drive + "\\data\\NAMES.NSF"},
      {drive + "data\\NAMES.NSF", here + "data\\NAMES.NSF"},
      {"data/NAMES.NSF", here + "data\\NAMES.NSF"},
  };
  for (const Case& c : cases) EXPECT_EQ(nnotes::DatabaseFilePath(c.path), c.whole) << c.path;
}

// A data directory loses what ends it and names nothing of its own, as Windows resolves the
// path, but never its root nor a name of dots.
TEST(TrimSeparatorsTest, KeepsWhatNamesTheDirectory) {
  struct Case {
    const char* path;
    const char* trimmed;
  };
  const Case cases[] = {
      {"C:\\data\\", "C:\\data"},        {"C:/data/", "C:/data"},
      {"C:\\data ", "C:\\data"},          {"C:\\data. \\", "C:\\data"},
      {"C:\\", "C:\\"},                  {"C:\\..", "C:\\.."},
      {"\\\\server\\share\\", "\\\\server\\share\\"}, {"\\", "\\"},
  };
  for (const Case& c : cases) {
    std::string path = c.path;
    nnotes::TrimSeparators(&path);
    EXPECT_EQ(path, c.trimmed) << c.path;
  }
}

// A tool's input that names a device, in any of the forms Windows knows, is refused by its
// name, before anything opens it.
TEST(ReadInputFileTest, RefusesADeviceByItsName) {
  char text[64];
  std::uint32_t length = 0;
  for (const char* path : {"NUL", "con", "COM1", "LPT1", "aux", "C:\\any\\NUL", "\\\\.\\COM1",
                           "//./COM1", "\\\\?\\GLOBALROOT\\Device\\Null"})
    EXPECT_EQ(ReadInputFile(path, text, sizeof text, &length), nnotes::kIsDevice) << path;
}

}  // namespace
