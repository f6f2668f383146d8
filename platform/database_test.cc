// Tests of the runtime's databases and documents against SQLite files in a temporary data directory.
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/internal.h"
#include "platform/runtime_fixture.h"
#include "tests/testdata.h"

namespace {

using testdata::CreateDatabase;
using testdata::RunSql;

// InitRuntime is called the way main is: writable characters, a null after the last argument, and
// a count of 1 that leaves the null out.
char kProgram[] = "nnotes_test";
char* kArgv[] = {kProgram, nullptr};

// A started runtime on a fresh data directory; every test must leave nothing open.
class DatabaseTest : public RuntimeFixture {
 protected:
  // A failed ASSERT here keeps the test body from running, so no test works on a runtime that did
  // not start.
  void SetUp() override {
    RuntimeFixture::SetUp();
    ASSERT_EQ(InitRuntime(1, kArgv), 0);
  }
  // The counts start at -1, so a call that left them unset would fail too. They are taken before
  // the base class tears down, so they show what the test itself left open.
  void TearDown() override {
    int databases = -1, documents = -1;
    nnotes::CountOpenHandles(&databases, &documents);
    EXPECT_EQ(databases, 0);
    EXPECT_EQ(documents, 0);
    RuntimeFixture::TearDown();
  }
  // Starts the runtime again with failpoints armed.
  void RestartWithFailpoints(const char* list) {
    // The variable is set between the stop and the start, so that the new start finds the list in
    // place; the 1 lets it replace a value already there.
    TermRuntime();
    setenv("NNOTES_FAIL", list, 1);
    ASSERT_EQ(InitRuntime(1, kArgv), 0);
  }
};

// What ScanNoteItems handed over: name and value bytes of each item.
struct ScannedItem {
  std::string name;
  // Type word and data as EncodeItemValue lays them out. The comparison goes by length and bytes,
  // so zero bytes inside a value count.
  std::string value;
  bool operator==(const ScannedItem&) const = default;
};

Status CollectItem(std::uint16_t, std::uint16_t, const char* name, std::uint16_t nameLength,
                   const void* value, std::uint32_t valueLength, void* param) {
  // Both parts are copied because the runtime reuses its value buffer for the next item. The
  // lengths are needed: a type word such as 01 00 holds a zero byte that would end a C string.
  static_cast<std::vector<ScannedItem>*>(param)->push_back(
      {std::string(name, nameLength), std::string(static_cast<const char*>(value), valueLength)});
  return 0;
}

// Opens, scans and closes one note. If the open fails there is no handle to close and the list is
// empty; if the scan fails the note is still closed, and the items handed over before the failure
// are returned.
std::vector<ScannedItem> ScanNote(DbHandle db, NoteId id, Status* status) {
  std::vector<ScannedItem> items;
  NoteHandle note = 0;
  *status = OpenNote(db, id, 0, &note);
  if (*status != 0) return items;
  *status = ScanNoteItems(note, CollectItem, &items);
  EXPECT_EQ(CloseNote(note), 0);
  return items;
}

// A routine as the configuration loader writes it: per match, the note's class and items.
struct Loaded {
  // The routine needs the handle for GetNoteInfo and OpenNote, since the match record carries only
  // a note id and a class.
  DbHandle db;
  std::vector<std::vector<ScannedItem>> notes;
  std::vector<std::uint16_t> classes;
  Status failure = 0;
  void (*onFirstVisit)(Loaded*) = nullptr;
  std::string path;
};

Status LoadNote(void* param, const void* match, const void*) {
  auto* loaded = static_cast<Loaded*>(param);
  // The list of notes is empty only until the first visit adds to it, so the hook runs once,
  // before anything of the first note is read.
  if (loaded->notes.empty() && loaded->onFirstVisit != nullptr) loaded->onFirstVisit(loaded);
  NoteId id;
  // The record is a plain byte array, so the id is copied out rather than read through a cast
  // pointer. The runtime writes it low byte first, so this copy expects a little-endian machine;
  // RecordVisit puts the bytes together itself.
  std::memcpy(&id, static_cast<const char*>(match) + kMatchNoteIdOffset, 4);
  unsigned char originator[28], modified[8];
  // Filled with a nonzero byte, so that the zeros checked below can only come from GetNoteInfo,
  // which clears 28 and 8 bytes.
  std::memset(originator, 0xAA, sizeof originator);
  std::memset(modified, 0xAA, sizeof modified);
  std::uint16_t noteClass = 0;
  // During a search this is answered from the class the walk has just read, and the scan below
  // takes its items from the search's item walk; neither runs a query of its own for the visited
  // note.
  if (Status s = GetNoteInfo(loaded->db, id, originator, modified, &noteClass)) return s;
  for (unsigned char b : originator) EXPECT_EQ(b, 0);
  for (unsigned char b : modified) EXPECT_EQ(b, 0);
  loaded->classes.push_back(noteClass);
  Status status = 0;
  // The list is stored even when the scan failed, so notes and classes stay in step; the status
  // returned below then ends the search.
  loaded->notes.push_back(ScanNote(loaded->db, id, &status));
  return status;
}

// The length 2 is given because the literal holds a zero byte. Text("ABC") is the five bytes 01 00
// 41 42 43, and an empty text is the type word alone.
std::string Text(const std::string& bytes) { return std::string("\x01\x00", 2) + bytes; }

// Builds the expected bytes apart from the runtime's own encoder: the type word, then the double's
// bits, low byte first. Number(10) has the bits 0x4024000000000000 and so gives 02 00, six zero
// bytes, 24 40.
std::string Number(double number) {
  std::uint64_t bits;
  std::memcpy(&bits, &number, sizeof bits);
  std::string value("\x02\x00", 2);
  for (int i = 0; i < 8; ++i) value += static_cast<char>((bits >> (8 * i)) & 0xFF);
  return value;
}

TEST_F(DatabaseTest, ItemValuesAreEncodedByTheirStoredType) {
  struct Case {
    int seq;
    const char* sql;        // the value as an SQL literal
    std::string expected;   // type word and data
  };
  // NULL and '' both give the bare text type word, while x'' gives no bytes at all, because a blob
  // is handed over as stored. Some literals are split, as in "\x00" "ABC", because a hex escape
  // would otherwise swallow the letters A to F that follow it.
  const Case cases[] = {
      {1, "'Statistic Monitor'", Text("Statistic Monitor")},
      {2, "''", Text("")},
      {3, "NULL", Text("")},
      {4, "10", Number(10)},
      {5, "-2.5", Number(-2.5)},
      {6, "9007199254740993", Number(9007199254740992.0)},   // 2^53 + 1: nearest double
      {7, "x''", std::string()},
      {8, "x'07'", std::string("\x07", 1)},
      {9, "x'0500414243'", std::string("\x05\x00" "ABC", 5)},
      {10, "'Gr\xC3\xBC\xC3\x9F" "e'", Text("Gr\xC3\xBC\xC3\x9F" "e")},
  };
  CreateDatabase(File("values.nsf"), 400);
  // Inserted backwards, so that only the seq order can give the expected order.
  std::string sql = "INSERT INTO note (id, class) VALUES (101, 1);\n";
  // The index is signed so that the loop can end at -1; an unsigned one would wrap round instead
  // of falling below 0.
  for (int i = std::size(cases) - 1; i >= 0; --i) {
    sql += "INSERT INTO item (note, seq, name, value) VALUES (101, " +
           std::to_string(cases[i].seq) + ", 'Item" + std::to_string(cases[i].seq) + "', " +
           cases[i].sql + ");\n";
  }
  RunSql(File("values.nsf"), sql);

  DbHandle db = 0;
  ASSERT_EQ(OpenDatabase("values.nsf", &db), 0);
  Status status = 0;
  // Outside a search the items come from the connection's prepared statement for a single note.
  std::vector<ScannedItem> items = ScanNote(db, 101, &status);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(items.size(), std::size(cases));
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].name, "Item" + std::to_string(cases[i].seq)) << cases[i].sql;
    EXPECT_EQ(items[i].value, cases[i].expected) << cases[i].sql;
  }
  // Scanned during a search, the same items come from the search's own walk.
  Loaded loaded{db, {}, {}, 0, nullptr, ""};
  ASSERT_EQ(SearchDatabase(db, nullptr, nullptr, 0, 1, nullptr, LoadNote, &loaded, nullptr), 0);
  ASSERT_EQ(loaded.notes.size(), 1u);
  EXPECT_EQ(loaded.notes[0], items);
  EXPECT_EQ(CloseDatabase(db), 0);
}

TEST_F(DatabaseTest, FilesThatAreNotOurDatabasesAreRefused) {
  struct Case {
    const char* name;
    Status expected;
  };
  // The length is given in full: 27 bytes of non-database content, followed by 4096 filler bytes.
  std::ofstream(File("random.nsf")) << std::string("\x8F\x13 not a database at all \x01\xFE", 27)
                                    << std::string(4096, '\x5A');
  // SQLite takes an empty file for a database without tables, so the refusal comes when the first
  // statement is prepared and finds no info table.
  std::ofstream(File("empty.nsf"));
  RunSql(File("foreign.nsf"), "CREATE TABLE other (x); INSERT INTO other VALUES (1);");
  // The statements on info and note prepare here; only the item walk fails, since it orders by
  // seq. This shows that the open checks columns and not just table names.
  RunSql(File("columns.nsf"),
         "CREATE TABLE info (build INTEGER); CREATE TABLE note (id INTEGER PRIMARY KEY, class);"
         "CREATE TABLE item (note, name, value);");   // no seq
  // A directory is found by its name but is not a regular file, so it is refused before SQLite is
  // asked to open it.
  ASSERT_EQ(mkdir(File("folder.nsf").c_str(), 0755), 0);
  const Case cases[] = {
      {"random.nsf", nnotes::kNotADatabase},  {"empty.nsf", nnotes::kNotADatabase},
      {"foreign.nsf", nnotes::kNotADatabase}, {"columns.nsf", nnotes::kNotADatabase},
      {"folder.nsf", nnotes::kNotADatabase},  {"missing.nsf", nnotes::kNoDatabaseFile},
  };
  for (const Case& c : cases) {
    // A refused open must leave the caller's handle as it was, hence a value that can be
    // recognised afterwards.
    DbHandle db = 12345;
    EXPECT_EQ(OpenDatabase(c.name, &db), c.expected) << c.name;
    EXPECT_EQ(db, 12345u) << c.name;
  }
}

TEST_F(DatabaseTest, NamesWithAPathAreRefusedAndNothingOutsideIsOpened) {
  // Real databases where each refused name would lead, were it followed.
  testdata::TempDir outside;
  CreateDatabase(outside.File("outside.nsf"), 1);
  ASSERT_EQ(mkdir(File("sub").c_str(), 0755), 0);
  CreateDatabase(File("sub/inner.nsf"), 1);
  std::string absolute = outside.File("outside.nsf");
  // Takes the last part of the outside directory's path, so that /tmp/abc gives
  // ../abc/outside.nsf, which leads there from a data directory beside it.
  std::string upward = "../" + outside.path().substr(outside.path().rfind('/') + 1) + "/outside.nsf";
  // Null and the empty name are refused before any character is looked at, the others for a slash,
  // a backslash or two dots. A backslash is refused even where the file system takes it for an
  // ordinary character.
  const char* refused[] = {"", "..", "sub/inner.nsf", "sub\\inner.nsf", absolute.c_str(),
                           upward.c_str(), "..\\outside.nsf", nullptr};
  for (const char* name : refused) {
    DbHandle db = 0;
    EXPECT_EQ(OpenDatabase(name, &db), nnotes::kNameHasPath) << (name ? name : "(null)");
    // Should a name be opened after all, its handle is closed here, so that TearDown does not
    // report a second failure for the same cause.
    if (db != 0) CloseDatabase(db);
  }
}

TEST_F(DatabaseTest, NamesAreFoundExactlyFirstThenIgnoringAsciiCase) {
  // The build numbers 1, 2 and 3 tell which file was opened. The two spellings of events4 need a
  // file system that tells case apart.
  CreateDatabase(File("names.nsf"), 1);
  CreateDatabase(File("Events4.nsf"), 2);
  CreateDatabase(File("EVENTS4.NSF"), 3);
  struct Case {
    const char* name;
    Status status;
    std::uint16_t build;
  };
  // Both events4 files match either spelling when case is ignored, so only the exact lookup coming
  // first gives builds 3 and 2. NAMES.NS agrees with names.nsf up to its own end, but the f left
  // over makes them differ.
  const Case cases[] = {
      {"NAMES.NSF", 0, 1},     {"Names.Nsf", 0, 1},    {"EVENTS4.NSF", 0, 3},
      {"Events4.nsf", 0, 2},   {"NAMES.NS", nnotes::kNoDatabaseFile, 0},
      {"N\xC3\x81MES.NSF", nnotes::kNoDatabaseFile, 0},   // only ASCII letters fold
  };
  for (const Case& c : cases) {
    DbHandle db = 0;
    ASSERT_EQ(OpenDatabase(c.name, &db), c.status) << c.name;
    if (c.status != 0) continue;
    std::uint16_t build = 0;
    EXPECT_EQ(GetDatabaseBuild(db, &build), 0) << c.name;
    EXPECT_EQ(build, c.build) << c.name;
    EXPECT_EQ(CloseDatabase(db), 0);
  }
}

TEST_F(DatabaseTest, BuildIsOneWholeNumberUpTo65535) {
  struct Case {
    const char* rows;   // SQL after the info table is emptied
    Status status;
    std::uint16_t build;
  };
  // The query is limited to two rows, just enough to notice a second one. 4.5 and 'four' keep
  // their own storage types and are refused as not integers; 65536 and -1 are integers outside the
  // 16-bit range.
  const Case cases[] = {
      {"INSERT INTO info VALUES (0)", 0, 0},
      {"INSERT INTO info VALUES (65535)", 0, 65535},
      {"INSERT INTO info VALUES (4.0)", 0, 4},   // the column's affinity keeps it whole
      {"", nnotes::kNoBuildNumber, 0},
      {"INSERT INTO info VALUES (400), (401)", nnotes::kNoBuildNumber, 0},
      {"INSERT INTO info VALUES (65536)", nnotes::kNoBuildNumber, 0},
      {"INSERT INTO info VALUES (-1)", nnotes::kNoBuildNumber, 0},
      {"INSERT INTO info VALUES (4.5)", nnotes::kNoBuildNumber, 0},
      {"INSERT INTO info VALUES ('four')", nnotes::kNoBuildNumber, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "build" + std::to_string(++n) + ".nsf";
    CreateDatabase(File(name), 1);
    // Removes the row CreateDatabase wrote, so that info holds the case's rows alone; the empty
    // case leaves none.
    RunSql(File(name), std::string("DELETE FROM info;") + c.rows);
    DbHandle db = 0;
    // Opening succeeds in every case because it only prepares the build query. The rows are first
    // read by GetDatabaseBuild.
    ASSERT_EQ(OpenDatabase(name.c_str(), &db), 0);
    // 7 is no case's expected build, so finding it again after a failure shows that the output was
    // left alone.
    std::uint16_t build = 7;
    EXPECT_EQ(GetDatabaseBuild(db, &build), c.status) << c.rows;
    EXPECT_EQ(build, c.status == 0 ? c.build : 7) << c.rows;
    EXPECT_EQ(CloseDatabase(db), 0);
  }
}

// What a search routine saw: the note ids and classes read from each match record, and
// whether every other byte was 0.
struct Visits {
  std::vector<NoteId> ids;
  std::vector<std::uint16_t> classes;
  bool otherBytesZero = true;
  std::size_t stopAfter = 0;   // answer 0x4321 after this many visits; 0: never
};

Status RecordVisit(void* param, const void* match, const void*) {
  auto* visits = static_cast<Visits*>(param);
  const unsigned char* bytes = static_cast<const unsigned char*>(match);
  // The offsets are written out here instead of taken from the constants, so the test pins the
  // layout: id in bytes 16 to 19, class in 20 and 21, low byte first. Id 16909060 is 0x01020304
  // and arrives as 04 03 02 01. The top byte is widened before its shift because 0xFF shifted by
  // 24 does not fit a signed int.
  visits->ids.push_back(bytes[16] | bytes[17] << 8 | bytes[18] << 16 |
                        static_cast<NoteId>(bytes[19]) << 24);
  visits->classes.push_back(static_cast<std::uint16_t>(bytes[20] | bytes[21] << 8));
  for (int i = 0; i < kMatchRecordSize; ++i) {
    if ((i < 16 || i > 21) && bytes[i] != 0) visits->otherBytesZero = false;
  }
  // Checked after the visit is recorded, so stopAfter 2 leaves exactly two ids in the list.
  if (visits->stopAfter != 0 && visits->ids.size() == visits->stopAfter) return 0x4321;
  return 0;
}

TEST_F(DatabaseTest, SearchVisitsMatchingNotesInAscendingIdOrder) {
  CreateDatabase(File("names.nsf"), 400);
  RunSql(File("names.nsf"),
         "INSERT INTO note (id, class) VALUES (4294967295, 1), (300, 1), (7, 4), (16909060, 1),"
         "  (12, 5), (9, 2);");
  DbHandle db = 0;
  ASSERT_EQ(OpenDatabase("names.nsf", &db), 0);
  struct Case {
    const char* title;
    std::uint16_t mask;
    std::vector<NoteId> ids;
  };
  // A note matches when its class shares a bit with the mask. Mask 6 takes note 7 (class 4), note
  // 9 (class 2) and note 12 (5 & 6 is 4). The title changes nothing, and a mask without matches is
  // a success with no visits. Id 4294967295 is the highest the walk accepts.
  const Case cases[] = {
      {"Servers", kNoteClassDocument, {12, 300, 16909060, 4294967295u}},
      {nullptr, kNoteClassDocument, {12, 300, 16909060, 4294967295u}},
      {nullptr, 0x0006, {7, 9, 12}},
      {nullptr, 0xFFFF, {7, 9, 12, 300, 16909060, 4294967295u}},
      {nullptr, 0x0008, {}},
  };
  for (const Case& c : cases) {
    Visits visits;
    EXPECT_EQ(SearchDatabase(db, nullptr, c.title, 0, c.mask, nullptr, RecordVisit, &visits,
                             nullptr), 0);
    EXPECT_EQ(visits.ids, c.ids) << "mask " << c.mask;
    EXPECT_TRUE(visits.otherBytesZero);
  }
  Visits all;
  SearchDatabase(db, nullptr, nullptr, 0, 0xFFFF, nullptr, RecordVisit, &all, nullptr);
  EXPECT_EQ(all.classes, (std::vector<std::uint16_t>{4, 2, 5, 1, 1, 1}));

  Visits stopped;
  stopped.stopAfter = 2;
  // The routine's nonzero status ends the walk and is answered unchanged, though two more notes
  // would match.
  EXPECT_EQ(SearchDatabase(db, nullptr, "Servers", 0, 1, nullptr, RecordVisit, &stopped, nullptr),
            0x4321);
  EXPECT_EQ(stopped.ids, (std::vector<NoteId>{12, 300}));
  EXPECT_EQ(CloseDatabase(db), 0);
}

// The tests change or remove the items of notes 2 and 3 while a search is at note 1, so 'old' and
// the lone item of note 3 show which state a later read saw.
std::string ThreeDocuments() {
  return "INSERT INTO note (id, class) VALUES (1, 1), (2, 1), (3, 1);\n"
         "INSERT INTO item (note, seq, name, value) VALUES\n"
         "  (1, 1, 'Form', 'Statistic Monitor'), (1, 2, 'Threshold', 10),\n"
         "  (2, 1, 'Form', 'Event'),             (2, 2, 'Method', 'old'),\n"
         "  (3, 1, 'Form', 'Server');\n";
}

// Changes the database through a connection of its own while the search is at its first note.
void ChangeEverything(Loaded* loaded) {
  // What changes still lies ahead of the search: a value of note 2, all of note 3, and a note 4
  // beyond the last id.
  RunSql(loaded->path,
         "UPDATE item SET value = 'new' WHERE note = 2 AND seq = 2;"
         "DELETE FROM item WHERE note = 3; DELETE FROM note WHERE id = 3;"
         "INSERT INTO note (id, class) VALUES (4, 1);");
}

TEST_F(DatabaseTest, SearchReadsDocumentsFromOneSnapshotWhileAnotherConnectionWrites) {
  // In WAL mode the writer commits at once, beside the reading search.
  CreateDatabase(File("events4.nsf"), 400);
  RunSql(File("events4.nsf"), "PRAGMA journal_mode = WAL;" + ThreeDocuments());
  DbHandle db = 0;
  ASSERT_EQ(OpenDatabase("events4.nsf", &db), 0);
  // The snapshot is fixed by the first step of the note walk, before the hook runs. The item walk
  // takes its first step only after the change, and still reads the old rows because it shares
  // that transaction.
  Loaded loaded{db, {}, {}, 0, ChangeEverything, File("events4.nsf")};
  ASSERT_EQ(SearchDatabase(db, nullptr, nullptr, 0, 1, nullptr, LoadNote, &loaded, nullptr), 0);
  ASSERT_EQ(loaded.notes.size(), 3u);
  EXPECT_EQ(loaded.notes[0], (std::vector<ScannedItem>{{"Form", Text("Statistic Monitor")},
                                                       {"Threshold", Number(10)}}));
  EXPECT_EQ(loaded.notes[1], (std::vector<ScannedItem>{{"Form", Text("Event")},
                                                       {"Method", Text("old")}}));
  EXPECT_EQ(loaded.notes[2], (std::vector<ScannedItem>{{"Form", Text("Server")}}));
  EXPECT_EQ(loaded.classes, (std::vector<std::uint16_t>{1, 1, 1}));

  // The next search is a new snapshot and sees the change.
  Loaded after{db, {}, {}, 0, nullptr, ""};
  ASSERT_EQ(SearchDatabase(db, nullptr, nullptr, 0, 1, nullptr, LoadNote, &after, nullptr), 0);
  // Again three, but now notes 1, 2 and 4.
  ASSERT_EQ(after.notes.size(), 3u);
  EXPECT_EQ(after.notes[1][1].value, Text("new"));
  EXPECT_EQ(after.notes[2], std::vector<ScannedItem>{});   // note 4 has no items
  EXPECT_EQ(CloseDatabase(db), 0);
}

TEST_F(DatabaseTest, SearchHoldsOffAWriterOfARollbackJournalUntilItEnds) {
  CreateDatabase(File("names.nsf"), 400);
  RunSql(File("names.nsf"), ThreeDocuments());
  DbHandle db = 0;
  ASSERT_EQ(OpenDatabase("names.nsf", &db), 0);
  std::thread writer;
  std::string path = File("names.nsf");
  Loaded loaded{db, {}, {}, 0, nullptr, path};
  // The hook is a plain function pointer, so its lambda can capture nothing and reaches the thread
  // and the path through statics. Both point at locals that must outlive the writer, which the
  // join below sees to.
  static std::thread* writerSlot;
  static std::string* writerPath;
  writerSlot = &writer;
  writerPath = &path;
  // The search holds its read lock until it ends, so the expected values do not rest on the pause;
  // it only makes it likely that writer and search really meet.
  loaded.onFirstVisit = [](Loaded*) {
    *writerSlot = std::thread([] { RunSql(*writerPath, "UPDATE item SET value = 'new' WHERE note = 2;"
                                                      "DELETE FROM item WHERE note = 3;"); });
    // Give the writer time to take its reserved lock and wait on the search's read lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  ASSERT_EQ(SearchDatabase(db, nullptr, nullptr, 0, 1, nullptr, LoadNote, &loaded, nullptr), 0);
  // The writer can commit once the search has ended. Without this wait, the scan below could still
  // find the old value.
  writer.join();
  ASSERT_EQ(loaded.notes.size(), 3u);
  EXPECT_EQ(loaded.notes[1][1].value, Text("old"));
  EXPECT_EQ(loaded.notes[2].size(), 1u);
  Status status = 0;
  EXPECT_EQ(ScanNote(db, 2, &status)[1].value, Text("new"));
  EXPECT_EQ(CloseDatabase(db), 0);
}

TEST_F(DatabaseTest, NotesAndItemsAreReadAndTheirFailuresReported) {
  CreateDatabase(File("names.nsf"), 400);
  RunSql(File("names.nsf"), ThreeDocuments());
  DbHandle db = 0;
  ASSERT_EQ(OpenDatabase("names.nsf", &db), 0);
  NoteHandle note = 99;
  EXPECT_EQ(OpenNote(db, 5, 0, &note), nnotes::kNoSuchNote);
  EXPECT_EQ(note, 99u);
  std::uint16_t noteClass = 77;
  // Null is accepted for the outputs the caller does not want.
  EXPECT_EQ(GetNoteInfo(db, 5, nullptr, nullptr, &noteClass), nnotes::kNoSuchNote);
  EXPECT_EQ(noteClass, 77);

  // A nonzero status of the item routine ends the scan and is answered.
  ASSERT_EQ(OpenNote(db, 1, 0, &note), 0);
  int calls = 0;
  auto stop = [](std::uint16_t, std::uint16_t, const char*, std::uint16_t, const void*,
                 std::uint32_t, void* param) -> Status {
    ++*static_cast<int*>(param);
    return 0x0BAD;
  };
  EXPECT_EQ(ScanNoteItems(note, stop, &calls), 0x0BAD);
  // Note 1 has two items, so a single call shows that the scan stopped at once.
  EXPECT_EQ(calls, 1);

  // A document stays readable when its database is closed first.
  EXPECT_EQ(CloseDatabase(db), 0);
  std::vector<ScannedItem> items;
  EXPECT_EQ(ScanNoteItems(note, CollectItem, &items), 0);
  // Both items come again although the last scan stopped at the first: a scan resets its statement
  // when it ends. The connection lives on through the document's share in it until CloseNote.
  EXPECT_EQ(items.size(), 2u);
  EXPECT_EQ(CloseNote(note), 0);
}

TEST_F(DatabaseTest, ClosedAndUnknownHandlesAreInvalidAndNeverReused) {
  CreateDatabase(File("names.nsf"), 400);
  RunSql(File("names.nsf"), ThreeDocuments());
  DbHandle db = 0, closedDb = 0;
  NoteHandle note = 0, closedNote = 0;
  ASSERT_EQ(OpenDatabase("names.nsf", &closedDb), 0);
  ASSERT_EQ(OpenNote(closedDb, 1, 0, &closedNote), 0);
  ASSERT_EQ(CloseNote(closedNote), 0);
  ASSERT_EQ(CloseDatabase(closedDb), 0);
  ASSERT_EQ(OpenDatabase("names.nsf", &db), 0);
  ASSERT_EQ(OpenNote(db, 1, 0, &note), 0);
  // One counter serves both kinds, so these four handles are consecutive numbers and a database's
  // handle cannot equal a note's.
  EXPECT_NE(db, closedDb);
  EXPECT_NE(note, closedNote);
  EXPECT_NE(db, note);
  int databases = 0, documents = 0;
  nnotes::CountOpenHandles(&databases, &documents);
  EXPECT_EQ(databases, 1);
  EXPECT_EQ(documents, 1);

  // Each database operation given a closed handle, a document's handle and one never issued.
  for (DbHandle bad : {closedDb, DbHandle{note}, DbHandle{0}, DbHandle{0xFFFFFFFF}}) {
    // Preset so that the checks below can tell whether a refused call wrote to its outputs.
    std::uint16_t build = 7, noteClass = 7;
    NoteHandle opened = 7;
    Visits visits;
    EXPECT_EQ(GetDatabaseBuild(bad, &build), nnotes::kInvalidHandle) << bad;
    EXPECT_EQ(SearchDatabase(bad, nullptr, nullptr, 0, 1, nullptr, RecordVisit, &visits, nullptr),
              nnotes::kInvalidHandle) << bad;
    EXPECT_EQ(GetNoteInfo(bad, 1, nullptr, nullptr, &noteClass), nnotes::kInvalidHandle) << bad;
    EXPECT_EQ(OpenNote(bad, 1, 0, &opened), nnotes::kInvalidHandle) << bad;
    EXPECT_EQ(CloseDatabase(bad), nnotes::kInvalidHandle) << bad;
    EXPECT_EQ(build, 7);
    EXPECT_EQ(noteClass, 7);
    EXPECT_EQ(opened, 7u);
    EXPECT_TRUE(visits.ids.empty());
  }
  // Notes and databases are looked up in separate maps, so a live database handle is refused here
  // just as a closed note is.
  for (NoteHandle bad : {closedNote, NoteHandle{db}, NoteHandle{0}}) {
    std::vector<ScannedItem> items;
    EXPECT_EQ(ScanNoteItems(bad, CollectItem, &items), nnotes::kInvalidHandle) << bad;
    EXPECT_EQ(CloseNote(bad), nnotes::kInvalidHandle) << bad;
    EXPECT_TRUE(items.empty());
  }
  // The good handles were left alone by all of that.
  std::vector<ScannedItem> items;
  EXPECT_EQ(ScanNoteItems(note, CollectItem, &items), 0);
  EXPECT_EQ(items.size(), 2u);
  EXPECT_EQ(CloseNote(note), 0);
  EXPECT_EQ(CloseDatabase(db), 0);
}

TEST_F(DatabaseTest, FailpointsFailTheChosenCallAndLeaveOutputsAlone) {
  CreateDatabase(File("names.nsf"), 400);
  RunSql(File("names.nsf"), ThreeDocuments());
  // A number after # picks the call that fails, counted per operation: the first SearchDatabase
  // answers 9 and the second runs, the first OpenNote succeeds and the second answers 0x0106. The
  // restart comes before the database is opened.
  RestartWithFailpoints("OpenNote#2=0x0106,GetDatabaseBuild=0x8105,SearchDatabase#1=9");
  DbHandle db = 0;
  ASSERT_EQ(OpenDatabase("names.nsf", &db), 0);
  std::uint16_t build = 7;
  EXPECT_EQ(GetDatabaseBuild(db, &build), 0x8105);
  EXPECT_EQ(build, 7);
  Visits visits;
  EXPECT_EQ(SearchDatabase(db, nullptr, nullptr, 0, 1, nullptr, RecordVisit, &visits, nullptr), 9);
  EXPECT_TRUE(visits.ids.empty());
  EXPECT_EQ(SearchDatabase(db, nullptr, nullptr, 0, 1, nullptr, RecordVisit, &visits, nullptr), 0);
  EXPECT_EQ(visits.ids.size(), 3u);
  NoteHandle first = 0, second = 55;
  EXPECT_EQ(OpenNote(db, 1, 0, &first), 0);
  EXPECT_EQ(OpenNote(db, 1, 0, &second), 0x0106);
  EXPECT_EQ(second, 55u);
  EXPECT_EQ(CloseNote(first), 0);
  EXPECT_EQ(CloseDatabase(db), 0);
}

// A routine that scans its note partly, twice, not at all, or scans another note instead.
struct Scans {
  DbHandle db;
  std::vector<std::string> log;   // "note: item names" per scan
};

Status StopAtSecond(std::uint16_t, std::uint16_t, const char* name, std::uint16_t nameLength,
                    const void*, std::uint32_t, void* param) {
  auto* names = static_cast<std::string*>(param);
  *names += " " + std::string(name, nameLength);
  // The string starts as "1:" without a space and each item adds one, so the number of spaces is
  // the number of items. This holds only while item names contain no spaces.
  return std::count(names->begin(), names->end(), ' ') == 2 ? 0x0042 : 0;
}

Status ScanVariously(void* param, const void* match, const void*) {
  auto* scans = static_cast<Scans*>(param);
  NoteId id;
  std::memcpy(&id, static_cast<const char*>(match) + kMatchNoteIdOffset, 4);
  // Opens and scans one note and logs the names as one entry. The scan's status ends up in the log
  // only, so a stopped scan does not end the search.
  auto scan = [&](NoteId which, ItemRoutine routine) {
    NoteHandle note = 0;
    std::string names = std::to_string(which) + ":";
    EXPECT_EQ(OpenNote(scans->db, which, 0, &note), 0);
    Status status = ScanNoteItems(note, routine, &names);
    EXPECT_EQ(CloseNote(note), 0);
    scans->log.push_back(names + (status != 0 ? " stop" : ""));
  };
  auto all = [](std::uint16_t, std::uint16_t, const char* name, std::uint16_t nameLength,
                const void*, std::uint32_t, void* param) -> Status {
    *static_cast<std::string*>(param) += " " + std::string(name, nameLength);
    return 0;
  };
  // The stopped scan of note 1 leaves the item walk standing on B, so the repeat uses a query of
  // its own to get A again. Note 2's items are still ahead of the walk when note 3 is scanned and
  // must be skipped. Note 5, scanned early, goes through the separate query and leaves the walk
  // where it was.
  switch (id) {
    case 1: scan(1, StopAtSecond); scan(1, all); break;   // partly, then again whole
    case 2: break;                                          // not at all
    case 3: scan(5, all); scan(3, all); break;             // another note first
    default: scan(id, all); break;
  }
  return 0;
}

TEST_F(DatabaseTest, RoutinesMayScanTheirNotePartlyTwiceOrNotAtAll) {
  CreateDatabase(File("names.nsf"), 400);
  RunSql(File("names.nsf"),
         "INSERT INTO note (id, class) VALUES (1, 1), (2, 1), (3, 1), (4, 1), (5, 1), (6, 2);\n"
         "INSERT INTO item (note, seq, name, value) VALUES\n"
         "  (1, 1, 'A', 1), (1, 2, 'B', 2), (1, 3, 'C', 3),\n"
         "  (2, 1, 'D', 4), (2, 2, 'E', 5),\n"
         "  (3, 1, 'F', 6),\n"
         "  (5, 1, 'G', 7), (5, 2, 'H', 8),\n"
         "  (6, 1, 'I', 9),\n"
         "  (3.5, 1, 'J', 10), ('x', 1, 'K', 11), (0, 1, 'L', 12);");
  // Note 4 has no items; note 6 is no document; the last three items belong to no note.
  DbHandle db = 0;
  ASSERT_EQ(OpenDatabase("names.nsf", &db), 0);
  Scans scans{db, {}};
  ASSERT_EQ(SearchDatabase(db, nullptr, nullptr, 0, 1, nullptr, ScanVariously, &scans, nullptr), 0);
  // The item with note 3.5 sorts between notes 3 and 5: it ends the scan of 3 and is stepped over
  // for 4. The walk then rests on G, which is past note 4, so 4 has no items and 5 still gets both
  // of its own.
  EXPECT_EQ(scans.log, (std::vector<std::string>{"1: A B stop", "1: A B C", "5: G H", "3: F", "4:",
                                                 "5: G H"}));
  EXPECT_EQ(CloseDatabase(db), 0);
}

TEST_F(DatabaseTest, DatabaseFilesAreClosedToCommandsTheTaskStarts) {
  CreateDatabase(File("names.nsf"), 400);
  DbHandle db = 0;
  ASSERT_EQ(OpenDatabase("names.nsf", &db), 0);
  std::uint16_t build = 0;
  ASSERT_EQ(GetDatabaseBuild(db, &build), 0);   // the file is surely open now
  // The links under /proc/self/fd show resolved paths, so the directory must be resolved as well
  // or the prefix would not match where a symbolic link leads to it.
  const std::string directory = std::filesystem::canonical(dir_.path()).string();
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test; descriptors of other files, pipes and the like are passed over.
    if (error || target.string().rfind(directory, 0) != 0) continue;
    ++found;
    int fd = std::stoi(entry.path().filename().string());
    // A descriptor with this flag is closed when the process executes another program.
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << target;
  }
  // Without at least one match the loop would have checked nothing and the test would pass for no
  // reason.
  EXPECT_GE(found, 1);
  EXPECT_EQ(CloseDatabase(db), 0);
}

TEST_F(DatabaseTest, OperationsBeforeTheRuntimeStartsAreRefused) {
  CreateDatabase(File("names.nsf"), 400);
  TermRuntime();
  DbHandle db = 7;
  NoteHandle note = 7;
  std::uint16_t build = 7;
  EXPECT_EQ(OpenDatabase("names.nsf", &db), nnotes::kNotStarted);
  EXPECT_EQ(db, 7u);
  // Whether the runtime has started is checked before the handle is looked up, so the answer is
  // kNotStarted and not kInvalidHandle.
  EXPECT_EQ(GetDatabaseBuild(1, &build), nnotes::kNotStarted);
  EXPECT_EQ(OpenNote(1, 1, 0, &note), nnotes::kNotStarted);
  EXPECT_EQ(CloseDatabase(1), nnotes::kNotStarted);
  // Started again so that TearDown meets a running runtime, as it does after the other tests.
  ASSERT_EQ(InitRuntime(1, kArgv), 0);
}

}  // namespace
