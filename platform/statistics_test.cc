// Tests of the runtime's statistics: host figures, the store in the data directory, published ones.
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/internal.h"
#include "platform/runtime_fixture.h"
#include "tests/testdata.h"

namespace {

using testdata::CreateStatisticsStore;
using testdata::RunSql;
using testdata::SetStatistic;

char kProgram[] = "nnotes_test";
char* kArgv[] = {kProgram, nullptr};

// A started runtime on a fresh data directory, host statistics off unless a test restarts it.
class StatisticsTest : public RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    setenv("NNOTES_HOST_STATS", "0", 1);
    ASSERT_EQ(InitRuntime(1, kArgv), 0);
  }
  void Restart(const char* hostStats, const char* failpoints) {
    TermRuntime();
    if (hostStats) setenv("NNOTES_HOST_STATS", hostStats, 1); else unsetenv("NNOTES_HOST_STATS");
    if (failpoints) setenv("NNOTES_FAIL", failpoints, 1); else unsetenv("NNOTES_FAIL");
    ASSERT_EQ(InitRuntime(1, kArgv), 0);
  }
  std::string Store() const { return File("stats.db"); }
};

// One visited statistic, its value shown as text ("12", "'text'").
struct Seen {
  std::string name;
  std::string value;
  bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Seen& seen) {
  return out << seen.name << "=" << seen.value;
}

Status Collect(void* context, const char* facility, const char* name, std::uint16_t valueType,
               const void* value) {
  EXPECT_NE(facility, nullptr);
  std::string shown = valueType == kValueText
                          ? "'" + std::string(static_cast<const char*>(value)) + "'"
                          : std::to_string(*static_cast<const double*>(value));
  static_cast<std::vector<Seen>*>(context)->push_back({name, shown});
  return 0;
}

std::vector<Seen> Traverse(const char* facility, Status* status) {
  std::vector<Seen> seen;
  *status = TraverseStatistics(facility, nullptr, Collect, &seen);
  return seen;
}

TEST_F(StatisticsTest, SourcesMergeInByteOrderWithTheLaterSourceWinning) {
  CreateStatisticsStore(Store());
  RunSql(Store(),
         "INSERT INTO statistic (facility, name, value) VALUES\n"
         "  ('Mail', 'Dead', 12),        ('Mail', 'Waiting', 0.5),\n"
         "  ('Mail', 'b', 'lower'),      ('Mail', 'Z', 'upper'),\n"
         "  ('Mail', '\xC3\xA9t\xC3\xA9', 3), ('Mail', 'Held', 'stored'),\n"
         "  ('Mail', 'Blob', x'0102'),   ('Mail', 'Nothing', NULL),\n"
         "  ('mail', 'Dead', 99),        ('Mail.Sub', 'Dead', 98);");
  const char* published = "published";
  ASSERT_EQ(PublishStatistic("Mail", "Held", 1, kValueText, published), 0);
  ASSERT_EQ(PublishStatistic("Mail", "Aaa", 1, kValueText, "first"), 0);
  double number = -5;
  ASSERT_EQ(PublishStatistic("Mail", "Aaa", 1, kValueNumber, &number), 0);   // replaces
  ASSERT_EQ(PublishStatistic("Server", "Administrator", 1, kValueText, "Korvane 4.10"), 0);

  Status status = 1;
  std::vector<Seen> seen = Traverse("Mail", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(seen, (std::vector<Seen>{{"Aaa", "-5.000000"},
                                     {"Dead", "12.000000"},
                                     {"Held", "'published'"},
                                     {"Waiting", "0.500000"},
                                     {"Z", "'upper'"},
                                     {"b", "'lower'"},
                                     {"\xC3\xA9t\xC3\xA9", "3.000000"}}));
  EXPECT_EQ(Traverse("Server", &status), (std::vector<Seen>{{"Administrator", "'Korvane 4.10'"}}));
  EXPECT_EQ(Traverse("Nothing", &status), std::vector<Seen>{});
  EXPECT_EQ(status, 0);
}

TEST_F(StatisticsTest, AMissingStoreHoldsNothingAndAnUnreadableOneIsReported) {
  ASSERT_EQ(PublishStatistic("Mail", "Dead", 1, kValueText, "3"), 0);
  Status status = 1;
  EXPECT_EQ(Traverse("Mail", &status), (std::vector<Seen>{{"Dead", "'3'"}}));
  EXPECT_EQ(status, 0);

  struct Case {
    const char* what;
    void (*make)(const std::string& path);
  };
  const Case cases[] = {
      {"random bytes", [](const std::string& path) {
         std::ofstream(path) << std::string("\x13\x37 no database here", 19) << std::string(5000, 'q');
       }},
      {"empty file", [](const std::string& path) { std::ofstream{path}; }},
      {"no statistic table", [](const std::string& path) { RunSql(path, "CREATE TABLE other (x);"); }},
      {"a directory", [](const std::string& path) { mkdir(path.c_str(), 0755); }},
      {"a column missing", [](const std::string& path) {
         RunSql(path, "CREATE TABLE statistic (facility, name);");
       }},
  };
  // Standard error hears of the first unreadable store only: a missing store in between is
  // no change, and the store stays unreadable from one case to the next.
  testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    c.make(Store());
    std::vector<Seen> seen = Traverse("Mail", &status);
    EXPECT_EQ(status, nnotes::kStoreUnreadable) << c.what;
    EXPECT_TRUE(seen.empty()) << c.what;
    std::filesystem::remove_all(Store());
    EXPECT_EQ(Traverse("Mail", &status).size(), 1u) << c.what;
    EXPECT_EQ(status, 0) << c.what;
  }
  CreateStatisticsStore(Store());
  EXPECT_EQ(Traverse("Mail", &status).size(), 1u);
  EXPECT_EQ(Traverse("Mail", &status).size(), 1u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "nnotes: the statistics store " + Store() + " cannot be read: file is not a database\n"
            "nnotes: the statistics store " + Store() + " can be read again\n");
}

TEST_F(StatisticsTest, HostStatisticsArePlausibleAndTheStoreOverridesThem) {
  Restart(nullptr, nullptr);
  struct Case {
    const char* facility;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"Mem", {"Allocated", "Free", "SwapFile.Size"}},
      {"Disk", {"C.Free", "C.Size", "Fixed"}},
      {"Server", {"CPU.Count", "Name", "Path.Data", "Version.OS"}},
  };
  struct Value {
    std::string name;
    std::uint16_t type;
    double number;
    std::string text;
  };
  auto collect = [](void* context, const char*, const char* name, std::uint16_t type,
                    const void* value) -> Status {
    Value v{name, type, 0, ""};
    if (type == kValueNumber) v.number = *static_cast<const double*>(value);
    else v.text = static_cast<const char*>(value);
    static_cast<std::vector<Value>*>(context)->push_back(v);
    return 0;
  };
  std::map<std::string, Value> all;
  for (const Case& c : cases) {
    std::vector<Value> values;
    ASSERT_EQ(TraverseStatistics(c.facility, nullptr, collect, &values), 0);
    std::vector<std::string> names;
    for (const Value& v : values) {
      names.push_back(v.name);
      all[std::string(c.facility) + "." + v.name] = v;
      if (v.type == kValueNumber) {
        EXPECT_GE(v.number, 0) << v.name;
        EXPECT_EQ(v.number, std::floor(v.number)) << v.name << ": whole mebibytes";
        EXPECT_LT(v.number, 4294967296.0) << v.name;
      } else {
        EXPECT_FALSE(v.text.empty()) << v.name;
      }
    }
    EXPECT_EQ(names, c.names) << c.facility;
  }
  EXPECT_GT(all["Mem.Free"].number, 0);
  EXPECT_GT(all["Disk.C.Size"].number, 0);
  EXPECT_GE(all["Disk.C.Size"].number, all["Disk.C.Free"].number);
  EXPECT_EQ(all["Disk.Fixed"].number, 1);
  EXPECT_GE(all["Server.CPU.Count"].number, 1);
  EXPECT_EQ(all["Server.Path.Data"].text, nnotes::DataDirectory());

  CreateStatisticsStore(Store());
  SetStatistic(Store(), "Disk", "Fixed", "7");
  Status status = 1;
  std::vector<Seen> seen = Traverse("Disk", &status);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2], (Seen{"Fixed", "7.000000"}));

  // Turned off, the host has nothing to say.
  Restart("0", nullptr);
  EXPECT_EQ(Traverse("Mem", &status), std::vector<Seen>{});
}

// NNOTES_DISKS gives each letter the figures of its own file system; C stays the data
// directory's unless it is mapped too.
TEST_F(StatisticsTest, MappedDrivesShowTheirOwnFileSystems) {
  testdata::ScratchFs srv(8);
  if (!srv.mounted()) GTEST_SKIP() << srv.why();
  std::map<std::string, double> figures;
  auto collect = [](void* context, const char*, const char* name, std::uint16_t type,
                    const void* value) -> Status {
    if (type == kValueNumber)
      (*static_cast<std::map<std::string, double>*>(context))[name] = *static_cast<const double*>(value);
    return 0;
  };
  auto disk = [&] {
    figures.clear();
    Status status = 1;
    std::vector<Seen> seen = Traverse("Disk", &status);
    EXPECT_EQ(status, 0);
    std::vector<std::string> names;
    for (const Seen& s : seen) names.push_back(s.name);
    EXPECT_EQ(TraverseStatistics("Disk", nullptr, collect, &figures), 0);
    return names;
  };

  setenv("NNOTES_DISKS", ("F=" + srv.path()).c_str(), 1);
  Restart(nullptr, nullptr);
  // In byte order: F.Free and F.Size come before Fixed.
  EXPECT_EQ(disk(), (std::vector<std::string>{"C.Free", "C.Size", "F.Free", "F.Size", "Fixed"}));
  EXPECT_EQ(figures["F.Size"], 8);
  double freeBefore = figures["F.Free"];
  EXPECT_GE(freeBefore, 7);
  double dataFree = figures["C.Free"];
  testdata::WriteMebibytes(srv.File("fill"), 3);
  disk();
  EXPECT_EQ(figures["F.Free"], freeBefore - 3);
  EXPECT_NEAR(figures["C.Free"], dataFree, 64);   // the data directory's disk is another one

  // C mapped away from the data directory.
  setenv("NNOTES_DISKS", ("D=/ C=" + srv.path()).c_str(), 1);
  Restart(nullptr, nullptr);
  EXPECT_EQ(disk(), (std::vector<std::string>{"C.Free", "C.Size", "D.Free", "D.Size", "Fixed"}));
  EXPECT_EQ(figures["C.Size"], 8);
  EXPECT_EQ(figures["C.Free"], freeBefore - 3);
  unsetenv("NNOTES_DISKS");
}

// A mapped letter shows only the file system that the start found at its path: with another
// mounted over it, or, once that was the start's, with it unmounted, the letter is left out,
// said once when it goes and once when it comes back; a restart (a reload) takes what is there.
TEST_F(StatisticsTest, ADriveShowsOnlyTheFileSystemItStartedWith) {
  testdata::ScratchFs srv(8);
  if (!srv.mounted()) GTEST_SKIP() << srv.why();
  auto size = [&]() -> double {
    double found = -1;
    auto collect = [](void* context, const char*, const char* name, std::uint16_t,
                      const void* value) -> Status {
      if (std::string(name) == "F.Size") *static_cast<double*>(context) = *static_cast<const double*>(value);
      return 0;
    };
    EXPECT_EQ(TraverseStatistics("Disk", nullptr, collect, &found), 0);
    return found;
  };
  auto mountOver = [&](int mebibytes) {
    std::string options = "size=" + std::to_string(mebibytes) + "m";
    return mount("marlow-test", srv.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str());
  };
  setenv("NNOTES_DISKS", ("F=" + srv.path()).c_str(), 1);
  Restart(nullptr, nullptr);
  EXPECT_EQ(size(), 8);

  testing::internal::CaptureStderr();
  ASSERT_EQ(mountOver(16), 0);
  EXPECT_EQ(size(), -1);
  EXPECT_EQ(size(), -1);
  ASSERT_EQ(umount2(srv.path().c_str(), 0), 0);
  EXPECT_EQ(size(), 8);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "nnotes: drive F (" + srv.path() + ") is left out: it is no longer on the file system "
            "it was on at the start\nnnotes: drive F (" + srv.path() + ") is shown again\n");

  ASSERT_EQ(mountOver(16), 0);
  Restart(nullptr, nullptr);
  EXPECT_EQ(size(), 16);
  testing::internal::CaptureStderr();
  ASSERT_EQ(umount2(srv.path().c_str(), 0), 0);
  EXPECT_EQ(size(), -1);   // the file system beneath is not the drive's
  EXPECT_NE(testing::internal::GetCapturedStderr().find("drive F"), std::string::npos);
  unsetenv("NNOTES_DISKS");
}

TEST_F(StatisticsTest, ARoutineStatusEndsTheTraversalAndIsAnswered) {
  CreateStatisticsStore(Store());
  RunSql(Store(), "INSERT INTO statistic VALUES ('Mail', 'A', 1), ('Mail', 'B', 2), ('Mail', 'C', 3);");
  int calls = 0;
  auto stop = [](void* context, const char*, const char*, std::uint16_t, const void*) -> Status {
    return ++*static_cast<int*>(context) == 2 ? 0x0ABC : 0;
  };
  EXPECT_EQ(TraverseStatistics("Mail", nullptr, stop, &calls), 0x0ABC);
  EXPECT_EQ(calls, 2);
}

// Two statistics that a writer always changes together, in one transaction.
TEST_F(StatisticsTest, AStoreRewrittenByAnotherWriterIsNeverSeenHalfWritten) {
  for (const char* journal : {"DELETE", "WAL"}) {
    std::filesystem::remove(Store());
    std::filesystem::remove(Store() + "-wal");
    std::filesystem::remove(Store() + "-shm");
    CreateStatisticsStore(Store());
    RunSql(Store(), std::string("PRAGMA journal_mode = ") + journal + ";"
                    "INSERT INTO statistic VALUES ('Mail', 'In', 0), ('Mail', 'Out', 0);");
    std::atomic<bool> done{false};
    std::atomic<int> commits{0};
    std::string path = Store();
    std::thread writer([&] {
      for (int i = 1; !done; ++i) {
        std::string n = std::to_string(i);
        RunSql(path, "PRAGMA synchronous = OFF; BEGIN;"
                     "UPDATE statistic SET value = " + n + " WHERE name = 'In';"
                     "UPDATE statistic SET value = " + n + " WHERE name = 'Out'; COMMIT;");
        ++commits;
        // A writer that never pauses would starve readers of a rollback journal for good.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    // Read until the writer has committed often enough to have overlapped many reads.
    int passes = 0, unequal = 0, failed = 0;
    for (; passes < 100000 && (passes < 200 || commits < 100); ++passes) {
      Status status = 1;
      std::vector<Seen> seen = Traverse("Mail", &status);
      ShouldTaskStop();   // the pass ends, and with it its wait for the writer
      if (status != 0 || seen.size() != 2) {
        ++failed;
        continue;
      }
      if (seen[0].value != seen[1].value) ++unequal;
    }
    done = true;
    writer.join();
    EXPECT_EQ(failed, 0) << journal;
    EXPECT_EQ(unequal, 0) << journal;
  }
}

TEST_F(StatisticsTest, FormatStatisticStaysWithinItsBuffers) {
  struct Case {
    std::uint16_t size;
    const char* name;    // what the name text holds
    const char* value;   // what the value text holds for the text "Korvane 4.10"
  };
  const Case cases[] = {
      {1, "", ""},
      {2, "S", "K"},
      {7, "Server", "Korvan"},
      {8, "Server.", "Korvane"},
      {21, "Server.Administrator", "Korvane 4.10"},
      {79, "Server.Administrator", "Korvane 4.10"},
  };
  for (const Case& c : cases) {
    char name[100], value[100];
    std::memset(name, '#', sizeof name);
    std::memset(value, '#', sizeof value);
    ASSERT_EQ(FormatStatistic("Server", "Administrator", kValueText, "Korvane 4.10", name, c.size,
                              value, c.size), 0);
    EXPECT_STREQ(name, c.name) << c.size;
    EXPECT_STREQ(value, c.value) << c.size;
    for (std::size_t i = c.size; i < sizeof name; ++i) {
      ASSERT_EQ(name[i], '#') << "written past size " << c.size;
      ASSERT_EQ(value[i], '#') << "written past size " << c.size;
    }
  }
  // A number is never cut: one that does not fit is refused, and nothing is written.
  double twelve = 12;
  for (std::uint16_t size : {0, 1, 2, 3}) {
    char name[8] = "keep", value[8] = "keep";
    Status status = FormatStatistic("Mail", "Dead", kValueNumber, &twelve, name, size, value, size);
    EXPECT_EQ(status, size == 3 ? 0 : nnotes::kBadSetting) << size;
    EXPECT_STREQ(name, size == 3 ? "Ma" : "keep") << size;
    EXPECT_STREQ(value, size == 3 ? "12" : "keep") << size;
  }
}

// The plain decimal of a double, as FormatStatistic writes it with room enough, or "" when
// refused.
std::string Plain(double number, std::uint16_t size = 400) {
  char name[80], value[400] = "";
  if (FormatStatistic("Mem", "Free", kValueNumber, &number, name, 80, value, size) != 0) return "";
  return value;
}

TEST_F(StatisticsTest, NumbersAreFormattedInTheirShortestPlainForm) {
  struct Case {
    double number;
    std::string text;   // in the value space the programs give, 79; "" when refused
  };
  const Case cases[] = {
      {12, "12"},
      {-5, "-5"},
      {0.5, "0.5"},
      {100000, "100000"},
      {3000000, "3000000"},
      {-2000000, "-2000000"},
      {3e9, "3000000000"},
      {4294967295.0, "4294967295"},
      {1e20, "100000000000000000000"},
      {0.0001, "0.0001"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456.789, "123456.789"},
      {123456.75, "123456.75"},
      {0, "0"},
      {-0.0, "-0"},
      {-0.25, "-0.25"},
      // The shortest digits that read back, not the double's exact value written out.
      {1e23, "1" + std::string(23, '0')},
      {9007199254740993.0, "9007199254740992"},
      {5e-7, "0.0000005"},
      // 78 characters fit the 79 of the value space; 79 do not, and are never cut.
      {1e77, "1" + std::string(77, '0')},
      {-1e76, "-1" + std::string(76, '0')},
      {1e-76, "0." + std::string(75, '0') + "1"},
      {1.5e-75, "0." + std::string(74, '0') + "15"},
      {1e78, ""},
      {-1e77, ""},
      {1e-77, ""},
      {1e79, ""},
      {1e300, ""},
      {1e-100, ""},
      {5e-324, ""},
      {std::numeric_limits<double>::max(), ""},
  };
  for (const Case& c : cases) {
    char name[80] = "keep", value[80] = "keep";
    Status status = FormatStatistic("Mem", "Free", kValueNumber, &c.number, name, 79, value, 79);
    if (c.text.empty()) {
      EXPECT_EQ(status, nnotes::kBadSetting) << c.number;
      EXPECT_STREQ(name, "keep");
      EXPECT_STREQ(value, "keep") << c.number;
      continue;
    }
    ASSERT_EQ(status, 0) << c.number;
    EXPECT_STREQ(name, "Mem.Free");
    EXPECT_EQ(value, c.text) << c.number;
  }
  // With room enough, every finite number has its plain form.
  EXPECT_EQ(Plain(5e-324), "0." + std::string(323, '0') + "5");
  EXPECT_EQ(Plain(-std::numeric_limits<double>::max()).size(), 310u);
}

// Over the whole range of doubles: the text reads back to the very number, has no exponent,
// and is refused rather than cut where the space is one character short.
TEST_F(StatisticsTest, EveryFiniteNumberReadsBackFromItsText) {
  std::vector<double> numbers = {std::numeric_limits<double>::denorm_min(),
                                 std::numeric_limits<double>::min(),
                                 std::numeric_limits<double>::max()};
  for (int exponent = -324; exponent <= 308; ++exponent) {
    for (double mantissa : {1.0, 1.2345678901234567, 9.999999999999998, 5.0, 2.5}) {
      double number = mantissa * std::pow(10.0, exponent);
      numbers.push_back(number);
      numbers.push_back(std::nextafter(number, 0.0));
      numbers.push_back(std::nextafter(number, HUGE_VAL));
    }
  }
  for (std::uint64_t bits = 1; bits != 0; bits = bits * 3 + 0x9E3779B97F4A7C15ULL) {
    double number;
    std::memcpy(&number, &bits, sizeof number);
    numbers.push_back(number);
    if (numbers.size() > 6000) break;
  }
  for (double number : numbers) {
    if (!std::isfinite(number)) continue;
    for (double signed_number : {number, -number}) {
      std::string text = Plain(signed_number);
      ASSERT_FALSE(text.empty()) << signed_number;
      EXPECT_EQ(text.find_first_not_of("-0123456789."), std::string::npos) << text;
      EXPECT_EQ(std::strtod(text.c_str(), nullptr), signed_number) << text;
      // Cut to fit a smaller space, it would be another number: refused instead.
      EXPECT_EQ(Plain(signed_number, static_cast<std::uint16_t>(text.size())), "") << text;
    }
  }
}

// A stored number reaches the value text as it was stored: an INTEGER with every digit, while
// the routine gets the nearest double; a REAL in its shortest digits; what has no plain form
// in the value space is passed over.
TEST_F(StatisticsTest, StoredValuesReachTheValueTextExactly) {
  struct Case {
    const char* stored;   // an SQL literal
    const char* text;     // the value text; nullptr when it cannot be formatted
    double number;        // what the routine is handed, for numbers
  };
  const Case cases[] = {
      {"12", "12", 12},
      {"-7", "-7", -7},
      {"9007199254740993", "9007199254740993", 9007199254740992.0},
      {"9223372036854775807", "9223372036854775807", 9223372036854775808.0},
      {"-9223372036854775808", "-9223372036854775808", -9223372036854775808.0},
      {"9007199254740993.0", "9007199254740992", 9007199254740992.0},
      {"1e23", "100000000000000000000000", 1e23},
      {"0.1", "0.1", 0.1},
      {"123456.75", "123456.75", 123456.75},
      {"1e79", nullptr, 1e79},
      {"1e-100", nullptr, 1e-100},
      {"5e-324", nullptr, 5e-324},
      {"1e999", nullptr, HUGE_VAL},
      {"'-1rf'", "-1rf", 0},
      {"''", "", 0},
  };
  struct Visit {
    const Case* c;
    int seen = 0;
  };
  for (const Case& c : cases) {
    CreateStatisticsStore(Store());
    SetStatistic(Store(), "Mail", "Dead", c.stored);
    Visit visit{&c};
    Status status = TraverseStatistics(
        "Mail", nullptr,
        [](void* context, const char*, const char*, std::uint16_t valueType,
           const void* value) -> Status {
          auto* visit = static_cast<Visit*>(context);
          const Case& c = *visit->c;
          ++visit->seen;
          if (valueType == kValueNumber) {
            EXPECT_EQ(*static_cast<const double*>(value), c.number) << c.stored;
          }
          char name[80], text[80] = "keep";
          Status formatted = FormatStatistic("Mail", "Dead", valueType, value, name, 79, text, 79);
          if (c.text == nullptr) {
            EXPECT_EQ(formatted, nnotes::kBadSetting) << c.stored;
            EXPECT_STREQ(text, "keep") << c.stored;
          } else {
            EXPECT_EQ(formatted, 0) << c.stored;
            EXPECT_STREQ(text, c.text) << c.stored;
          }
          // A copy of the number is only the double it holds.
          if (valueType == kValueNumber && c.text != nullptr) {
            double copy = *static_cast<const double*>(value);
            EXPECT_EQ(FormatStatistic("Mail", "Dead", valueType, &copy, name, 79, text, 79), 0);
            EXPECT_EQ(std::strtod(text, nullptr), copy) << c.stored;
          }
          return 0;
        },
        &visit);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(visit.seen, 1) << c.stored;
    std::filesystem::remove(Store());
  }
}

TEST_F(StatisticsTest, AnInfinityCannotBeFormatted) {
  for (double number : {std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()}) {
    char name[8] = "keep", value[8] = "keep";
    EXPECT_EQ(FormatStatistic("Mem", "Free", kValueNumber, &number, name, 8, value, 8),
              nnotes::kBadSetting);
    EXPECT_STREQ(name, "keep");
    EXPECT_STREQ(value, "keep");
  }
}

TEST_F(StatisticsTest, BadArgumentsFailpointsAndAStoppedRuntimeAreRefused) {
  char name[8] = "keep", value[8] = "keep";
  double number = 1;
  EXPECT_EQ(PublishStatistic("Mail", "Dead", 1, 3, "x"), nnotes::kBadSetting);
  EXPECT_EQ(PublishStatistic(nullptr, "Dead", 1, kValueText, "x"), nnotes::kBadSetting);
  EXPECT_EQ(FormatStatistic("Mail", "Dead", 9, &number, name, 8, value, 8), nnotes::kBadSetting);
  EXPECT_EQ(TraverseStatistics(nullptr, nullptr, Collect, nullptr), nnotes::kBadSetting);

  Restart("0", "FormatStatistic#1=0x8001,TraverseStatistics=0x010A,PublishStatistic#2=12");
  EXPECT_EQ(FormatStatistic("Mail", "Dead", kValueNumber, &number, name, 8, value, 8), 0x8001);
  EXPECT_STREQ(name, "keep");
  EXPECT_STREQ(value, "keep");
  EXPECT_EQ(FormatStatistic("Mail", "Dead", kValueNumber, &number, name, 8, value, 8), 0);
  EXPECT_STREQ(value, "1");
  EXPECT_EQ(PublishStatistic("Mail", "Dead", 1, kValueText, "first"), 0);
  EXPECT_EQ(PublishStatistic("Mail", "Dead", 1, kValueText, "second"), 12);
  Status status = 0;
  EXPECT_TRUE(Traverse("Mail", &status).empty());
  EXPECT_EQ(status, 0x010A);

  // Published statistics go with the runtime; without one every call is refused.
  TermRuntime();
  EXPECT_EQ(PublishStatistic("Mail", "Dead", 1, kValueText, "x"), nnotes::kNotStarted);
  EXPECT_EQ(Traverse("Mail", &status).size(), 0u);
  EXPECT_EQ(status, nnotes::kNotStarted);
  EXPECT_EQ(FormatStatistic("Mail", "Dead", kValueNumber, &number, name, 8, value, 8),
            nnotes::kNotStarted);
  Restart("0", nullptr);
  EXPECT_TRUE(Traverse("Mail", &status).empty());
}

}  // namespace
