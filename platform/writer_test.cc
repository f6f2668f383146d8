// Tests of WriteDatabase and CheckDatabaseFile: what is written reads back as it was handed over,
// files keep their owner, group and mode, and links and other files in a database's place are
// refused without a trace.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/runtime_fixture.h"
#include "tests/testdata.h"

namespace {

char kProgram[] = "nnotes_test";
char* kArgv[] = {kProgram, nullptr};

std::string Value(std::uint16_t type, const std::string& data) {
  return std::string{static_cast<char>(type & 0xFF), static_cast<char>(type >> 8)} + data;
}

std::string Number(double number) {
  char bytes[8];
  std::memcpy(bytes, &number, 8);   // this machine is little-endian, as the value layout is
  return Value(kItemNumber, std::string(bytes, 8));
}

struct Item {
  std::string name, value;
  bool operator==(const Item&) const = default;
};

Status Collect(std::uint16_t, std::uint16_t, const char* name, std::uint16_t nameLength,
               const void* value, std::uint32_t valueLength, void* param) {
  static_cast<std::vector<Item>*>(param)->push_back(
      {std::string(name, nameLength), std::string(static_cast<const char*>(value), valueLength)});
  return 0;
}

// Every note of database name: id, class and items, as the reading side hands them over.
struct Read {
  NoteId id;
  std::uint16_t noteClass;
  std::vector<Item> items;
};
DbHandle ReadingDb;
Status CollectNote(void* param, const void* match, const void*) {
  const unsigned char* bytes = static_cast<const unsigned char*>(match) + kMatchNoteIdOffset;
  Read read{bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<NoteId>(bytes[3]) << 24,
            static_cast<std::uint16_t>(bytes[4] | bytes[5] << 8), {}};
  NoteHandle note;
  if (Status status = OpenNote(ReadingDb, read.id, 0, &note)) return status;
  ScanNoteItems(note, Collect, &read.items);
  CloseNote(note);
  static_cast<std::vector<Read>*>(param)->push_back(read);
  return 0;
}

class WriterTest : public RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    ASSERT_EQ(InitRuntime(1, kArgv), 0);
  }

  std::vector<Read> ReadAll(const char* name, std::uint16_t* build) {
    std::vector<Read> notes;
    EXPECT_EQ(0, OpenDatabase(name, &ReadingDb));
    EXPECT_EQ(0, GetDatabaseBuild(ReadingDb, build));
    EXPECT_EQ(0, SearchDatabase(ReadingDb, nullptr, nullptr, 0, 0xFFFF, nullptr, CollectNote,
                                &notes, nullptr));
    CloseDatabase(ReadingDb);
    return notes;
  }

  // Writes one note of the given items as note 7, class 3.
  Status WriteItems(const char* name, const std::vector<Item>& items) {
    std::vector<ItemRecord> records;
    for (const Item& item : items)
      records.push_back({item.name.data(), static_cast<std::uint16_t>(item.name.size()),
                         item.value.data(), static_cast<std::uint32_t>(item.value.size())});
    NoteRecord note{7, 3, records.data(), static_cast<std::uint32_t>(records.size())};
    return WriteDatabase(name, 166, &note, 1);
  }

  // The names in the data directory, so that no temporary file is left behind.
  std::vector<std::string> Entries() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(data_))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(WriterTest, ItemsReadBackAsTheyWereHandedOver) {
  std::vector<Item> items = {
      {"Form", Value(kItemText, "Statistic Monitor")},
      {"Empty", Value(kItemText, "")},
      {"Nul", Value(kItemText, std::string("a\0b", 3))},
      {"Whole", Number(10)},
      {"Fraction", Number(-2.75)},
      {"Large", Number(1e300)},
      {"NaN", Number(std::nan(""))},
      {"Short", Value(kItemNumber, "\x01\x02")},
      {"Other", Value(0x0400, "\x01\x02\x03")},
      {"Bare", "\x05"},
      {std::string("n\0me", 4), Value(kItemText, "x")},
  };
  ASSERT_EQ(0, WriteItems("EVENTS4.NSF", items));
  std::uint16_t build = 0;
  std::vector<Read> notes = ReadAll("EVENTS4.NSF", &build);
  EXPECT_EQ(166, build);
  ASSERT_EQ(1u, notes.size());
  EXPECT_EQ(7u, notes[0].id);
  EXPECT_EQ(3, notes[0].noteClass);
  EXPECT_EQ(items, notes[0].items);

  // A new file takes the directory's group and 0640, whatever the umask.
  struct stat info;
  ASSERT_EQ(0, stat(File("EVENTS4.NSF").c_str(), &info));
  EXPECT_EQ(0640u, info.st_mode & 07777);
  EXPECT_EQ(std::vector<std::string>({"EVENTS4.NSF"}), Entries());
}

TEST_F(WriterTest, AnExistingFileKeepsItsNameOwnerGroupAndMode) {
  testdata::CreateDatabase(File("names.nsf"), 100);
  ASSERT_EQ(0, chmod(File("names.nsf").c_str(), 0604));
  ASSERT_EQ(0, chown(File("names.nsf").c_str(), 4242, 4343));
  ASSERT_EQ(0, WriteItems("NAMES.NSF", {{"Form", Value(kItemText, "Server")}}));
  struct stat info;
  ASSERT_EQ(0, stat(File("names.nsf").c_str(), &info));
  EXPECT_EQ(0604u, info.st_mode & 07777);
  EXPECT_EQ(4242u, info.st_uid);
  EXPECT_EQ(4343u, info.st_gid);
  EXPECT_EQ(std::vector<std::string>({"names.nsf"}), Entries());
  std::uint16_t build = 0;
  EXPECT_EQ(1u, ReadAll("NAMES.NSF", &build).size());
}

TEST_F(WriterTest, RefusesWhatIsNoRegularFileAndLeavesNothing) {
  testdata::CreateDatabase(File("target"), 100);
  std::string before = std::to_string(std::filesystem::file_size(File("target")));
  ASSERT_EQ(0, symlink("target", File("NAMES.NSF").c_str()));
  ASSERT_EQ(0, symlink("missing", File("EVENTS4.NSF").c_str()));
  ASSERT_EQ(0, mkdir(File("A.NSF").c_str(), 0755));
  ASSERT_EQ(0, mkfifo(File("B.NSF").c_str(), 0644));
  for (const char* name : {"NAMES.NSF", "EVENTS4.NSF", "A.NSF", "B.NSF"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(0x0110, WriteItems(name, {}));
    EXPECT_EQ(0x0110, CheckDatabaseFile(name));
  }
  EXPECT_EQ(before, std::to_string(std::filesystem::file_size(File("target"))));
  EXPECT_EQ(std::vector<std::string>({"A.NSF", "B.NSF", "EVENTS4.NSF", "NAMES.NSF", "target"}),
            Entries());
  EXPECT_EQ(0x0102, CheckDatabaseFile("C.NSF"));
  EXPECT_EQ(0x0104, WriteItems("../C.NSF", {}));
  EXPECT_EQ(0x0104, CheckDatabaseFile("a/b"));
}

TEST_F(WriterTest, AFailureLeavesTheOldFile) {
  ASSERT_EQ(0, WriteItems("NAMES.NSF", {{"Form", Value(kItemText, "Server")}}));
  std::uintmax_t size = std::filesystem::file_size(File("NAMES.NSF"));
  // The same id twice is refused by the database itself: nothing is renamed into place.
  ItemRecord item{"Form", 4, "\x01\x00x", 3};
  NoteRecord notes[] = {{5, 1, &item, 1}, {5, 1, &item, 1}};
  EXPECT_EQ(0x010E, WriteDatabase("NAMES.NSF", 100, notes, 2));
  NoteRecord zero{0, 1, &item, 1};
  EXPECT_EQ(0x010C, WriteDatabase("NAMES.NSF", 100, &zero, 1));
  EXPECT_EQ(size, std::filesystem::file_size(File("NAMES.NSF")));
  EXPECT_EQ(std::vector<std::string>({"NAMES.NSF"}), Entries());
  std::uint16_t build = 0;
  EXPECT_EQ(1u, ReadAll("NAMES.NSF", &build).size());
  EXPECT_EQ(166, build);

  TermRuntime();
  setenv("NNOTES_FAIL", "WriteDatabase=0x0108,CheckDatabaseFile#2=0x0107", 1);
  ASSERT_EQ(0, InitRuntime(1, kArgv));
  EXPECT_EQ(0x0108, WriteItems("NAMES.NSF", {}));
  EXPECT_EQ(0, CheckDatabaseFile("NAMES.NSF"));
  EXPECT_EQ(0x0107, CheckDatabaseFile("NAMES.NSF"));
  EXPECT_EQ(1u, ReadAll("NAMES.NSF", &build).size());
}

}  // namespace
