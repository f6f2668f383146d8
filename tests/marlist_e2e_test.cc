// End-to-end tests of marlist: the real lister on the real runtime, over fixture data directories.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/documents.h"
#include "tests/e2e.h"
#include "tests/testdata.h"

namespace {

// The banner carries the day the program was built, as __DATE__ gives it: "Dec  1 1997".
const std::string kBanner = std::string(
                                "Quomb: Tarvell Statistics Monitors and Event Thresholds\n"
                                "version 1.0 on ") +
                            __DATE__ + "\n";

// Expected under every category line that the report prints. The empty line at the end belongs to
// the headings, so the first threshold follows it directly.
const std::string kThresholdHeadings =
    "           Statistic      Threshold\n"
    "           ---------      ---------\n\n";
// Expected once, after the last category. It is printed even when there is no rule to list, as
// EventDatabaseSetsTheInterval shows.
const std::string kForwardHeadings =
    " Type          Severity    Command         Arguments\n"
    " ----          --------    ------          ---------\n\n";

// Runs the lister with NNOTES_DATA pointing at dir and hands back its exit status and both output
// streams. failpoints is a list in the runtime's form: "SearchDatabase=0x0103" fails the operation
// with that status, "SearchDatabase#2=0x0103" only its second call. When it is empty, NNOTES_FAIL
// is not added at all.
e2e::Result RunMarlist(const testdata::TempDir& dir, const std::string& failpoints = "") {
  e2e::Options options;
  options.environment.push_back("NNOTES_DATA=" + dir.path());
  if (!failpoints.empty()) options.environment.push_back("NNOTES_FAIL=" + failpoints);
  return e2e::Run(MARLIST_PATH, options);
}

// Creates the database file first, then fills it with sql. The text must consist of finished
// statements, each with its semicolon, because COMMIT is appended straight after it; an empty text
// is fine and leaves a database without documents.
void MakeDatabase(const testdata::TempDir& dir, const std::string& name, int build,
                  const std::string& sql) {
  testdata::CreateDatabase(dir.File(name), build);
  // One transaction: a commit per statement would make the fixtures slow to write.
  testdata::RunSql(dir.File(name), "BEGIN;\n" + sql + "COMMIT;\n");
}

// A version 3 directory database: monitors, rules, an interval and a few documents that are
// not configuration; the event database beside it must not be read.
void MakeVersion3(const testdata::TempDir& dir, int build = 118) {
  // The note numbers matter: error messages give them in hexadecimal, so 101 appears as 0x00000065
  // and 108 as 0x0000006c. The order matters too, since LoadFailures makes the third document,
  // 103, fail by call count. Renumbering or reordering these means changing the expected texts
  // below.
  MakeDatabase(dir, "NAMES.NSF", build,
               documents::StatisticMonitor(3, 101, "Mail.Dead", ">", 10) +
                   documents::Other(102, "Person") +
                   documents::Event(3, 103, "4", "5", "notify.sh", "CN=Hub One/OU=Ops/O=Corp") +
                   documents::Server(104, 300) +
                   documents::StatisticMonitor(3, 105, "Disk.C.Free", "<", 1000) +
                   documents::StatisticMonitor(3, 106, "Comm.NumOld SessionsClosed", ">", 2.9) +
                   documents::Event(3, 107, "8", "1", "echo", "x") +
                   documents::StatisticMonitor(3, 108, "Sem.Free", "<", 1));
  // A telltale: if this database were read by version 3's rules, Mail.Waiting would turn up under
  // the Mail category and the comparison would fail.
  MakeDatabase(dir, "EVENTS4.NSF", build,
               documents::StatisticMonitor(3, 201, "Mail.Waiting", ">", 1));
}

const std::string kVersion3Report =
    "Thresholds being Monitored with Interval 300:\n"
    "Category *Disk*\n" + kThresholdHeadings +
    "              C.Free      < 1000\n"
    "Category *Mail*\n" + kThresholdHeadings +
    "              Dead      > 10\n"
    "Category *Comm*\n" + kThresholdHeadings +
    "              NumOld SessionsClosed      > 2\n" + kForwardHeadings +
    "Replication       Normal   notify.sh       Hub One/Ops/Corp\n";

// Build 118 is the highest build here that is taken for version 3; 119 already selects version 4.
// Rule 107, of type 8, yields the "Unsupported event type" line on standard output, not on
// standard error, and does not change the exit status.
TEST(MarlistTest, Version3Directory) {
  testdata::TempDir dir;
  MakeVersion3(dir);
  e2e::Result result = RunMarlist(dir);
  EXPECT_EQ(0, result.exitStatus);
  EXPECT_EQ(kBanner, result.err);
  EXPECT_EQ("Assuming Notes Version 3\n"
            "Unsupported event type (Statistic) ignored.\n" +
                kVersion3Report,
            result.out);
}

// A text where a number belongs is reported and its document passed over; read as a number,
// the text "100000000" would have made up a threshold.
TEST(MarlistTest, ATextAtANumberPositionIsReported) {
  testdata::TempDir dir;
  MakeVersion3(dir);
  // The quotes make SQLite-style text of values that were numbers. Note 104 is 0x68 and note 105
  // is 0x69 in the messages expected below.
  testdata::RunSql(dir.File("NAMES.NSF"),
                   "UPDATE item SET value = '300' WHERE note = 104 AND name = 'Interval';"
                   "UPDATE item SET value = '100000000' WHERE note = 105 AND name = 'Threshold';");
  e2e::Result result = RunMarlist(dir);
  EXPECT_EQ(0, result.exitStatus);
  EXPECT_EQ(kBanner +
                "Error: Server note 0x00000068 in NAMES.NSF skipped: item 25 is a text "
                "(\"300\"), not a number.\n"
                "Error: Statistic Monitor note 0x00000069 in NAMES.NSF skipped: item 6 is a text "
                "(\"100000000\"), not a number.\n",
            result.err);
  std::string report = kVersion3Report;
  // The only Server document was skipped, so no interval was set and the report shows 0. The 12 is
  // the length of "Interval 300", the text being replaced.
  report.replace(report.find("Interval 300"), 12, "Interval 0");
  std::string disk = "Category *Disk*\n" + kThresholdHeadings + "              C.Free      < 1000\n";
  // Disk.C.Free was the only Disk threshold, and a category without thresholds is not printed, so
  // its headings must go along with the line.
  report.erase(report.find(disk), disk.size());
  EXPECT_EQ("Assuming Notes Version 3\nUnsupported event type (Statistic) ignored.\n" + report,
            result.out);
}

// Version 4 merges both databases: Server.Users comes from NAMES.NSF, the other thresholds and the
// rules from EVENTS4.NSF. The latter holds no Server document here, and the interval is then 900,
// not the directory's 300.
TEST(MarlistTest, Version4Directory) {
  testdata::TempDir dir;
  // The directory's own interval and monitors are read, but its interval gives way to 900.
  MakeDatabase(dir, "NAMES.NSF", 119,
               documents::Other(1, "Person") + documents::Server(2, 300) +
                   documents::StatisticMonitor(4, 3, "Server.Users", ">", 100));
  // The thresholds cover a large and a negative value, both of which must be printed in full.
  // Among the rules, 203 names a built-in method and is ignored, and 204 has a method of 80
  // characters, one more than the 79 allowed, so it is skipped as note 0xcc.
  MakeDatabase(dir, "EVENTS4.NSF", 119,
               documents::StatisticMonitor(4, 101, "Disk.C.Free", "<", 100000000) +
                   documents::StatisticMonitor(4, 102, "Mem.Free", "<", -5) +
                   documents::Event(4, 201, "5", "2", "echo", "ALERT {StatName} is {Value}") +
                   documents::Event(4, 202, "5", "5", "echo", "BACK {StatName}") +
                   documents::Event(4, 203, "3", "1", "Relay", "") +
                   documents::Event(4, 204, "3", "1", std::string(80, 'm'), "") +
                   documents::Event(4, 205, "7", "6", "page.sh", "CN=Ann Example/O=Corp"));
  e2e::Result result = RunMarlist(dir);
  EXPECT_EQ(0, result.exitStatus);
  EXPECT_EQ(kBanner +
                "Error: Event note 0x000000cc in EVENTS4.NSF skipped: its method is longer "
                "than 79 characters.\n",
            result.err);
  // The spacing differs on purpose between severities: four blanks follow Abnormal and three
  // follow Normal. The comparison is exact, so the expected lines must keep this.
  EXPECT_EQ("Assuming Notes Version 4\n"
            "Built-in event (Relay) ignored.\n"
            "Thresholds being Monitored with Interval 900:\n"
            "Category *Mem*\n" + kThresholdHeadings +
                "              Free      < -5\n"
                "Category *Disk*\n" + kThresholdHeadings +
                "              C.Free      < 100000000\n"
                "Category *Server*\n" + kThresholdHeadings +
                "              Users      > 100\n" + kForwardHeadings +
                "Resource       Abnormal    echo       ALERT {StatName} is {Value}\n"
                "Resource       Normal   echo       BACK {StatName}\n"
                "Server       Abnormal    page.sh       Ann Example/Corp\n",
            result.out);
}

// The counterpart of the 900 above: a Server document in EVENTS4.NSF decides the interval. With no
// monitors and no rules, the interval line is followed at once by the forward headings.
TEST(MarlistTest, EventDatabaseSetsTheInterval) {
  testdata::TempDir dir;
  MakeDatabase(dir, "NAMES.NSF", 200, "");
  MakeDatabase(dir, "EVENTS4.NSF", 200, documents::Server(1, 5));
  e2e::Result result = RunMarlist(dir);
  EXPECT_EQ(0, result.exitStatus);
  EXPECT_EQ(kBanner, result.err);
  EXPECT_EQ("Assuming Notes Version 4\n"
            "Thresholds being Monitored with Interval 5:\n" + kForwardHeadings,
            result.out);
}

// Checks what is printed and returned when a step of loading fails. A build that cannot be read is
// not fatal: the two cases made with build 200, otherwise version 4, are reported as version 3
// with exit status 0. The status is printed in decimal, so 0x8105 appears as 33029.
TEST(MarlistTest, LoadFailures) {
  const std::string version3 = "Assuming Notes Version 3\n";
  const std::string version4 = "Assuming Notes Version 4\n";
  // Version 3's monitors read with version 4's positions: a number where the operator goes.
  std::string skipped;
  // The four statistic monitors of MakeVersion3: notes 101, 105, 106 and 108 in hexadecimal.
  for (const char* note : {"65", "69", "6a", "6c"}) {
    skipped += std::string("Error: Statistic Monitor note 0x000000") + note +
               " in NAMES.NSF skipped: item 6 is a number (";
    // The second hex digit picks the note's threshold: "69" is note 105, so 1000. The message
    // shows 2.9 whole, unlike the report, which shows 2.
    skipped += note[1] == '5' ? "10" : note[1] == '9' ? "1000" : note[1] == 'a' ? "2.9" : "1";
    skipped += "), not a text.\n";
  }
  struct {
    const char* what;
    int build;                 // of NAMES.NSF; 0: no NAMES.NSF at all
    // When false, EVENTS4.NSF is removed again after MakeVersion3 has made it.
    bool withEvents;
    const char* sql;           // run on NAMES.NSF after it is made
    const char* failpoints;
    int exitStatus;            // 255 when the configuration could not be read
    std::string out;
    std::string err;
  } cases[] = {
      {"no NAMES.NSF", 0, true, "", "", 255, "Error: unable to open NAMES.NSF.\n", ""},
      {"build number row missing", 200, false, "DELETE FROM info;", "", 0,
       "Error getting notes build, rc=261.\n" + version3 +
           "Unsupported event type (Statistic) ignored.\n" + kVersion3Report,
       ""},
      {"build number unreadable, status with the high bit", 200, false, "",
       "GetDatabaseBuild=0x8105", 0,
       "Error getting notes build, rc=33029.\n" + version3 +
           "Unsupported event type (Statistic) ignored.\n" + kVersion3Report,
       ""},
      {"version 4 without EVENTS4.NSF", 119, false, "", "", 255,
       version4 + "Unsupported event type (Statistic) ignored.\n"
                  "Error: unable to open 'EVENTS4.NSF'\n.\n"
                  "Error: create this file by executing \\'load event\\' on the Notes server "
                  "console.\n",
       skipped},
      {"directory search fails", 118, true, "", "SearchDatabase=0x0103", 255,
       version3 + "Error encountered searching for data notes.\n", ""},
      {"event search fails", 119, true, "", "SearchDatabase#2=0x0103", 255,
       version4 + "Unsupported event type (Statistic) ignored.\n"
                  "Error encountered searching for data notes.\n",
       skipped},
      {"a document does not open", 118, true, "", "OpenNote#2=0x0106", 255,
       version3 + "Error encountered searching for data notes.\n",
       "Error: unable to open Document note.\n"},
      {"note information unreadable", 118, true, "", "GetNoteInfo#3=0x0106", 255,
       version3 + "Error encountered searching for data notes.\n",
       "Error: unable to get info re: note 0x00000067\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each case, so that a row deleted by one case's sql cannot affect the
    // next.
    testdata::TempDir dir;
    // With build 0 nothing is made, so the directory stays empty and marlist stops at NAMES.NSF.
    if (c.build != 0) {
      MakeVersion3(dir, c.build);
      testdata::RunSql(dir.File("NAMES.NSF"), c.sql);
    }
    if (!c.withEvents) std::filesystem::remove(dir.File("EVENTS4.NSF"));
    e2e::Result result = RunMarlist(dir, c.failpoints);
    EXPECT_EQ(c.exitStatus, result.exitStatus);
    EXPECT_EQ(c.out, result.out);
    // The whole of standard error: the runtime's line about handles left open never comes.
    EXPECT_EQ(kBanner + c.err, result.err);
  }
}

TEST(MarlistTest, BundledExampleData) {
  // The example's builder lies beside this directory in the source tree.
  std::filesystem::path source = std::filesystem::path(__FILE__).parent_path().parent_path();
  testdata::TempDir dir;
  // Single quotes keep blanks in either path from splitting the shell's words. The data goes into
  // a subfolder that the builder has to create on its first run.
  std::string command = "'" + (source / "examples" / "make-data").string() + "' '" + dir.path() +
                        "/data'";
  ASSERT_EQ(0, std::system(command.c_str()));
  // Run twice: the second build replaces the first.
  ASSERT_EQ(0, std::system(command.c_str()));

  e2e::Options options;
  options.environment.push_back("NNOTES_DATA=" + dir.path() + "/data");
  e2e::Result result = e2e::Run(MARLIST_PATH, options);
  EXPECT_EQ(0, result.exitStatus);
  EXPECT_EQ(kBanner, result.err);
  // The forwarder rules have no arguments, yet the padding before the arguments is still printed,
  // so those lines end in blanks.
  EXPECT_EQ("Assuming Notes Version 4\n"
            "Thresholds being Monitored with Interval 5:\n"
            "Category *Mem*\n" + kThresholdHeadings +
                "              Free      < 100000000\n"
                "Category *Disk*\n" + kThresholdHeadings +
                "              C.Free      < 100000000\n"
                "Category *Server*\n" + kThresholdHeadings +
                "              Users      > 100\n"
                "Category *Mail*\n" + kThresholdHeadings +
                "              Dead      > 10\n" + kForwardHeadings +
                "Resource       Abnormal    echo       ALERT {StatName} is {Value}\n"
                "Resource       Normal   echo       BACK TO NORMAL {StatName} is {Value}\n"
                "Mail       Abnormal    echo       MAIL ALERT {StatName} is {Value}\n"
                "Mail       Normal   echo       MAIL BACK TO NORMAL {StatName} is {Value}\n"
                "Server       Abnormal    echo       SERVER ALERT {StatName} is {Value}\n"
                "Server       Abnormal    /usr/libexec/marlow/forward-alertmanager       \n"
                "Server       Normal   /usr/libexec/marlow/forward-alertmanager       \n",
            result.out);

  // Another forwarder is written in as it stands, a quote included; a command longer than a
  // rule holds is refused.
  ASSERT_EQ(0, std::system((command + " \"it's/forward\"").c_str()));
  result = e2e::Run(MARLIST_PATH, options);
  // Only the end of the report is compared, since the forwarder's two rules come last and the rest
  // was checked above. The options are reused because the rebuild wrote to the same folder.
  EXPECT_TRUE(result.out.ends_with("Server       Abnormal    it's/forward       \n"
                                   "Server       Normal   it's/forward       \n"))
      << result.out;
  // 80 characters is one over the limit of 79 that marlist applies to a rule's method, so the
  // builder must fail itself. Its message is discarded to keep the test's output readable.
  EXPECT_NE(0, std::system((command + " " + std::string(80, 'x') + " 2>/dev/null").c_str()));
}

}  // namespace
