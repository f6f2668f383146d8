// End-to-end tests of marlowctl apply, export and check FILE: the real commands on the real
// runtime. What apply writes, marlist reports as the source's report; a broken text changes
// nothing; links and other files where a database goes are refused; a start during apply reads a
// whole database.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/documents.h"
#include "tests/e2e.h"
#include "tests/testdata.h"

namespace {

e2e::Result Marlowctl(const std::string& dataDirectory, std::vector<std::string> arguments,
                      const std::string& failpoints = "") {
  e2e::Options options;
  options.arguments = std::move(arguments);
  options.environment = {"NNOTES_DATA=" + dataDirectory};
  if (!failpoints.empty()) options.environment.push_back("NNOTES_FAIL=" + failpoints);
  return e2e::Run(MARLOWCTL_PATH, options);
}

// marlist's report of a data directory: its version, and the report from its interval on (the
// lines the load writes about documents it passes over come before it).
std::string Report(const std::string& dataDirectory) {
  e2e::Options options;
  options.environment = {"NNOTES_DATA=" + dataDirectory, "NNOTES_HOST_STATS=0"};
  e2e::Result result = e2e::Run(MARLIST_PATH, options);
  EXPECT_EQ(0, result.exitStatus) << result.err;
  std::size_t version = result.out.find("Assuming Notes Version");
  std::size_t report = result.out.find("Thresholds being Monitored");
  if (version == std::string::npos || report == std::string::npos) return result.out;
  return result.out.substr(version, result.out.find('\n', version) - version + 1) +
         result.out.substr(report);
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

void MakeDatabase(const std::string& path, int build, const std::string& sql) {
  testdata::CreateDatabase(path, build);
  testdata::RunSql(path, "BEGIN;\n" + sql + "COMMIT;\n");
}

// What a tool shows of a file's owner, group, mode and access control list.
std::string Acl(const std::string& path) {
  e2e::Options options;
  options.arguments = {"--absolute-names", path};
  e2e::Result result = e2e::Run("/usr/bin/getfacl", options);
  EXPECT_EQ(0, result.exitStatus) << result.err;
  struct stat info {};
  stat(path.c_str(), &info);
  return result.out + "mode " + std::to_string(info.st_mode & 07777);
}

e2e::Result Sqlite(const std::string& database, const std::string& sql) {
  e2e::Options options;
  options.arguments = {database, sql};
  return e2e::Run("/usr/bin/sqlite3", options);
}

// The configuration documents of a database, as an SQL list for ExactDump: those whose Form is
// one of the configuration's own, but the notes kept (a list of ids, or "0").
std::string ConfigurationNotes(const std::string& kept, bool servers) {
  return std::string("SELECT note FROM item WHERE seq = 1 AND name = 'Form' AND value IN "
                     "('Statistic Monitor', 'Event'") +
         (servers ? ", 'Server'" : "") + ") AND note NOT IN (" + kept + ")";
}

void MakeExample(const std::string& dataDirectory) {
  std::string command = "'" MARLOW_SOURCE_DIR "/examples/make-data' '" + dataDirectory + "'";
  ASSERT_EQ(0, std::system(command.c_str()));
}

// Exports source, applies the text to an empty directory and to the source itself: marlist
// reports the same of all three, and the export of what apply wrote is the same text.
void ExpectRoundTrip(const std::string& source) {
  testdata::TempDir work;
  e2e::Result exported = Marlowctl(source, {"export"});
  ASSERT_EQ(0, exported.exitStatus) << exported.err;
  std::string text = work.File("marlow.toml");
  WriteFile(text, exported.out);
  std::string report = Report(source);

  std::string fresh = work.File("fresh");
  ASSERT_EQ(0, mkdir(fresh.c_str(), 0755));
  e2e::Result applied = Marlowctl(fresh, {"apply", "--init", text});
  ASSERT_EQ(0, applied.exitStatus) << applied.out << applied.err << exported.out;
  EXPECT_EQ(report, Report(fresh)) << exported.out;

  applied = Marlowctl(source, {"apply", text});
  ASSERT_EQ(0, applied.exitStatus) << applied.err;
  EXPECT_EQ(report, Report(source)) << exported.out;

  // Nothing the task reads is lost on the way: the configuration part of the texts is the same,
  // but for the remarks on what the source's documents held.
  auto configuration = [](const std::string& exportedText) {
    std::size_t at = exportedText.find("version =");
    std::size_t end = exportedText.find("\n# Passed over");
    std::string part = exportedText.substr(at, end == std::string::npos ? std::string::npos : end - at);
    return std::regex_replace(part, std::regex("\"   # the document holds .*"), "\"");
  };
  EXPECT_EQ(configuration(exported.out), configuration(Marlowctl(fresh, {"export"}).out));
}

TEST(ConfigureTest, RoundTripOfTheExamplesAndFixtures) {
  {
    SCOPED_TRACE("the example directory");
    testdata::TempDir dir;
    MakeExample(dir.File("data"));
    ExpectRoundTrip(dir.File("data"));
    // examples/marlow.toml says what the documents of examples/events4.sql say.
    std::string sql = dir.File("sql");
    ASSERT_EQ(0, mkdir(sql.c_str(), 0755));
    for (const char* database : {"NAMES.NSF", "EVENTS4.NSF"}) {
      std::string source = std::string(MARLOW_SOURCE_DIR "/examples/") +
                           (database[0] == 'N' ? "names.sql" : "events4.sql");
      testdata::RunSql(sql + "/" + database, e2e::ReadFile(MARLOW_SOURCE_DIR "/examples/schema.sql") +
                                                 e2e::ReadFile(source));
    }
    EXPECT_EQ(Report(sql), Report(dir.File("data")));
  }
  struct Fixture {
    const char* name;
    int build;
    std::string names;
    std::string events;   // none when empty
  } fixtures[] = {
      {"version 3, passed-over documents beside the configuration", 118,
       documents::StatisticMonitor(3, 101, "Mail.Dead", ">", 10) + documents::Other(102, "Person") +
           documents::Event(3, 103, "4", "5", "notify.sh", "CN=Hub One/OU=Ops/O=Corp") +
           documents::Server(104, 300) +
           documents::StatisticMonitor(3, 105, "Disk.C.Free", "<", 1000) +
           documents::StatisticMonitor(3, 106, "Comm.NumOld SessionsClosed", ">", 2.9) +
           documents::Event(3, 107, "8", "1", "echo", "x") +
           documents::StatisticMonitor(3, 108, "Sem.Free", "<", 1) +
           documents::StatisticMonitor(3, 109, "Mail.Dead", "<", -7.5),
       ""},
      {"version 4, the directory's interval and a shortened URL", 166,
       documents::Server(1, 60) + documents::StatisticMonitor(4, 2, "Server.Users", ">=", 100),
       documents::StatisticMonitor(4, 101, "Mem.Free", "<", 2147483648.0) +
           documents::Event(4, 201, "3", "1", "curl", "http://hub/alert?id=5 -d x=1") +
           documents::Event(4, 202, "3", "6", "Relay", "") +
           documents::Event(4, 203, "7", "5", "echo", "")},
      {"version 4 with its own interval", 200, "",
       documents::Server(301, 5) + documents::Event(4, 201, "1", "4", "a", "b/c")},
  };
  for (const Fixture& fixture : fixtures) {
    SCOPED_TRACE(fixture.name);
    testdata::TempDir dir;
    MakeDatabase(dir.File("NAMES.NSF"), fixture.build, fixture.names);
    if (fixture.build > 118) MakeDatabase(dir.File("EVENTS4.NSF"), fixture.build, fixture.events);
    ExpectRoundTrip(dir.path());
  }
}

TEST(ConfigureTest, ExportShowsWhatTheTaskDoesOtherwise) {
  testdata::TempDir dir;
  MakeDatabase(dir.File("NAMES.NSF"), 166, documents::Server(1, 60));
  MakeDatabase(dir.File("EVENTS4.NSF"), 166,
               documents::StatisticMonitor(4, 101, "Mail.Ded", ">", 1) +
                   documents::Event(4, 201, "3", "1", "notify", "CN=Hub One/OU=Ops/O=Corp"));
  e2e::Result result = Marlowctl(dir.path(), {"export"});
  ASSERT_EQ(0, result.exitStatus) << result.err;
  EXPECT_EQ("", result.err);
  EXPECT_EQ("# The event configuration as marlowd reads it (marlowctl export).\n"
            "# NAMES.NSF's Server document sets the interval 60, which version 4 does not read.\n"
            "\n"
            "version = 4\n"
            "interval = 900\n"
            "\n"
            "[[rule]]\n"
            "event = \"Mail\"\n"
            "severity = \"abnormal\"\n"
            "command = \"notify\"\n"
            "arguments = \"Hub One/Ops/Corp\"   # the document holds CN=Hub One/OU=Ops/O=Corp\n"
            "\n"
            "# Passed over, or read otherwise than written (apply keeps the documents passed "
            "over):\n"
            "# EVENTS4.NSF note 0x00000065, Form \"Statistic Monitor\": statistic \"Mail.Ded\" is "
            "none that can carry a threshold; passed over\n",
            result.out);

  std::remove(dir.File("NAMES.NSF").c_str());
  result = Marlowctl(dir.path(), {"export"});
  EXPECT_EQ(1, result.exitStatus);
  EXPECT_EQ("", result.out);
  EXPECT_EQ("marlowctl export: there is no NAMES.NSF in the data directory\n", result.err);
}

TEST(ConfigureTest, BrokenTextChangesNothing) {
  testdata::TempDir dir;
  MakeExample(dir.File("data"));
  std::string names = e2e::ReadFile(dir.File("data/NAMES.NSF"));
  std::string events = e2e::ReadFile(dir.File("data/EVENTS4.NSF"));
  std::string text = dir.File("broken.toml");
  WriteFile(text,
            "version = 4\n\n[[threshold]]\nstatistic = \"Mail.Dead\"\noperator = \">=\"\n"
            "value = 10\n\n[[rule]]\nevent = \"Mail\"\nseverity = \"abnormal\"\ncommand = \"echo\"\n"
            "argument = \"x\"\n");
  for (const char* mode : {"--dry-run", ""}) {
    std::vector<std::string> arguments = {"apply", text};
    if (*mode != '\0') arguments.insert(arguments.begin() + 1, mode);
    e2e::Result result = Marlowctl(dir.File("data"), arguments);
    EXPECT_EQ(1, result.exitStatus);
    EXPECT_EQ("", result.out);
    EXPECT_EQ(text + ":5:12: operator \">=\" is neither \"<\" nor \">\"\n" + text +
                  ":12:1: unknown field \"argument\" in [[rule]] (event, severity, command, "
                  "arguments)\n",
              result.err);
  }
  EXPECT_EQ(names, e2e::ReadFile(dir.File("data/NAMES.NSF")));
  EXPECT_EQ(events, e2e::ReadFile(dir.File("data/EVENTS4.NSF")));

  // check FILE says the same without a data directory.
  e2e::Result result = Marlowctl(dir.File("none"), {"check", text});
  EXPECT_EQ(1, result.exitStatus);
  EXPECT_NE(std::string::npos, result.err.find(":5:12: operator")) << result.err;
  WriteFile(text, "version = 3\ninterval = 60\n");
  result = Marlowctl(dir.File("none"), {"check", text});
  EXPECT_EQ(0, result.exitStatus) << result.err;
  EXPECT_EQ(text + ": 0 thresholds, 0 rules, interval 60, version 3\n", result.out);
}

TEST(ConfigureTest, ApplyKeepsWhatIsNotConfigurationAndSaysWhatChanges) {
  testdata::TempDir dir;
  MakeExample(dir.File("data"));
  std::string data = dir.File("data");
  ASSERT_EQ(0, chmod(dir.File("data/EVENTS4.NSF").c_str(), 0604));
  ASSERT_EQ(0, chown(dir.File("data/EVENTS4.NSF").c_str(), 4242, 4343));
  std::string text = dir.File("marlow.toml");
  WriteFile(text, "version = 4\ninterval = 30\n[[threshold]]\nstatistic = \"Mail.Dead\"\n"
                  "operator = \">\"\nvalue = 12\n");
  std::string before = e2e::ReadFile(dir.File("data/EVENTS4.NSF"));
  e2e::Result dry = Marlowctl(data, {"apply", "--dry-run", text});
  EXPECT_EQ(0, dry.exitStatus) << dry.err;
  EXPECT_NE(std::string::npos, dry.out.find("interval: 5 -> 30\n")) << dry.out;
  EXPECT_NE(std::string::npos, dry.out.find("threshold changed: Mail.Dead > 10 -> Mail.Dead > 12\n"));
  EXPECT_NE(std::string::npos, dry.out.find("threshold removed: Mem.Free < 100000000\n"));
  EXPECT_NE(std::string::npos, dry.out.find("rule removed: event = \"Resource\""));
  EXPECT_EQ(std::string::npos, dry.out.find("restart")) << dry.out;
  EXPECT_EQ(before, e2e::ReadFile(dir.File("data/EVENTS4.NSF")));

  e2e::Result applied = Marlowctl(data, {"apply", text});
  EXPECT_EQ(0, applied.exitStatus) << applied.err;
  EXPECT_EQ(dry.out, applied.out);
  EXPECT_EQ("marlowctl apply: data directory " + data + " (NNOTES_DATA)\n"
            "marlowd reads its configuration at start: reload it to use this one "
            "(marlowctl reload, or systemctl reload marlowd).\n",
            applied.err);
  struct stat info;
  ASSERT_EQ(0, stat(dir.File("data/EVENTS4.NSF").c_str(), &info));
  EXPECT_EQ(0604u, info.st_mode & 07777);
  EXPECT_EQ(4242u, info.st_uid);
  EXPECT_EQ(4343u, info.st_gid);
  // The directory keeps its build and its people; nothing else is left beside the databases.
  std::string names = dir.File("data/NAMES.NSF");
  e2e::Options sqlite;
  sqlite.arguments = {names, "SELECT (SELECT build FROM info) || ' ' || "
                             "(SELECT count(*) FROM item WHERE value = 'Ann')"};
  EXPECT_EQ("166 1\n", e2e::Run("/usr/bin/sqlite3", sqlite).out);
  for (const auto& entry : std::filesystem::directory_iterator(data))
    EXPECT_NE('.', entry.path().filename().string()[0]) << entry.path();

  // Applied once more, nothing changes and nothing is written.
  ASSERT_EQ(0, stat(names.c_str(), &info));
  ino_t inode = info.st_ino;
  applied = Marlowctl(data, {"apply", text});
  EXPECT_EQ("no change\n", applied.out);
  ASSERT_EQ(0, stat(names.c_str(), &info));
  EXPECT_EQ(inode, info.st_ino);

  // A new directory: version 3 in NAMES.NSF alone, of the directory's group, mode 0640.
  std::string fresh = dir.File("fresh");
  ASSERT_EQ(0, mkdir(fresh.c_str(), 0750));
  ASSERT_EQ(0, chown(fresh.c_str(), 0, 4343));
  WriteFile(text, "version = 3\ninterval = 60\n");
  applied = Marlowctl(fresh, {"apply", text});
  EXPECT_EQ(1, applied.exitStatus);
  EXPECT_NE(std::string::npos, applied.err.find("there is no NAMES.NSF in the data directory: give "
                                                "--init")) << applied.err;
  applied = Marlowctl(fresh, {"apply", "--init", text});
  EXPECT_EQ(0, applied.exitStatus) << applied.err;
  ASSERT_EQ(0, stat((fresh + "/NAMES.NSF").c_str(), &info));
  EXPECT_EQ(0640u, info.st_mode & 07777);
  EXPECT_EQ(4343u, info.st_gid);
  EXPECT_NE(0, access((fresh + "/EVENTS4.NSF").c_str(), F_OK));
  EXPECT_NE(std::string::npos, Report(fresh).find("Interval 60"));
}

// The event database is written first; when the directory then cannot be written, it gets its
// old documents back.
TEST(ConfigureTest, AFailedWriteLeavesTheConfigurationAsItWas) {
  testdata::TempDir dir;
  MakeDatabase(dir.File("NAMES.NSF"), 118, documents::StatisticMonitor(3, 1, "Mail.Dead", ">", 1) +
                                               documents::Server(2, 60));
  MakeDatabase(dir.File("EVENTS4.NSF"), 118, documents::StatisticMonitor(4, 1, "Mail.Waiting", ">", 1));
  std::string report = Report(dir.path());
  std::string text = dir.File("marlow.toml");
  WriteFile(text, "version = 4\n[[threshold]]\nstatistic = \"Disk.C.Free\"\noperator = \"<\"\n"
                  "value = 1\n");
  e2e::Result result = Marlowctl(dir.path(), {"apply", text}, "WriteDatabase#2=0x010E");
  EXPECT_EQ(1, result.exitStatus);
  EXPECT_EQ("", result.out);
  EXPECT_EQ("marlowctl apply: data directory " + dir.path() + " (NNOTES_DATA)\n"
            "marlowctl apply: NAMES.NSF cannot be written: The file cannot be written\n",
            result.err);
  EXPECT_EQ(report, Report(dir.path()));
  e2e::Options sqlite;
  sqlite.arguments = {dir.File("EVENTS4.NSF"), "SELECT group_concat(value) FROM item WHERE seq = 4"};
  EXPECT_EQ("Mail.Waiting\n", e2e::Run("/usr/bin/sqlite3", sqlite).out);
}

TEST(ConfigureTest, LinksAndOtherFilesWhereADatabaseGoesAreRefused) {
  testdata::TempDir dir;
  MakeExample(dir.File("real"));
  std::string text = dir.File("marlow.toml");
  WriteFile(text, "version = 4\ninterval = 30\n");
  struct Case {
    const char* database;
    const char* what;
  } cases[] = {{"NAMES.NSF", "link"}, {"EVENTS4.NSF", "link"}, {"EVENTS4.NSF", "directory"},
               {"NAMES.NSF", "fifo"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.database) + " " + c.what);
    testdata::TempDir data;
    MakeExample(data.path());
    std::string place = data.File(c.database);
    std::remove(place.c_str());
    std::string what = c.what;
    if (what == "link") {
      ASSERT_EQ(0, symlink(dir.File(std::string("real/") + c.database).c_str(), place.c_str()));
    } else if (what == "directory") {
      ASSERT_EQ(0, mkdir(place.c_str(), 0755));
    } else {
      ASSERT_EQ(0, mkfifo(place.c_str(), 0644));
    }
    std::string target = e2e::ReadFile(dir.File(std::string("real/") + c.database));
    for (const char* command : {"apply", "export"}) {
      std::vector<std::string> arguments = {command};
      if (std::string(command) == "apply") arguments.push_back(text);
      e2e::Result result = Marlowctl(data.path(), arguments);
      EXPECT_EQ(1, result.exitStatus) << command;
      EXPECT_EQ("", result.out) << command;
      std::string where = std::string(command) == "apply"
                              ? "marlowctl apply: data directory " + data.path() + " (NNOTES_DATA)\n"
                              : "";
      EXPECT_EQ(where + "marlowctl " + command + ": " + c.database +
                    ": The file is not a regular file\n",
                result.err);
    }
    struct stat info;
    ASSERT_EQ(0, lstat(place.c_str(), &info));
    EXPECT_FALSE(S_ISREG(info.st_mode));
    EXPECT_EQ(target, e2e::ReadFile(dir.File(std::string("real/") + c.database)));
  }

  // The data directory itself may be reached through a link: its databases are written.
  ASSERT_EQ(0, symlink(dir.File("real").c_str(), dir.File("linked").c_str()));
  e2e::Result result = Marlowctl(dir.File("linked"), {"apply", text});
  EXPECT_EQ(0, result.exitStatus) << result.err;
  EXPECT_NE(std::string::npos, Report(dir.File("real")).find("Interval 30")) << result.err;
}

// Starts of the loader while apply replaces the databases again and again: each one reads the
// old configuration or the new one, whole.
TEST(ConfigureTest, StartsDuringAppliesReadAWholeDatabase) {
  testdata::TempDir dir;
  std::string data = dir.File("data");
  MakeExample(data);
  std::string a = dir.File("a.toml"), b = dir.File("b.toml");
  std::string rules;
  for (int i = 0; i < 30; ++i)
    rules += "[[rule]]\nevent = \"Mail\"\nseverity = \"abnormal\"\ncommand = \"echo\"\narguments = \"" +
             std::to_string(i) + std::string(150, 'x') + "\"\n";
  WriteFile(a, "version = 3\ninterval = 7\n" + rules);
  WriteFile(b, "version = 4\ninterval = 9\n[[threshold]]\nstatistic = \"Mail.Dead\"\n"
               "operator = \">\"\nvalue = 1\n");
  ASSERT_EQ(0, Marlowctl(data, {"apply", a}).exitStatus);
  std::string reportA = Report(data);
  ASSERT_EQ(0, Marlowctl(data, {"apply", b}).exitStatus);
  std::string reportB = Report(data);
  ASSERT_NE(reportA, reportB);

  e2e::Options loop;
  loop.environment = {"NNOTES_DATA=" + data};
  loop.arguments = {"-c", "for i in $(seq 40); do '" MARLOWCTL_PATH "' apply " + a + " >/dev/null &&"
                          " '" MARLOWCTL_PATH "' apply " + b + " >/dev/null || exit 1; done"};
  loop.timeoutMs = 120000;
  e2e::Process applies("/bin/sh", loop);
  int starts = 0, seenA = 0, seenB = 0;
  while (applies.Running(0)) {
    std::string report = Report(data);
    ++starts;
    if (report == reportA) ++seenA;
    else if (report == reportB) ++seenB;
    else ADD_FAILURE() << "a start read neither configuration:\n" << report;
  }
  EXPECT_EQ(0, applies.Wait().exitStatus);
  EXPECT_GT(starts, 10);
  std::printf("%d starts: %d of one configuration, %d of the other\n", starts, seenA, seenB);
}

// Apply changes the configuration documents and nothing else: a dump of everything else is the
// same byte for byte, with every storage class, 2^53 + 1, -0.0, 60.0 beside 60, gaps in seq,
// another table with its index, trigger and view, user_version, and a document the task
// passes over; owner, group, mode and access control list stay, so that a user the list lets
// read the databases still can.
TEST(ConfigureTest, ApplyChangesOnlyTheConfigurationDocuments) {
  if (geteuid() != 0) GTEST_SKIP() << "gives files to other users: needs root";
  const std::string extras = testdata::RichDatabaseSql(40);
  struct Fixture {
    const char* what;
    int version;
    std::string names, events;   // SQL of each database's documents
  } fixtures[] = {
      {"version 3", 3,
       extras + documents::StatisticMonitor(3, 101, "Mail.Dead", ">", 10) +
           documents::StatisticMonitor(3, 150, "Mail.Deadd", ">", 1) + documents::Server(102, 60) +
           documents::Event(3, 103, "3", "1", "echo", "x"),
       ""},
      {"version 4", 4, extras + documents::Server(102, 60),
       extras + documents::StatisticMonitor(4, 101, "Mail.Dead", ">", 10) +
           documents::StatisticMonitor(4, 150, "Mail.Deadd", ">", 1) +
           documents::Event(4, 103, "3", "1", "echo", "x") + documents::Server(104, 30)},
  };
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.what);
    testdata::TempDir dir;
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
    std::string names = dir.File("NAMES.NSF"), events = dir.File("EVENTS4.NSF");
    MakeDatabase(names, f.version == 4 ? 166 : 100, f.names);
    testdata::SetReal(names, 40, 20, -0.0);
    ASSERT_EQ(0, chmod(names.c_str(), 0644));
    if (f.version == 4) {
      MakeDatabase(events, 166, f.events);
      testdata::SetReal(events, 40, 20, -0.0);
      ASSERT_EQ(0, chmod(events.c_str(), 0600));
      e2e::Options setfacl;
      setfacl.arguments = {"-m", "u:nobody:r", events};
      ASSERT_EQ(0, e2e::Run("/usr/bin/setfacl", setfacl).exitStatus);
    }
    std::string target = f.version == 4 ? events : names;
    // The Server documents of version 3 take the interval; those of the directory on version 4
    // are the servers' own.
    std::string configuration = ConfigurationNotes("150", true);
    std::string before = testdata::ExactDump(target, configuration);
    std::string namesBefore = testdata::ExactDump(names, ConfigurationNotes("150", f.version == 3));
    std::string acl = Acl(target);
    std::string text = dir.File("marlow.toml");
    WriteFile(text, "version = " + std::to_string(f.version) + "\ninterval = 45\n"
                    "[[threshold]]\nstatistic = \"Mail.Waiting\"\noperator = \">\"\nvalue = 5\n");
    e2e::Result applied = Marlowctl(dir.path(), {"apply", text});
    ASSERT_EQ(0, applied.exitStatus) << applied.err;
    EXPECT_EQ(before, testdata::ExactDump(target, configuration));
    EXPECT_EQ(namesBefore, testdata::ExactDump(names, ConfigurationNotes("150", f.version == 3)));
    EXPECT_EQ(acl, Acl(target));
    // The document the task passes over stays, and says so in export.
    EXPECT_EQ("Mail.Deadd\n", Sqlite(target, "SELECT value FROM item WHERE note = 150 AND seq = 4").out);

    e2e::Options options;
    options.environment = {"NNOTES_DATA=" + dir.path(), "NNOTES_HOST_STATS=0"};
    options.wrapper = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    e2e::Result listed = e2e::Run(MARLIST_PATH, options);
    EXPECT_EQ(0, listed.exitStatus) << listed.out << listed.err;
    EXPECT_NE(std::string::npos, listed.out.find("Waiting      > 5")) << listed.out;
  }
}

// One comparison decides and says: "no change" writes nothing, even beside documents the task
// passes over, which apply keeps and export shows; standard output holds the change lines only,
// and a rule whose text is no UTF-8 is described without garbage.
TEST(ConfigureTest, NoChangeWritesNothingAndKeepsWhatTheTaskPassesOver) {
  testdata::TempDir dir;
  std::string data = dir.File("data");
  ASSERT_EQ(0, mkdir(data.c_str(), 0755));
  std::string text = dir.File("marlow.toml");
  WriteFile(text, "version = 4\ninterval = 60\n[[threshold]]\nstatistic = \"Mail.Dead\"\n"
                  "operator = \">\"\nvalue = 10\n[[rule]]\nevent = \"Mail\"\nseverity = \"abnormal\"\n"
                  "command = \"echo\"\narguments = \"up\"\n[[rule]]\nevent = \"Mail\"\n"
                  "severity = \"normal\"\ncommand = \"echo\"\narguments = \"down\"\n");
  ASSERT_EQ(0, Marlowctl(data, {"apply", "--init", text}).exitStatus);
  std::string events = data + "/EVENTS4.NSF";
  testdata::RunSql(events, "BEGIN;" + documents::StatisticMonitor(4, 900, "Mail.Deadd", ">", 1) +
                               documents::Event(4, 901, "2", "1", "echo", "security") +
                               documents::Event(4, 902, "3", "1", "echo", "x") + "COMMIT;");
  testdata::RunSql(events, "UPDATE item SET value = CAST(x'6563686fff' AS TEXT) WHERE note = 902 AND seq = 10");
  struct stat info;
  ASSERT_EQ(0, stat(events.c_str(), &info));
  for (const char* mode : {"--dry-run", ""}) {
    std::vector<std::string> arguments = {"apply", text};
    if (*mode != '\0') arguments.insert(arguments.begin() + 1, mode);
    e2e::Result result = Marlowctl(data, arguments);
    EXPECT_EQ(0, result.exitStatus) << result.err;
    // The rule of note 902 is read now and not in the text: it goes.
    EXPECT_EQ("rule removed: event = \"Mail\", severity = \"abnormal\", command = \"echo\", "
              "arguments = \"echo\\xFF\"\n",
              result.out);
  }
  e2e::Result result = Marlowctl(data, {"apply", text});
  EXPECT_EQ("no change\n", result.out);
  struct stat now;
  ASSERT_EQ(0, stat(events.c_str(), &now));
  EXPECT_NE(info.st_ino, now.st_ino);
  info = now;
  for (int i = 0; i < 2; ++i) {
    result = Marlowctl(data, {"apply", text});
    EXPECT_EQ("no change\n", result.out);
    ASSERT_EQ(0, stat(events.c_str(), &now));
    EXPECT_EQ(info.st_ino, now.st_ino);
  }
  EXPECT_EQ("900\n901\n", Sqlite(events, "SELECT id FROM note WHERE id IN (900, 901, 902)").out);
  e2e::Result exported = Marlowctl(data, {"export"});
  EXPECT_EQ(0, exported.exitStatus) << exported.err;
  EXPECT_NE(std::string::npos, exported.out.find("note 0x00000384, Form \"Statistic Monitor\": "
                                                 "statistic \"Mail.Deadd\" is none"))
      << exported.out;
  EXPECT_NE(std::string::npos, exported.out.find("note 0x00000385, Form \"Event\": event type 2 "
                                                 "(Security) is not forwarded"))
      << exported.out;
}

// The text is read whole or refused by name, whatever stands at FILE; a pipe is read to its
// end; faults stop after the first hundred.
TEST(ConfigureTest, ReadingTheTextIsBoundedAndNamed) {
  testdata::TempDir dir;
  std::string big = dir.File("big.toml");
  WriteFile(big, "version = 4\n" + std::string(2 * 1024 * 1024, '#'));
  std::string secret = dir.File("secret.toml");
  WriteFile(secret, "version = 4\n");
  ASSERT_EQ(0, chmod(secret.c_str(), 0600));
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
  struct Case {
    std::string file;
    std::string why;
    bool asNobody = false;
  } cases[] = {
      {dir.path(), "Is a directory"},
      {"/dev/zero", "Is a device, neither a file nor a pipe"},
      {dir.File("none.toml"), "The file does not exist"},
      {big, "it holds more than 1 MiB, which no configuration text needs"},
      {secret, "Permission denied", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    if (c.asNobody && geteuid() != 0) continue;
    for (const char* command : {"check", "apply"}) {
      e2e::Options options;
      options.arguments = {command, c.file};
      options.environment = {"NNOTES_DATA=" + dir.path()};
      if (c.asNobody) options.wrapper = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
      e2e::Result result = e2e::Run(MARLOWCTL_PATH, options);
      EXPECT_EQ(1, result.exitStatus);
      EXPECT_EQ("marlowctl " + std::string(command) + ": " + c.file + " cannot be read: " + c.why + "\n",
                result.err);
    }
  }

  int pipe[2];
  ASSERT_EQ(0, ::pipe(pipe));
  std::string piped = "version = 3\ninterval = 5\n";
  ASSERT_EQ(static_cast<ssize_t>(piped.size()), write(pipe[1], piped.data(), piped.size()));
  close(pipe[1]);
  e2e::Options options;
  options.arguments = {"check", "/dev/stdin"};
  options.input = pipe[0];
  e2e::Result result = e2e::Run(MARLOWCTL_PATH, options);
  close(pipe[0]);
  EXPECT_EQ(0, result.exitStatus) << result.err;
  EXPECT_EQ("/dev/stdin: 0 thresholds, 0 rules, interval 5, version 3\n", result.out);

  std::string faulty = "version = 4\n";
  for (int i = 0; i < 150; ++i) faulty += "field" + std::to_string(i) + " = 1\n";
  WriteFile(dir.File("faulty.toml"), faulty);
  result = Marlowctl(dir.path(), {"check", dir.File("faulty.toml")});
  EXPECT_EQ(1, result.exitStatus);
  EXPECT_EQ(101, e2e::CountOf(result.err, "\n")) << result.err;
  EXPECT_NE(std::string::npos, result.err.find(":101:1: unknown field \"field99\""));
  EXPECT_NE(std::string::npos, result.err.find("faulty.toml: 50 more faults not shown\n"));
}

// Export writes a text that apply takes, or ends with 1 and names what it could not write;
// what the task reads otherwise than written (a number where a text belongs) is said.
TEST(ConfigureTest, ExportWritesOnlyWhatApplyTakes) {
  struct Fixture {
    const char* what;
    std::string names;
    std::string unwritten;   // none when the export succeeds
  } fixtures[] = {
      {"no Server document", documents::StatisticMonitor(3, 1, "Mail.Dead", ">", 1),
       "the interval is 0, so the task never passes"},
      {"an interval of 0", documents::Server(1, 0), "the interval is 0"},
      {"a negative interval", documents::Server(1, -5), "the interval is -5"},
      {"an interval stored as a text",
       documents::Server(1, 60) + "UPDATE item SET value = '60' WHERE note = 1 AND seq = 25;\n",
       "the interval is 0"},
      {"arguments stored as a number",
       documents::Server(1, 60) + documents::Event(3, 2, "3", "1", "echo", "x") +
           "UPDATE item SET value = 0.1 WHERE note = 2 AND seq = 7;\n",
       ""},
  };
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.what);
    testdata::TempDir dir;
    MakeDatabase(dir.File("NAMES.NSF"), 100, f.names);
    e2e::Result exported = Marlowctl(dir.path(), {"export"});
    WriteFile(dir.File("marlow.toml"), exported.out);
    e2e::Result checked = Marlowctl(dir.path(), {"check", dir.File("marlow.toml")});
    if (f.unwritten.empty()) {
      EXPECT_EQ(0, exported.exitStatus) << exported.err;
      EXPECT_EQ(0, checked.exitStatus) << checked.err << exported.out;
      EXPECT_NE(std::string::npos, exported.out.find("item 7 is a number (0.1), not a text"))
          << exported.out;
      continue;
    }
    EXPECT_EQ(1, exported.exitStatus);
    EXPECT_NE(std::string::npos, exported.err.find("marlowctl export: not written, as apply would "
                                                   "refuse it or read it otherwise: " + f.unwritten))
        << exported.err;
    EXPECT_NE(std::string::npos, exported.out.find("# Not written: " + f.unwritten)) << exported.out;
    EXPECT_EQ(std::string::npos, exported.out.find("\ninterval =")) << exported.out;
  }
}

// check FILE finds what check finds of the databases that apply writes of the text, on the
// text's lines: a threshold that no rule serves, a second normal rule that never runs.
TEST(ConfigureTest, CheckOfATextFindsWhatCheckFindsOfItsDatabases) {
  testdata::TempDir dir;
  std::string text = dir.File("marlow.toml");
  WriteFile(text, "version = 3\ninterval = 60\n\n"
                  "[[threshold]]\nstatistic = \"Replica.Failed\"\noperator = \">\"\nvalue = 0\n\n"
                  "[[rule]]\nevent = \"Mail\"\nseverity = \"normal\"\ncommand = \"true\"\n\n"
                  "[[rule]]\nevent = \"Mail\"\nseverity = \"normal\"\ncommand = \"true\"\n");
  e2e::Result checked = Marlowctl(dir.File("none"), {"check", text});
  EXPECT_EQ(1, checked.exitStatus);
  EXPECT_EQ(text + ":4: no abnormal rule of event type Replication, so a crossing of "
                   "Replica.Failed runs no command\n" +
                text + ":14: a second normal rule of event type Mail, which never runs: a return "
                       "runs only the first (line 9)\n" +
                text + ": 1 threshold, 2 rules, interval 60, version 3; 2 findings\n",
            checked.out);

  std::string data = dir.File("data");
  ASSERT_EQ(0, mkdir(data.c_str(), 0755));
  ASSERT_EQ(0, Marlowctl(data, {"apply", "--init", text}).exitStatus);
  e2e::Options options;
  options.arguments = {"check"};
  options.environment = {"NNOTES_DATA=" + data, "NNOTES_HOST_STATS=0"};
  e2e::Result databases = e2e::Run(MARLOWCTL_PATH, options);
  EXPECT_EQ(1, databases.exitStatus);
  EXPECT_NE(std::string::npos, databases.out.find("2 findings")) << databases.out;
}

// The tuning through apply, export and check: written into documents of its own, which marlist
// never reports (its report is that of the same text without the tuning); exported back as
// written; changed, said as a change; and a tuning document that tunes no threshold is found.
TEST(ConfigureTest, TheTuningRoundTripsAndLeavesTheReportAsItWas) {
  testdata::TempDir dir;
  const std::string plain =
      "version = 4\ninterval = 60\n\n"
      "[[threshold]]\nstatistic = \"Mem.Free\"\noperator = \"<\"\nvalue = 1024\n\n"
      "[[threshold]]\nstatistic = \"Disk.C.Free\"\noperator = \"<\"\nvalue = -2147483648\n\n"
      "[[rule]]\nevent = \"Resource\"\nseverity = \"abnormal\"\ncommand = \"echo\"\narguments = \"low\"\n\n"
      "[[rule]]\nevent = \"Resource\"\nseverity = \"normal\"\ncommand = \"echo\"\narguments = \"back\"\n";
  std::string tuned = plain;
  tuned.replace(tuned.find("value = 1024\n"), 13, "value = \"1 GiB\"\nfor = 3\n");
  tuned.replace(tuned.find("value = -2147483648\n"), 20,
                "value = \"10 %\"\nwarning = \"20 %\"\nclear = \"25 %\"\nclear_for = 2\n");
  tuned += "\n[[rule]]\nevent = \"Resource\"\nseverity = \"warning\"\ncommand = \"echo\"\n"
           "arguments = \"CN=Ops/O=Corp almost\"\n";
  for (const auto& [name, text] : {std::pair{"plain", plain}, {"tuned", tuned}}) {
    WriteFile(dir.File(std::string(name) + ".toml"), text);
    std::string data = dir.File(name);
    ASSERT_EQ(0, mkdir(data.c_str(), 0755));
    e2e::Result applied = Marlowctl(data, {"apply", "--init", dir.File(std::string(name) + ".toml")});
    ASSERT_EQ(0, applied.exitStatus) << applied.err;
  }
  EXPECT_EQ(Report(dir.File("plain")), Report(dir.File("tuned")));

  // Export gives the text back as written; applied again, nothing changes.
  e2e::Result exported = Marlowctl(dir.File("tuned"), {"export"});
  ASSERT_EQ(0, exported.exitStatus) << exported.err;
  EXPECT_NE(std::string::npos, exported.out.find(tuned.substr(tuned.find("[[threshold]]"))))
      << exported.out;
  WriteFile(dir.File("again.toml"), exported.out);
  EXPECT_EQ("no change\n", Marlowctl(dir.File("tuned"), {"apply", dir.File("again.toml")}).out);
  e2e::Result checked = Marlowctl(dir.File("none"), {"check", dir.File("again.toml")});
  EXPECT_EQ(0, checked.exitStatus) << checked.out;

  // A warning level with no warning rule of its type enters warning without a command.
  WriteFile(dir.File("nowarn.toml"),
            "version = 4\ninterval = 60\n\n[[threshold]]\nstatistic = \"Mail.Dead\"\n"
            "operator = \">\"\nvalue = 10\nwarning = 5\n\n[[rule]]\nevent = \"Mail\"\n"
            "severity = \"abnormal\"\ncommand = \"true\"\n\n[[rule]]\nevent = \"Mail\"\n"
            "severity = \"normal\"\ncommand = \"true\"\n");
  checked = Marlowctl(dir.File("none"), {"check", dir.File("nowarn.toml")});
  EXPECT_EQ(1, checked.exitStatus);
  EXPECT_EQ(dir.File("nowarn.toml") + ":4: no warning rule of event type Mail, so Mail.Dead "
                                      "entering its warning level runs no command\n" +
                dir.File("nowarn.toml") +
                ": 1 threshold, 2 rules, interval 60, version 4; 1 finding\n",
            checked.out);

  // A change of the tuning alone is a change of its threshold.
  std::string changed = tuned;
  changed.replace(changed.find("for = 3"), 7, "for = 4");
  WriteFile(dir.File("changed.toml"), changed);
  e2e::Result applied = Marlowctl(dir.File("tuned"), {"apply", dir.File("changed.toml")});
  EXPECT_EQ(0, applied.exitStatus) << applied.err;
  EXPECT_EQ("threshold changed: Mem.Free < 1 GiB, for 3 -> Mem.Free < 1 GiB, for 4\n", applied.out);

  // Taken away, the tuning leaves the databases of the plain text.
  WriteFile(dir.File("plain.toml"), plain);
  applied = Marlowctl(dir.File("tuned"), {"apply", dir.File("plain.toml")});
  EXPECT_EQ(0, applied.exitStatus) << applied.err;
  EXPECT_EQ(e2e::ReadFile(dir.File("plain.toml")),
            Marlowctl(dir.File("tuned"), {"export"}).out.substr(
                Marlowctl(dir.File("tuned"), {"export"}).out.find("version =")));

  // A tuning document of a threshold that is not configured: check names it.
  testdata::RunSql(dir.File("plain/EVENTS4.NSF"),
                   documents::Tuning(900, "Mail.Dead", 3, 1, "", "", ""));
  e2e::Options options;
  options.arguments = {"check"};
  options.environment = {"NNOTES_DATA=" + dir.File("plain"), "NNOTES_HOST_STATS=0"};
  e2e::Result databases = e2e::Run(MARLOWCTL_PATH, options);
  EXPECT_EQ(1, databases.exitStatus);
  EXPECT_NE(std::string::npos,
            databases.out.find("EVENTS4.NSF note 0x00000384, Form \"Threshold Tuning\": no "
                               "threshold of \"Mail.Dead\" is configured, so there is nothing to "
                               "tune; passed over"))
      << databases.out;
}

// The new database is on the disk before it takes the old one's place, and what a killed apply
// left beside the databases goes with the next one.
TEST(ConfigureTest, TheNewFileReachesTheDiskBeforeItsRename) {
  testdata::TempDir dir;
  MakeExample(dir.File("data"));
  std::string data = dir.File("data");
  for (const char* name : {".NAMES.NSF.aB3xY9", ".EVENTS4.NSF.QQQQQQ", ".EVENTS4.NSF.QQQQQQ-journal"})
    WriteFile(data + "/" + name, "left by a killed apply");
  WriteFile(data + "/.marlowd.prom.aB3xY9", "another writer's");
  std::string text = dir.File("marlow.toml");
  WriteFile(text, "version = 4\ninterval = 31\n");
  e2e::Options options;
  // Under the address sanitizer the leak check cannot run beneath a tracer.
  options.arguments = {"-f", "-y", "-e", "trace=pwrite64,write,fsync,fdatasync,rename,renameat,renameat2",
                       "-E", "ASAN_OPTIONS=detect_leaks=0", MARLOWCTL_PATH, "apply", text};
  options.environment = {"NNOTES_DATA=" + data};
  e2e::Result traced = e2e::Run("/usr/bin/strace", options);
  if (traced.err.find("PTRACE_TRACEME") != std::string::npos || traced.err.find("ptrace") == 0)
    GTEST_SKIP() << "strace may not trace here: " << traced.err;
  ASSERT_EQ(0, traced.exitStatus) << traced.err;
  std::vector<std::string> lines;
  std::istringstream stream(traced.err);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  // The events database is written: its new file's last write, its fsync, its rename.
  std::regex temporary("\\.EVENTS4\\.NSF\\.[A-Za-z0-9]{6}>");
  std::size_t lastWrite = 0, sync = 0, renamed = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    bool onTemporary = std::regex_search(line, temporary);
    if (onTemporary && line.find("write") != std::string::npos) lastWrite = i;
    if (onTemporary && line.find("fsync(") != std::string::npos) sync = i;
    if (line.find("rename") != std::string::npos && line.find("EVENTS4.NSF\"") != std::string::npos)
      renamed = i;
  }
  ASSERT_GT(lastWrite, 0u) << traced.err;
  EXPECT_GT(sync, lastWrite) << traced.err;
  EXPECT_GT(renamed, sync) << traced.err;

  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(data))
    if (entry.path().filename().string()[0] == '.') left.push_back(entry.path().filename());
  EXPECT_EQ(std::vector<std::string>{".marlowd.prom.aB3xY9"}, left);
}

// A kill at either rename of an apply leaves each database whole with its owner, mode and access
// control list, and the configuration as it was: at the event database's, nothing has taken the
// old files' place; at the directory's, NAMES.NSF still says version 3, so that the new event
// database is not read. The next apply removes what the killed one left and finishes the change.
TEST(ConfigureTest, AKillAtEitherRenameLeavesTheConfigurationWhole) {
  if (geteuid() != 0) GTEST_SKIP() << "gives files to other users: needs root";
  for (int kill : {1, 2}) {
    SCOPED_TRACE(kill == 1 ? "killed at the event database's rename" : "killed at the directory's");
    testdata::TempDir dir;
    std::string data = dir.File("data");
    ASSERT_EQ(0, mkdir(data.c_str(), 0755));
    std::string text = dir.File("marlow.toml");
    auto configuration = [&](int version, int interval) {
      WriteFile(text, "version = " + std::to_string(version) + "\ninterval = " +
                          std::to_string(interval) + "\n[[threshold]]\nstatistic = \"Mail.Dead\"\n"
                          "operator = \">\"\nvalue = 5\n");
    };
    // A version 3 directory beside an event database of an earlier version 4.
    configuration(4, 30);
    ASSERT_EQ(0, Marlowctl(data, {"apply", "--init", text}).exitStatus);
    configuration(3, 60);
    ASSERT_EQ(0, Marlowctl(data, {"apply", text}).exitStatus);
    std::vector<std::string> acls;
    for (const char* name : {"NAMES.NSF", "EVENTS4.NSF"}) {
      std::string path = data + "/" + name;
      ASSERT_EQ(0, chown(path.c_str(), 65534, 65534));
      ASSERT_EQ(0, chmod(path.c_str(), 0600));
      e2e::Options setfacl;
      setfacl.arguments = {"-m", "u:daemon:r", path};
      ASSERT_EQ(0, e2e::Run("/usr/bin/setfacl", setfacl).exitStatus);
      acls.push_back(Acl(path));
    }
    std::string before = Report(data);

    configuration(4, 45);
    e2e::Options options;
    options.arguments = {"-f", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2", "-e",
                         "inject=rename,renameat,renameat2:signal=SIGKILL:when=" + std::to_string(kill),
                         "-E", "ASAN_OPTIONS=detect_leaks=0", MARLOWCTL_PATH, "apply", text};
    options.environment = {"NNOTES_DATA=" + data};
    e2e::Result killed = e2e::Run("/usr/bin/strace", options);
    if (killed.err.find("PTRACE_TRACEME") != std::string::npos || killed.err.find("ptrace") == 0)
      GTEST_SKIP() << "strace may not trace here: " << killed.err;
    EXPECT_NE(0, killed.exitStatus) << killed.err;
    EXPECT_EQ(before, Report(data));
    EXPECT_EQ(acls, (std::vector<std::string>{Acl(data + "/NAMES.NSF"), Acl(data + "/EVENTS4.NSF")}));

    e2e::Result finished = Marlowctl(data, {"apply", text});
    EXPECT_EQ(0, finished.exitStatus) << finished.err;
    EXPECT_NE(std::string::npos, Report(data).find("Interval 45")) << Report(data);
    EXPECT_EQ(acls, (std::vector<std::string>{Acl(data + "/NAMES.NSF"), Acl(data + "/EVENTS4.NSF")}));
    for (const auto& entry : std::filesystem::directory_iterator(data))
      EXPECT_NE('.', entry.path().filename().string()[0]) << entry.path();
  }
}

// A write-ahead log beside the old database is never left to be read as the new one's: what it
// holds goes into the copy and into the old file, and the log is emptied; while another process
// keeps a transaction open on the database, so that its log cannot be emptied, nothing is written.
TEST(ConfigureTest, TheOldDatabasesWriteAheadLogIsNotReadAsTheNewOnes) {
  for (bool inTransaction : {false, true}) {
    SCOPED_TRACE(inTransaction ? "a transaction open" : "a connection open");
    testdata::TempDir dir;
    std::string text = dir.File("marlow.toml");
    auto threshold = [&](int value) {
      WriteFile(text, "version = 3\ninterval = 60\n[[threshold]]\nstatistic = \"Mail.Dead\"\n"
                      "operator = \">\"\nvalue = " + std::to_string(value) + "\n");
    };
    threshold(10);
    ASSERT_EQ(0, Marlowctl(dir.path(), {"apply", "--init", text}).exitStatus);
    // Another process's connection, its last change only in the log, as a writer that keeps the
    // database open (or was killed) leaves it.
    sqlite3* other = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(dir.File("NAMES.NSF").c_str(), &other));
    std::string sql = "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;" +
                      documents::Other(900, "Person") +
                      (inTransaction ? "BEGIN; SELECT count(*) FROM note;" : "");
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr));
    std::string before = Report(dir.path());
    threshold(20);
    e2e::Result applied = Marlowctl(dir.path(), {"apply", text});
    if (inTransaction) {
      EXPECT_EQ(1, applied.exitStatus);
      EXPECT_NE(std::string::npos,
                applied.err.find("NAMES.NSF cannot be written: Another process keeps a transaction "
                                 "open on the database"))
          << applied.err;
      EXPECT_EQ(before, Report(dir.path()));
    } else {
      EXPECT_EQ(0, applied.exitStatus) << applied.err;
      EXPECT_NE(std::string::npos, Report(dir.path()).find("Dead      > 20"));
    }
    EXPECT_EQ("900\n", Sqlite(dir.File("NAMES.NSF"), "SELECT id FROM note WHERE id = 900").out);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      EXPECT_NE('.', entry.path().filename().string()[0]) << entry.path();
    sqlite3_close(other);
  }
}

// A database that cannot be written says why, in the operating system's words.
TEST(ConfigureTest, AWriteThatFailsSaysWhy) {
  testdata::ScratchFs full(1);
  if (!full.mounted()) GTEST_SKIP() << full.why();
  testdata::CreateDatabase(full.File("NAMES.NSF"), 100);
  std::ofstream filler(full.File("filler"), std::ios::binary);
  std::string block(4096, 'x');
  while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
  }
  filler.close();
  std::string text = full.File("../marlow.toml");
  testdata::TempDir dir;
  WriteFile(dir.File("marlow.toml"), "version = 3\ninterval = 7\n");
  e2e::Result result = Marlowctl(full.path(), {"apply", dir.File("marlow.toml")});
  EXPECT_EQ(1, result.exitStatus);
  EXPECT_EQ("", result.out);
  EXPECT_NE(std::string::npos,
            result.err.find("marlowctl apply: NAMES.NSF cannot be written: No space left on device\n"))
      << result.err;
}

}  // namespace
