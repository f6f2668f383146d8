// Tests of marlowctl check against the fake runtime: a broken configuration named document by
// document, a clean one, a configuration that cannot be read, usage errors.
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "config/model.h"
#include "config/parser.h"
#include "marlowctl/commands.h"
#include "tests/fake_nnotes.h"

namespace {

// Statistics that this machine supplies, each a number, by facility and name.
void Supply(std::initializer_list<std::pair<const char*, const char*>> names) {
  std::vector<fake::Statistic> statistics;
  for (const auto& [facility, name] : names) {
    // Only the facility and the name are filled in. MarkThreshold looks a threshold up by these
    // two and ignores the type and value it is handed, so nothing else matters to the check.
    fake::Statistic statistic;
    statistic.facility = facility;
    statistic.name = name;
    statistics.push_back(statistic);
  }
  fake::SetStatistics(statistics);
}

using Items = std::vector<fake::Item>;
using fake::Take;
using fake::With;

// The kind of an item counts as much as its content: a threshold of 10 made with T is a text and
// its document is passed over, while the same threshold made with N loads.
fake::Item T(const std::string& name, const std::string& text) { return {name, fake::Text(text)}; }
fake::Item N(const std::string& name, double number) { return {name, fake::Number(number)}; }

// The order of the items is part of the fixture, because the findings name items by position
// counted from 1: Enabled is item 2, the statistic 4, the operator 6 and the threshold 7. The
// unused fifth item keeps the later ones in place. Tests spoil one position with With, or cut the
// document short with Take.
Items Monitor(const std::string& statistic, const std::string& op, const fake::Item& threshold) {
  return {T("Form", "Statistic Monitor"), T("Enabled", "1"), T("Server", "*"),
          T("Statistic", statistic),      T("Unused", ""),   T("Operator", op),
          threshold};
}

// The threshold of 10 is a whole number in range, so it adds no finding about rounding or
// clamping; a test that uses this form is about something else.
Items Monitor(const std::string& statistic, const std::string& op = ">") {
  return Monitor(statistic, op, N("Threshold", 10));
}

// Ten items, with the type at 4, the severity at 5, the method at 6 and the arguments at 10.
// Take(..., 7) therefore leaves a document that has a method but ends before its arguments.
Items Event(const std::string& type, const std::string& severity, const std::string& method,
            const std::string& arguments = "{StatName} is {Value}") {
  return {T("Form", "Event"),   T("Enabled", "1"),       T("Server", "*"),
          T("Type", type),      T("Severity", severity), T("Method", method),
          T("SendTo", ""),      T("Database", ""),       T("Filter", ""),
          T("Arguments", arguments)};
}

// The interval is read from item 25. Form and Enabled are followed by 22 empty fillers, which
// makes 24 items, and the interval is then appended as the twenty-fifth. Changing the loop's bound
// would move it out of its place.
Items Server(const fake::Item& interval) {
  Items items = {T("Form", "Server"), T("Enabled", "1")};
  while (items.size() < 24) items.push_back(T("Field", ""));
  items.push_back(interval);
  return items;
}

fake::Note Note(NoteId id, Items items) { return {id, kNoteClassDocument, std::move(items)}; }

// A person of the directory: a finding only where nothing but configuration belongs.
fake::Note Person(NoteId id) {
  return Note(id, {T("Form", "Person"), T("FullName", "CN=Ann Example/O=Corp")});
}

struct Outcome {
  int exitStatus;
  std::string out, err;
};

// Runs the command in this process and collects its exit status and both streams. The strings are
// taken by value, so the pointers put into argv stay valid and writable until CheckCommand
// returns. As the command expects, argv[0] is the first argument after "check", not a program
// name.
Outcome Check(std::vector<std::string> arguments = {}) {
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  // The closing null is not counted in argc, which comes from arguments.size(); with no arguments
  // the command gets argc 0 and an argv holding just the null.
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int exitStatus = CheckCommand(static_cast<int>(arguments.size()), argv.data());
  std::string out = testing::internal::GetCapturedStdout();
  return {exitStatus, out, testing::internal::GetCapturedStderr()};
}

// The command works on global state: the loaded configuration, the forward list and the fake
// runtime's record of calls. Both are reset before each test, and the configuration again
// afterwards, so that no threshold or rule leaks into the next one.
class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    ResetConfiguration();
  }
  void TearDown() override { ResetConfiguration(); }
};

// Nearly every document has exactly one fault, so each expected line can be traced to one note.
// Notes 101 to 104 are sound and keep the closing checks quiet: 102 and 103 give the Mail type an
// abnormal and a normal rule, and 104 sets an interval.
TEST_F(CheckTest, NamesEveryFaultyDocumentWithOneReason) {
  // Ids are decimal here but hexadecimal in the output, padded to eight digits: note 201 appears
  // as 0x000000c9 and note 301 as 0x0000012d.
  std::vector<fake::Note> events = {
      Note(101, Monitor("Mail.Dead")),
      Note(102, Event("3", "1", "alert")),
      Note(103, Event("3", "5", "alert")),
      Note(104, Server(N("Interval", 5))),
      Person(200),
      Note(201, With(Monitor("Mail.Dead"), 1, T("Form", "Statistic monitor"))),
      Note(202, With(Monitor("Mail.Dead"), 1, T("Title", "Statistic Monitor"))),
      Note(203, With(Monitor("Mail.Dead"), 2, T("Enabled", "yes"))),
      Note(204, Monitor("Mail.Ded")),
      Note(205, Monitor("Sem.Free")),
      Note(206, Monitor("MailDead")),
      Note(207, Monitor("Mail.Waiting", ">=")),
      Note(208, Monitor("Mail.Delivered", "=")),
      Note(209, Monitor("Mail.Transferred", "")),
      Note(210, Monitor("Mail.TotalRouted", ">", T("Threshold", "10"))),
      Note(211, Monitor("Mail.TotalRouted", ">", {"Threshold", fake::Number(10).substr(0, 6)})),
      Note(212, Take(Monitor("Mail.TotalRouted"), 6)),
      Note(213, Monitor("Mail.Dead", "<")),
      Note(214, Monitor("Mail.TotalRouted", ">", N("Threshold", std::nan("")))),
      Note(301, Event("2", "1", "alert")),
      Note(302, Event("9", "1", "alert")),
      Note(303, Event("3", "7", "alert")),
      Note(304, Event("35", "1", "alert")),
      Note(305, Event("3", "1", "Relay")),
      Note(306, Event("3", "1", std::string(80, 'm'))),
      Note(307, Event("3", "1", "alert", std::string(200, 'a'))),
      Note(308, Take(Event("3", "1", "alert"), 7)),
      Note(309, Server(T("Interval", "5"))),
  };
  // Rules up to the thirtieth fit; the thirty-first does not.
  for (NoteId id = 401; id <= 427; ++id) events.push_back(Note(id, Event("7", "1", "alert")));
  // Three rules stand before the loop: 102, 103 and 304, whose type "35" is read as "3" and kept.
  // The loop adds 27, which makes 30, so this document is the first without a row and is reported
  // as 0x000001ac. A further valid rule above would move that finding to an earlier note.
  events.push_back(Note(428, Event("7", "1", "alert")));
  // The directory holds many other documents; only configuration documents can be findings.
  fake::AddDatabase({"NAMES.NSF", 166,
                     {Person(1), Note(2, {T("Title", "Connection")}),
                      Note(3, Server(N("Interval", 60))), Note(4, Monitor("Mem.Fre"))}});
  // The same fault counts differently by database. A Person here is a finding, because this
  // database holds nothing but configuration, while the one in NAMES.NSF passes in silence.
  fake::AddDatabase({"EVENTS4.NSF", 0, events});
  // The thresholds that stand have their statistics on this machine.
  Supply({{"Mail", "Dead"}, {"Mail", "Waiting"}});

  // Mail.Delivered and Mail.Transferred stand as well, but their operators are neither "<" nor
  // ">", so WarnUnsupplied skips them. Every document for Mail.TotalRouted is passed over and
  // leaves no threshold. That is why two supplied statistics are enough to keep machine warnings
  // out.
  Outcome outcome = Check();
  EXPECT_EQ(1, outcome.exitStatus);
  EXPECT_EQ(
      "NAMES.NSF note 0x00000004, Form \"Statistic Monitor\": statistic \"Mem.Fre\" is none that "
      "can carry a threshold; passed over\n"
      "EVENTS4.NSF note 0x000000c8, Form \"Person\": no form of the configuration; passed over\n"
      "EVENTS4.NSF note 0x000000c9, Form \"Statistic monitor\": no form of the configuration; "
      "passed over\n"
      "EVENTS4.NSF note 0x000000ca: its first item is \"Title\", not \"Form\"; passed over\n"
      "EVENTS4.NSF note 0x000000cb, Form \"Statistic Monitor\": item 2 \"yes\" begins with "
      "neither \"0\" nor \"1\"; passed over\n"
      "EVENTS4.NSF note 0x000000cc, Form \"Statistic Monitor\": statistic \"Mail.Ded\" is none "
      "that can carry a threshold; passed over\n"
      "EVENTS4.NSF note 0x000000cd, Form \"Statistic Monitor\": statistic \"Sem.Free\" is none "
      "that can carry a threshold; passed over\n"
      "EVENTS4.NSF note 0x000000ce, Form \"Statistic Monitor\": statistic \"MailDead\" has no "
      "\".\" between facility and name; passed over\n"
      "EVENTS4.NSF note 0x000000cf, Form \"Statistic Monitor\": operator \">=\" is read as "
      "\">\"\n"
      "EVENTS4.NSF note 0x000000d0, Form \"Statistic Monitor\": operator \"=\" is read as \"=\", "
      "which never raises or clears an alarm\n"
      "EVENTS4.NSF note 0x000000d1, Form \"Statistic Monitor\": operator is empty, which never "
      "raises or clears an alarm\n"
      "EVENTS4.NSF note 0x000000d2, Form \"Statistic Monitor\": item 7 is a text (\"10\"), not a "
      "number; passed over\n"
      "EVENTS4.NSF note 0x000000d3, Form \"Statistic Monitor\": item 7 is a number item of 4 "
      "bytes, too short to hold a number; passed over\n"
      "EVENTS4.NSF note 0x000000d4, Form \"Statistic Monitor\": it ends at item 6, before its "
      "threshold at item 7; passed over\n"
      "EVENTS4.NSF note 0x000000d5, Form \"Statistic Monitor\": Mail.Dead has a threshold from "
      "an earlier document, which this one replaces\n"
      "EVENTS4.NSF note 0x000000d6, Form \"Statistic Monitor\": item 7 holds no number (NaN); "
      "passed over\n"
      "EVENTS4.NSF note 0x0000012d, Form \"Event\": event type 2 (Security) is not forwarded; "
      "passed over\n"
      "EVENTS4.NSF note 0x0000012e, Form \"Event\": event type \"9\" is none of 1 to 8; passed "
      "over\n"
      "EVENTS4.NSF note 0x0000012f, Form \"Event\": severity \"7\" is none of 1 to 6; passed "
      "over\n"
      "EVENTS4.NSF note 0x00000130, Form \"Event\": event type \"35\" is read as \"3\"\n"
      "EVENTS4.NSF note 0x00000131, Form \"Event\": method \"Relay\" is built in: the server "
      "carries it out itself; passed over\n"
      "EVENTS4.NSF note 0x00000132, Form \"Event\": its method is longer than 79 characters; "
      "passed over\n"
      "EVENTS4.NSF note 0x00000133, Form \"Event\": its arguments are longer than 199 "
      "characters; passed over\n"
      "EVENTS4.NSF note 0x00000134, Form \"Event\": it ends at item 7, before its arguments at "
      "item 10; passed over\n"
      "EVENTS4.NSF note 0x00000135, Form \"Server\": item 25 is a text (\"5\"), not a number; "
      "passed over\n"
      "EVENTS4.NSF note 0x000001ac, Form \"Event\": the forward list already holds 30 rules; "
      "passed over\n"
      "26 findings\n",
      outcome.out);
  // The sink hears what the programs would write about these documents themselves.
  EXPECT_EQ("", outcome.err);
  // The 166 given with NAMES.NSF makes the loader assume version 4, under which it goes on to
  // EVENTS4.NSF. Nothing else may reach the log while the findings go to standard output.
  EXPECT_EQ("Assuming Notes Version 4", fake::Log());
  // The command must take its callback out again after the load, and free the list and null its
  // pointer, or a later load in the same process would still print findings or find a stale list.
  EXPECT_EQ(nullptr, ConfigurationReasons);
  EXPECT_EQ(nullptr, ForwardList);
  EXPECT_EQ(0, fake::OpenHandles());
}

// These findings concern the configuration as a whole, so they carry note id 0 and PrintFinding
// leaves the " note ..." part out of the line.
TEST_F(CheckTest, AnIntervalThatNeverPasses) {
  struct {
    const char* what;
    std::vector<fake::Note> names;
    std::string finding;
  } cases[] = {
      {"no Server document", {Person(1)},
       "NAMES.NSF, Form \"Server\": the interval is 0, so the task never passes; item 25 of a "
       "Server document sets it\n"},
      {"a negative interval", {Note(1, Server(N("Interval", -5)))},
       "NAMES.NSF, Form \"Server\": the interval is -5, so the task never passes; item 25 of a "
       "Server document sets it\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp runs once for the whole test, not for each case, so the loop resets for itself.
    // Otherwise the first case's database and configuration would still be there in the second.
    fake::Reset();
    ResetConfiguration();
    fake::AddDatabase({"NAMES.NSF", 118, c.names});
    Outcome outcome = Check();
    EXPECT_EQ(1, outcome.exitStatus);
    // The total is checked in the singular as well: one finding gives "1 finding", without the
    // "s".
    EXPECT_EQ(c.finding + "1 finding\n", outcome.out);
  }
}

// Inputs close to a fault that must stay silent: a statistic name with a space in it, a disabled
// document, a command with its own arguments, and both an abnormal and a normal rule for each type
// that has a rule.
TEST_F(CheckTest, ACleanConfigurationGivesNothing) {
  fake::AddDatabase({"NAMES.NSF", 166, {Person(1), Note(2, Server(N("Interval", 60)))}});
  fake::AddDatabase({"EVENTS4.NSF", 0,
                     {Note(101, Monitor("Comm.NumOld SessionsClosed", "<")),
                      Note(102, With(Monitor("Mail.Dead"), 2, T("Enabled", "0"))),
                      Note(103, Event("3", "1", "alert")), Note(104, Event("1", "3", "alert")),
                      Note(105, Event("1", "5", "/bin/sh -c true")),
                      Note(106, Event("3", "5", "alert")), Note(107, Server(N("Interval", 5)))}});
  // Mail.Other has no threshold here. A supplied statistic that nothing watches is no finding; the
  // check looks only for active thresholds that lack a statistic.
  Supply({{"Comm", "NumOld SessionsClosed"}, {"Mail", "Dead"}, {"Mail", "Other"}});
  Outcome outcome = Check();
  EXPECT_EQ(0, outcome.exitStatus);
  EXPECT_EQ("0 findings\n", outcome.out);
  EXPECT_EQ("", outcome.err);
  // Pins the bracket around the work: no runtime call comes before InitRuntime, and none follows
  // TermRuntime.
  EXPECT_EQ("InitRuntime", fake::Calls().front());
  EXPECT_EQ("TermRuntime", fake::Calls().back());
}

// What loads cleanly and still surprises an operator: a threshold read otherwise than written,
// rules that leave a crossing or a return without a command, and a Form of the directory that
// differs from ours only in letter case.
TEST_F(CheckTest, WhatTheRulesAndNumbersLeaveUndone) {
  fake::AddDatabase({"NAMES.NSF", 166, {Note(1, Server(N("Interval", 60)))}});
  // The thresholds cover conversion to a 32-bit integer: 10.9 and -0.5 lose their fraction and
  // become 10 and 0, while 1e10 and -1e300 stop at the largest and smallest value. Both -0.0 and 3
  // convert without a change of value, so neither is reported.
  fake::AddDatabase(
      {"EVENTS4.NSF", 0,
       {Note(101, Monitor("Mail.Dead", ">", N("Threshold", 10.9))),
        Note(102, Monitor("Mail.Waiting", ">", N("Threshold", 1e10))),
        Note(103, Monitor("Mem.Free", "<", N("Threshold", -0.5))),
        Note(104, Monitor("Mail.Delivered", "<", N("Threshold", -1e300))),
        Note(105, Monitor("Mail.Transferred", ">", N("Threshold", -0.0))),
        Note(106, Monitor("Replica.Failed", ">", N("Threshold", 3))),
        Note(107, Monitor("Disk.C.Free", "=")),   // never compared: said once, for its operator
        Note(201, Event("3", "1", "alert")), Note(202, Event("3", "5", "alert")),
        Note(203, Event("3", "6", "alert")), Note(204, Event("4", "2", "alert")),
        Note(205, Event("5", "1", "alert")), Note(206, Event("3", "5", "other"))}});
  // Disk.C.Free is left out on purpose. Its "=" is never compared, so the missing statistic must
  // not bring a second line for the same document.
  Supply({{"Mail", "Dead"}, {"Mail", "Waiting"}, {"Mem", "Free"},
                       {"Mail", "Delivered"}, {"Mail", "Transferred"}, {"Replica", "Failed"}});

  Outcome outcome = Check();
  EXPECT_EQ(1, outcome.exitStatus);
  // Findings of the load come first, in document order, and those about the rules after them. Note
  // 0x00000067 therefore appears twice: once for its number, once for its alarm that never clears.
  // Mail's second severity 5 rule, 206, is reported with 202 named as the first; 203, with
  // severity 6, does not count as a normal rule.
  EXPECT_EQ(
      "EVENTS4.NSF note 0x00000065, Form \"Statistic Monitor\": threshold 10.9 is read as 10\n"
      "EVENTS4.NSF note 0x00000066, Form \"Statistic Monitor\": threshold 1e+10 is read as "
      "2147483647\n"
      "EVENTS4.NSF note 0x00000067, Form \"Statistic Monitor\": threshold -0.5 is read as 0\n"
      "EVENTS4.NSF note 0x00000068, Form \"Statistic Monitor\": threshold -1e+300 is read as "
      "-2147483648\n"
      "EVENTS4.NSF note 0x0000006b, Form \"Statistic Monitor\": operator \"=\" is read as \"=\", "
      "which never raises or clears an alarm\n"
      "EVENTS4.NSF note 0x00000067, Form \"Statistic Monitor\": no normal rule of event type "
      "Resource, so once Mem.Free is raised its alarm never clears\n"
      "EVENTS4.NSF note 0x0000006a, Form \"Statistic Monitor\": no normal rule of event type "
      "Replication, so once Replica.Failed is raised its alarm never clears\n"
      "EVENTS4.NSF note 0x000000ce, Form \"Event\": a second normal rule of event type Mail, "
      "which never runs: a return runs only the first (note 0x000000ca)\n"
      "8 findings\n",
      outcome.out);

  // Without any abnormal rule of its type a crossing runs nothing, whatever the normal rules.
  fake::Reset();
  ResetConfiguration();
  fake::AddDatabase({"NAMES.NSF", 166, {Note(1, Server(N("Interval", 60)))}});
  // Mail has only its normal rule, and the abnormal rule of type 4 does not stand in for it. A
  // rule whose type no threshold uses is no finding either.
  fake::AddDatabase({"EVENTS4.NSF", 0,
                     {Note(101, Monitor("Mail.Dead")), Note(102, Event("3", "5", "alert")),
                      Note(103, Event("4", "1", "alert"))}});
  Supply({{"Mail", "Dead"}});
  outcome = Check();
  EXPECT_EQ(
      "EVENTS4.NSF note 0x00000065, Form \"Statistic Monitor\": no abnormal rule of event type "
      "Mail, so a crossing of Mail.Dead runs no command\n"
      "1 finding\n",
      outcome.out);
}

// In the directory an unknown form is normal and stays silent; only one that matches a
// configuration form apart from letter case is suspicious. "Servers" has an extra letter, so it is
// taken for some other document and not reported.
TEST_F(CheckTest, AFormInOtherLetterCase) {
  // Version 3 keeps the whole configuration in the directory, among its many other documents.
  fake::AddDatabase({"NAMES.NSF", 100,
                     {Person(1), Note(2, With(Monitor("Mail.Dead"), 1, T("Form", "statistic monitor"))),
                      Note(3, With(Event("3", "1", "alert"), 1, T("Form", "EVENT"))),
                      Note(4, With(Server(N("Interval", 5)), 1, T("Form", "Servers"))),
                      Note(5, Server(N("Interval", 5)))}});
  Outcome outcome = Check();
  EXPECT_EQ(1, outcome.exitStatus);
  EXPECT_EQ(
      "NAMES.NSF note 0x00000002, Form \"statistic monitor\": differs from the form \"Statistic "
      "Monitor\" only in letter case; passed over\n"
      "NAMES.NSF note 0x00000003, Form \"EVENT\": differs from the form \"Event\" only in letter "
      "case; passed over\n"
      "2 findings\n",
      outcome.out);
}

// This machine: a statistic nothing supplies, a command that cannot be found; each marked as a
// warning about the machine, and counted apart from the findings.
TEST_F(CheckTest, WarningsAboutThisMachine) {
  fake::AddDatabase({"NAMES.NSF", 166, {Note(1, Server(N("Interval", 60)))}});
  fake::AddDatabase({"EVENTS4.NSF", 0,
                     {Note(101, Monitor("Disk.D.Free", "<")), Note(102, Monitor("Disk.C.Free", "<")),
                      Note(103, Monitor("Mail.Dead")), Note(201, Event("5", "1", "loger -t x")),
                      Note(202, Event("5", "5", "/usr/local/bin/alert {StatName}")),
                      Note(203, Event("3", "1", "alert")), Note(204, Event("3", "5", "alert"))}});
  // Disk.D.Size shows that the facility itself can be read, yet it does not mark Disk.D.Free: a
  // threshold counts as supplied only when its own statistic turns up in the traversal.
  Supply({{"Disk", "C.Free"}, {"Disk", "D.Size"}, {"Mail", "Dead"}});
  // The first word of the method is what gets looked up, so "loger -t x" is tested as "loger", and
  // a full path is tested as it stands.
  fake::SetMissingCommands({"loger", "/usr/local/bin/alert"});
  Outcome outcome = Check();
  // Warnings alone give exit status 1, although the count of findings is 0. PrintWarning offsets
  // the increment in PrintFinding, so the three lines are counted as warnings only.
  EXPECT_EQ(1, outcome.exitStatus);
  EXPECT_EQ(
      "EVENTS4.NSF note 0x00000065, Form \"Statistic Monitor\": warning about this machine: "
      "nothing supplies Disk.D.Free now, neither the host's figures nor the statistics store, so "
      "it is never compared\n"
      "EVENTS4.NSF note 0x000000c9, Form \"Event\": warning about this machine: the command "
      "\"loger\" is neither an executable path nor found on PATH, so the rule cannot run\n"
      "EVENTS4.NSF note 0x000000ca, Form \"Event\": warning about this machine: the command "
      "\"/usr/local/bin/alert\" is neither an executable path nor found on PATH, so the rule "
      "cannot run\n"
      "0 findings, 3 warnings about this machine\n",
      outcome.out);
  EXPECT_NE(std::string::npos, fake::CallsText().find("TraverseStatistics Disk\n"));
  EXPECT_NE(std::string::npos, fake::CallsText().find("FindCommand alert\n"));

  // A facility that cannot be read now is said once; its thresholds are not judged.
  fake::Reset();
  ResetConfiguration();
  fake::AddDatabase({"NAMES.NSF", 166, {Note(1, Server(N("Interval", 60)))}});
  fake::AddDatabase({"EVENTS4.NSF", 0,
                     {Note(101, Monitor("Mail.Dead")), Note(102, Monitor("Mail.Waiting")),
                      Note(201, Event("3", "1", "alert")), Note(202, Event("3", "5", "alert"))}});
  // No statistics are supplied in this part either, so both Mail thresholds would draw a warning
  // if they were judged. The failed traversal makes the check skip the facility's thresholds, and
  // one line remains.
  fake::Fail("TraverseStatistics", 0x010A);
  outcome = Check();
  EXPECT_EQ(1, outcome.exitStatus);
  // A warning about a facility belongs to no document. Its origin has an empty database name, so
  // the line starts directly with the marker for this machine.
  EXPECT_EQ(
      "warning about this machine: the statistics of Mail cannot be read now: status text "
      "0x010A\n"
      "0 findings, 1 warning about this machine\n",
      outcome.out);

  // A command the runtime cannot look for is not taken for found.
  fake::Reset();
  ResetConfiguration();
  fake::AddDatabase({"NAMES.NSF", 166, {Note(1, Server(N("Interval", 60)))}});
  fake::AddDatabase({"EVENTS4.NSF", 0,
                     {Note(101, Monitor("Mail.Dead")), Note(201, Event("3", "1", "alert")),
                      Note(202, Event("3", "5", "alert"))}});
  Supply({{"Mail", "Dead"}});
  // The 2 lets the look-up for the first rule succeed and fails the one for the second, so only
  // note 202 (0x000000ca) is named. This also shows that one failed look-up does not stand for the
  // other rules.
  fake::Fail("FindCommand", 0x0108, 2);
  outcome = Check();
  EXPECT_EQ(1, outcome.exitStatus);
  EXPECT_EQ(
      "EVENTS4.NSF note 0x000000ca, Form \"Event\": warning about this machine: the command "
      "\"alert\" cannot be looked for now: status text 0x0108\n"
      "0 findings, 1 warning about this machine\n",
      outcome.out);
}

TEST_F(CheckTest, AConfigurationThatCannotBeRead) {
  // Version 4 without its event database: what the directory gave is named all the same.
  fake::AddDatabase({"NAMES.NSF", 166, {Note(1, Monitor("Mail.Ded"))}});
  // The checks that follow a load are skipped when it fails, so the output holds just what the
  // load itself reported. No total is printed, because a count from half a configuration would
  // mislead.
  Outcome outcome = Check();
  EXPECT_EQ(1, outcome.exitStatus);
  EXPECT_EQ(
      "NAMES.NSF note 0x00000001, Form \"Statistic Monitor\": statistic \"Mail.Ded\" is none "
      "that can carry a threshold; passed over\n",
      outcome.out);
  EXPECT_EQ("marlowctl check: the configuration cannot be read\n", outcome.err);
  EXPECT_NE(std::string::npos, fake::Log().find("Error: unable to open 'EVENTS4.NSF'"));
  // The runtime is ended on this path too, before the error is reported.
  EXPECT_EQ("TermRuntime", fake::Calls().back());
  EXPECT_EQ(0, fake::OpenHandles());

  fake::Reset();
  fake::Fail("InitRuntime", 0x0103);
  outcome = Check();
  EXPECT_EQ(1, outcome.exitStatus);
  EXPECT_EQ("marlowctl check: error text 0x0103\n", outcome.err);
  // A runtime that did not start is not ended: after the error text has been fetched there is no
  // TermRuntime and no attempt to load.
  EXPECT_EQ(std::vector<std::string>({"InitRuntime", "LoadErrorText 0x0103"}), fake::Calls());
}

TEST_F(CheckTest, Arguments) {
  Outcome outcome = Check({"--help"});
  EXPECT_EQ(0, outcome.exitStatus);
  EXPECT_EQ("usage: marlowctl check [FILE]\n", outcome.out);
  // The leading dash is what makes these usage errors. A single argument without one is taken as
  // the name of a configuration text and handed to CheckTextCommand.
  for (const char* argument : {"--json", "-v"}) {
    SCOPED_TRACE(argument);
    outcome = Check({argument});
    EXPECT_EQ(64, outcome.exitStatus);
    EXPECT_EQ("", outcome.out);
    EXPECT_EQ("marlowctl check: unexpected argument '" + std::string(argument) +
                  "'\nusage: marlowctl check [FILE]\n",
              outcome.err);
  }
  // Help is recognised only as the sole argument; with a second one, "--help" itself becomes the
  // unexpected argument.
  EXPECT_EQ(64, Check({"--help", "x"}).exitStatus);
  // Arguments are settled before InitRuntime, so neither help nor a usage error touches the
  // runtime.
  EXPECT_TRUE(fake::Calls().empty());
}

}  // namespace
