// Tests of the loader against the fake runtime: call order, versions, failure paths, handles closed.
#include "config/loader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "config/model.h"
#include "tests/fake_nnotes.h"
#include "tests/model_fixture.h"

namespace {

// The parser goes by each value's type word, so the choice of helper matters: a text at a number
// position passes the whole document over, and so does a number at a text position.
fake::Item T(const std::string& name, const std::string& text) { return {name, fake::Text(text)}; }
fake::Item N(const std::string& name, double number) { return {name, fake::Number(number)}; }

// The parser checks the name of the first item only and finds the others by position, so their
// order here is what counts. Version 3 has the statistic at 4, the operator at 5 and the threshold
// at 6.
fake::Note MonitorNote(NoteId id, int version, const std::string& statistic, double threshold) {
  fake::Note note{id, kNoteClassDocument,
                  {T("Form", "Statistic Monitor"), T("Enabled", "1"), T("Server", "*"),
                   T("Statistic", statistic)}};
  // One filler item moves the operator to 6 and the threshold to 7, where a version 4 load reads
  // them.
  if (version == 4) note.items.push_back(T("Unused", ""));
  note.items.push_back(T("Operator", ">"));
  note.items.push_back(N("Threshold", threshold));
  return note;
}

// Laid out for version 4: type "3" at position 4 becomes 'M', severity "1" at 5 becomes 'B', the
// command stands at 6, and the three empty items put the arguments at 10. A version 3 load would
// take the arguments from position 7, which is empty here.
fake::Note EventNote(NoteId id, const std::string& command) {
  return {id,
          kNoteClassDocument,
          {T("Form", "Event"), T("Enabled", "1"), T("Server", "*"), T("Type", "3"),
           T("Severity", "1"), T("Method", command), T("A", ""), T("B", ""), T("C", ""),
           T("Arguments", "CN=Hub/O=Corp")}};
}

// The parser takes the interval from position 25, so the two real items are padded to 24 before it
// is appended.
fake::Note ServerNote(NoteId id, double interval) {
  fake::Note note{id, kNoteClassDocument, {T("Form", "Server"), T("Enabled", "1")}};
  while (note.items.size() < 24) note.items.push_back(T("Field", ""));
  note.items.push_back(N("Interval", interval));
  return note;
}

// Its form is none of the configuration's, so the parser stops at the first item and the model
// stays as it was.
fake::Note OtherNote(NoteId id) {
  return {id, kNoteClassDocument, {T("Form", "Person"), T("FullName", "Ann Example")}};
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class LoaderTest : public ModelTest {};

TEST_F(LoaderTest, Version3ReadsTheDirectoryOnly) {
  // The threshold entries are packed: their fields are compared as values (unary +).
  fake::AddDatabase({"NAMES.NSF", 118, {MonitorNote(101, 3, "Mail.Dead", 10), OtherNote(102)}});
  // This monitor is bait: if a version 3 load opened the event database, Mail.Waiting would become
  // active and the check of row 5 below would fail.
  fake::AddDatabase({"EVENTS4.NSF", 200, {MonitorNote(201, 3, "Mail.Waiting", 1)}});

  EXPECT_EQ(0, LoadConfiguration());
  // The whole call sequence is compared, so an extra, lost or reordered call fails. A document is
  // opened and scanned before its form is known, hence the full set of calls for note 102 too.
  EXPECT_EQ(
      "OpenDatabase NAMES.NSF\n"
      "GetDatabaseBuild\n"
      "LogMessage 13064 Assuming Notes Version 3\n"
      "SearchDatabase Servers\n"
      "GetNoteInfo 101\nOpenNote 101\nScanNoteItems\nCloseNote\n"
      "GetNoteInfo 102\nOpenNote 102\nScanNoteItems\nCloseNote\n"
      "CloseDatabase\n",
      fake::CallsText());
  EXPECT_EQ(3, PlatformVersion);
  EXPECT_EQ(0, MonitorInterval);
  EXPECT_EQ(1, +MailTable[0].active);
  EXPECT_EQ(10, +MailTable[0].threshold);
  EXPECT_EQ(0, +MailTable[5].active);
  EXPECT_EQ(0, fake::OpenHandles());
}

TEST_F(LoaderTest, Version4ReadsBothDatabases) {
  // The 300 must differ from 900, or the interval check below could not tell whether the
  // directory's value was replaced.
  fake::AddDatabase({"NAMES.NSF", 119, {ServerNote(100, 300), MonitorNote(101, 4, "Mail.Dead", 10)}});
  fake::AddDatabase({"EVENTS4.NSF", 0, {EventNote(201, "alert.sh")}});

  EXPECT_EQ(0, LoadConfiguration());
  EXPECT_EQ(
      "OpenDatabase NAMES.NSF\n"
      "GetDatabaseBuild\n"
      "LogMessage 13064 Assuming Notes Version 4\n"
      "SearchDatabase Servers\n"
      "GetNoteInfo 100\nOpenNote 100\nScanNoteItems\nCloseNote\n"
      "GetNoteInfo 101\nOpenNote 101\nScanNoteItems\nCloseNote\n"
      "CloseDatabase\n"
      "OpenDatabase EVENTS4.NSF\n"
      "SearchDatabase -\n"
      "GetNoteInfo 201\nOpenNote 201\nScanNoteItems\nCloseNote\n"
      "CloseDatabase\n",
      fake::CallsText());
  EXPECT_EQ(4, PlatformVersion);
  // The directory's Server document does not count on version 4.
  EXPECT_EQ(900, MonitorInterval);
  EXPECT_EQ(1, +MailTable[0].active);
  // Stops the test when no rule was stored, since the next lines read row 0.
  ASSERT_EQ(1, ForwardCount);
  EXPECT_STREQ("alert.sh", ForwardList[0].command);
  // "CN=" is dropped at the start; after "Hub/" the text is skipped past the next "=", which
  // removes "O=" and leaves "Corp".
  EXPECT_STREQ("Hub/Corp", ForwardList[0].arguments);
  EXPECT_EQ(0, fake::OpenHandles());
}

// Builds up to 118 load as version 3, from 119 as version 4. The row that expects 5 also fixes the
// order: 900 has to be set before the event database is read, or it would overwrite that
// document's value. Build 65535 needs an unsigned comparison.
TEST_F(LoaderTest, IntervalByVersionAndDatabase) {
  struct {
    const char* what;
    std::uint16_t build;
    std::vector<fake::Note> names, events;
    std::int32_t interval;
  } cases[] = {
      {"version 3 without a Server document", 118, {OtherNote(1)}, {}, 0},
      {"version 3 Server document", 118, {ServerNote(1, 300)}, {}, 300},
      {"version 4 without a Server document", 119, {}, {}, 900},
      {"version 4 Server document of the event database", 119, {ServerNote(1, 900)},
       {ServerNote(2, 5)}, 5},
      {"highest build", 65535, {}, {ServerNote(2, 30)}, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake::Reset();
    // The model is global and would carry an interval or rule from one row into the next.
    ResetConfiguration();
    fake::AddDatabase({"NAMES.NSF", c.build, c.names});
    fake::AddDatabase({"EVENTS4.NSF", 0, c.events});
    EXPECT_EQ(0, LoadConfiguration());
    EXPECT_EQ(c.interval, MonitorInterval);
    EXPECT_EQ(0, fake::OpenHandles());
  }
}

TEST_F(LoaderTest, FailurePaths) {
  const std::string version3 = "Assuming Notes Version 3";
  const std::string version4 = "Assuming Notes Version 4";
  struct {
    const char* what;
    std::uint16_t build;      // of NAMES.NSF
    bool withNames, withEvents;
    // Runs once the databases are in place, just before the load. A third argument to Fail picks
    // the call that fails: 1 is the directory search, 2 the event search.
    std::function<void()> failures;
    std::int32_t result;
    std::string log;
    std::string err;
    int handlesLeft;
  } cases[] = {
      {"no directory database", 119, false, true, [] {}, -1, "Error: unable to open NAMES.NSF.",
       "", 0},
      {"build number unreadable", 200, true, true, [] { fake::Fail("GetDatabaseBuild", 0x8105); },
       0, "Error getting notes build, rc=33029." + version3,
       // Read in the older layout, the document's operator stands where a number belongs.
       "Error: Statistic Monitor note 0x00000065 in NAMES.NSF skipped: item 6 is a text "
       "(\">\"), not a number.\n",
       0},
      {"directory search fails", 118, true, true,
       [] { fake::Fail("SearchDatabase", 0x0103, 1); }, -1,
       version3 + "Error encountered searching for data notes.\n", "", 0},
      {"no event database", 119, true, false, [] {}, -1,
       version4 +
           "Error: unable to open 'EVENTS4.NSF'\n."
           "Error: create this file by executing \\'load event\\' on the Notes server console.\n",
       "", 0},
      {"event search fails", 119, true, true, [] { fake::Fail("SearchDatabase", 0x0103, 2); }, -1,
       version4 + "Error encountered searching for data notes.\n", "", 0},
      {"note information unreadable", 118, true, true,
       [] { fake::Fail("GetNoteInfo", 0x0106); }, -1,
       version3 + "Error encountered searching for data notes.\n",
       "Error: unable to get info re: note 0x00000065\n", 0},
      {"document does not open", 118, true, true, [] { fake::Fail("OpenNote", 0x0106); }, -1,
       version3 + "Error encountered searching for data notes.\n",
       "Error: unable to open Document note.\n", 0},
      {"item scan fails", 118, true, true, [] { fake::Fail("ScanNoteItems", 0x0107); }, 0,
       version3, "", 0},
      // The runtime keeps a document whose close failed; nothing else is left open.
      {"document does not close", 118, true, true, [] { fake::Fail("CloseNote", 0x0107); }, -1,
       version3 + "Error encountered searching for data notes.\n",
       "Error: unable to close note.\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake::Reset();
    ResetConfiguration();
    // The monitor's layout follows the real build, not the version the load assumes. With build
    // 200 unreadable, a seven-item version 4 document is therefore read by version 3 positions.
    if (c.withNames)
      fake::AddDatabase({"NAMES.NSF", c.build, {MonitorNote(101, c.build > 118 ? 4 : 3,
                                                            "Mail.Dead", 10)}});
    if (c.withEvents) fake::AddDatabase({"EVENTS4.NSF", 0, {EventNote(201, "cmd")}});
    c.failures();

    testing::internal::CaptureStderr();
    std::int32_t result = LoadConfiguration();
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(c.result, result);
    EXPECT_EQ(c.log, fake::Log());
    EXPECT_EQ(c.err, err);
    EXPECT_EQ(c.handlesLeft, fake::OpenHandles());
  }
}

// With no event database the load fails after the directory was read, and nothing is rolled back.
// "Disk.C.Free" splits at its first ".", giving facility Disk (row 4) and statistic "C.Free" (row
// 0).
TEST_F(LoaderTest, WhatWasReadBeforeAFailureStays) {
  fake::AddDatabase({"NAMES.NSF", 119, {MonitorNote(101, 4, "Disk.C.Free", 100)}});
  EXPECT_EQ(-1, LoadConfiguration());
  EXPECT_EQ(1, +DiskTable[0].active);
  EXPECT_EQ(1, FacilityTable[4].monitored);
}

TEST_F(LoaderTest, DocumentScanFailureGoesOnWithTheNext) {
  fake::AddDatabase({"NAMES.NSF", 118,
                     {MonitorNote(101, 3, "Mail.Dead", 10), MonitorNote(102, 3, "Mail.Waiting", 5)}});
  // Fails the first scan only, so Mail.Dead (row 0) is never stored while Mail.Waiting (row 5) is,
  // and the load still answers 0.
  fake::Fail("ScanNoteItems", 0x0107, 1);
  EXPECT_EQ(0, LoadConfiguration());
  EXPECT_EQ(0, +MailTable[0].active);
  EXPECT_EQ(1, +MailTable[5].active);
  EXPECT_EQ(0, fake::OpenHandles());
}

// Classes with two bits set show which name wins: 0x0006 is Help-About rather than Form, and
// 0x0801 is Document rather than Replication Formula, so the lower bit decides.
TEST_F(LoaderTest, LookupNoteClass) {
  struct {
    std::uint16_t noteClass;
    const char* name;
  } cases[] = {
      {0x0001, "Document"},          {0x0002, "Help-About"},   {0x0006, "Help-About"},
      {0x0004, "Form"},              {0x0008, "View"},         {0x0010, "Icon"},
      {0x0020, "Design Collection"}, {0x0040, "ACL"},          {0x0080, "Help index"},
      {0x0100, "Help-Using"},        {0x0200, "Macro"},        {0x0400, "Shared Field"},
      {0x0800, "Replication Formula"}, {0x0801, "Document"},   {0x1000, "Unrecognized Class"},
      {0x0000, "Unrecognized Class"}, {0xF000, "Unrecognized Class"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.noteClass);
    fake::Reset();
    fake::AddDatabase({"NAMES.NSF", 0, {{7, c.noteClass, {}}}});
    DbHandle database = 0;
    ASSERT_EQ(0, OpenDatabase("NAMES.NSF", &database));
    char buffer[68];
    // Filled with a visible character so that the zeros checked below can only come from the call.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(0, LookupNoteClass(database, 7, buffer, sizeof buffer));
    EXPECT_STREQ(c.name, buffer);
    for (std::size_t i = std::strlen(c.name); i < sizeof buffer; ++i) EXPECT_EQ('\0', buffer[i]);
    CloseDatabase(database);
  }
}

TEST_F(LoaderTest, LookupNoteClassKeepsToItsBuffer) {
  fake::AddDatabase({"NAMES.NSF", 0, {{7, 0x0800, {}}}});
  DbHandle database = 0;
  ASSERT_EQ(0, OpenDatabase("NAMES.NSF", &database));
  char buffer[8];
  std::memset(buffer, 'x', sizeof buffer);
  // Given 6 of the 8 bytes, the call keeps five letters and a terminator; the last two bytes must
  // still be 'x'.
  EXPECT_EQ(0, LookupNoteClass(database, 7, buffer, 6));
  // The explicit length 8 is needed because the expected bytes hold a zero in the middle, where a
  // plain C string would end.
  EXPECT_EQ(std::string("Repli\0xx", 8), std::string(buffer, 8));

  testing::internal::CaptureStderr();
  // No such note was added; the error status comes back to the caller and the id is printed as
  // eight lowercase hex digits.
  EXPECT_EQ(0x0106, LookupNoteClass(database, 0xABCDEF12, buffer, 6));
  EXPECT_EQ("Error: unable to get info re: note 0xabcdef12\n",
            testing::internal::GetCapturedStderr());
  CloseDatabase(database);
}

}  // namespace
