// Databases and documents of the runtime: read-only SQLite files in the data directory.
#include <sqlite3.h>

#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "platform/os.h"

namespace nnotes {
namespace {

// The statements a database uses on every document; prepared once when it is opened, which
// also proves that the file is SQLite with the tables and columns we read.
constexpr const char* kSelectBuild = "SELECT build FROM info LIMIT 2";
// A search walks the matching notes and, beside them, all items in the same order, so that
// a routine scanning the note it is handed reads on from where the item walk stands instead
// of querying per note. Every column read costs on every row, so the walks read only these.
constexpr const char* kWalkNotes =
    "SELECT id, class FROM note WHERE class & ?1 AND id BETWEEN 1 AND 4294967295 ORDER BY id";
constexpr const char* kWalkItems = "SELECT note, name, value FROM item ORDER BY note, seq";
constexpr const char* kSelectNote = "SELECT class FROM note WHERE id = ?1";
constexpr const char* kSelectItems =
    "SELECT name, value FROM item WHERE note = ?1 ORDER BY seq";

struct Walk;

// One SQLite connection, shared by its database handle and the documents opened from it,
// so that a document left open past CloseDatabase still reads safely.
struct Connection {
  sqlite3* db = nullptr;
  sqlite3_stmt* selectNote = nullptr;
  sqlite3_stmt* selectItems = nullptr;
  std::string value;   // the value buffer handed to item routines; reused per item
  Walk* walk = nullptr;   // the innermost search, while its routine runs

  ~Connection() {
    sqlite3_finalize(selectNote);
    sqlite3_finalize(selectItems);
    sqlite3_close_v2(db);
  }
};

// A search in progress: where its walk stands while the routine runs.
struct Walk {
  sqlite3_stmt* items;         // all items, by note and seq
  int itemsRc;                 // the item walk's last step; kNotStepped before the first
  NoteId note;                 // the note handed to the routine
  std::uint16_t noteClass;
  bool itemsAhead;             // the items of note are not yet scanned from the walk
};
constexpr int kNotStepped = -1;

struct OpenDocument {
  std::shared_ptr<Connection> connection;
  NoteId id;
};

// Module state. Handles come from one counter for databases and documents alike and are never
// handed out twice in a process run, so a stale or confused handle is always refused.
std::uint32_t lastHandle = 0;                                   // OpenDatabase, OpenNote
std::map<DbHandle, std::shared_ptr<Connection>> databases;      // OpenDatabase, CloseDatabase
std::map<NoteHandle, OpenDocument> documents;                   // OpenNote, CloseNote

// Resets a statement when it goes, so that its read lock never outlives the call.
struct StatementReset {
  sqlite3_stmt* statement;
  ~StatementReset() { sqlite3_reset(statement); }
};

// Finalizes a statement of its own when it goes.
struct StatementFinalize {
  sqlite3_stmt* statement = nullptr;
  ~StatementFinalize() { sqlite3_finalize(statement); }
};

// Ends the read transaction of a search when the search ends, however it ends.
struct ReadTransaction {
  Connection* connection;
  bool own;   // false when the search joined the transaction of an outer one
  ~ReadTransaction() {
    if (!own) return;
    // Ending a read-only transaction cannot lose anything; its result adds nothing.
    if (sqlite3_get_autocommit(connection->db) == 0) {
      sqlite3_exec(connection->db, "COMMIT", nullptr, nullptr, nullptr);
    }
  }
};

// Puts back the walk of an outer search when the routine of an inner one returns.
struct Visiting {
  Connection* connection;
  Walk* outer;
  ~Visiting() { connection->walk = outer; }
};

// The one boundary where SQLite's codes become ours.
Status DataStatus(int rc) {
  if (rc == SQLITE_NOMEM) return kNoMemory;
  return kNotADatabase;
}

// Opens the file at path read-only and prepares the statements that prove its schema.
Status OpenConnection(const std::string& path, Connection* connection) {
  // No URI flag, and path never starts with "file:" (see the caller), so the name can only
  // ever name a file. The runtime is called from one thread only, so the connection goes
  // without SQLite's per-call mutex. A writer that holds the file is waited for as the store's
  // are, within the same second, and a stop request ends the wait (a load is no pass, but a
  // stop must not wait for it either).
  int rc = sqlite3_open_v2(path.c_str(), &connection->db,
                           SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, DataVfs());
  if (rc == SQLITE_CANTOPEN) {
    // Said in the operating system's words where it is not simply missing: no permission, say.
    int error = sqlite3_system_errno(connection->db);
    return error == 0 ? kNoDatabaseFile : FileStatus(error, kNoDatabaseFile);
  }
  if (rc != SQLITE_OK) return DataStatus(rc);
  sqlite3_busy_handler(connection->db, WaitForWriter, nullptr);
  sqlite3_stmt* probe = nullptr;
  for (const char* sql : {kSelectBuild, kWalkNotes, kWalkItems}) {
    rc = sqlite3_prepare_v2(connection->db, sql, -1, &probe, nullptr);
    sqlite3_finalize(probe);
    if (rc != SQLITE_OK) return DataStatus(rc);
  }
  rc = sqlite3_prepare_v3(connection->db, kSelectNote, -1, SQLITE_PREPARE_PERSISTENT,
                          &connection->selectNote, nullptr);
  if (rc != SQLITE_OK) return DataStatus(rc);
  rc = sqlite3_prepare_v3(connection->db, kSelectItems, -1, SQLITE_PREPARE_PERSISTENT,
                          &connection->selectItems, nullptr);
  if (rc != SQLITE_OK) return DataStatus(rc);
  return 0;
}

Connection* FindDatabase(DbHandle handle) {
  auto it = databases.find(handle);
  return it == databases.end() ? nullptr : it->second.get();
}

// Reads the class of note id; kNoSuchNote when the database has no such note.
Status ReadNoteClass(Connection* connection, NoteId id, std::uint16_t* noteClass) {
  // The note a search is visiting was read in this same transaction.
  if (connection->walk != nullptr && connection->walk->note == id) {
    *noteClass = connection->walk->noteClass;
    return 0;
  }
  sqlite3_stmt* statement = connection->selectNote;
  StatementFinalize own;
  if (sqlite3_stmt_busy(statement)) {
    // Only when a routine nests this call inside a read of the same statement.
    int rc = sqlite3_prepare_v2(connection->db, kSelectNote, -1, &own.statement, nullptr);
    if (rc != SQLITE_OK) return DataStatus(rc);
    statement = own.statement;
  }
  StatementReset reset{statement};
  sqlite3_bind_int64(statement, 1, id);
  int rc = sqlite3_step(statement);
  if (rc == SQLITE_DONE) return kNoSuchNote;
  if (rc != SQLITE_ROW) return DataStatus(rc);
  *noteClass = static_cast<std::uint16_t>(sqlite3_column_int64(statement, 0));
  return 0;
}

void PutLittleEndian(char* out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

// Lays out the value of column as the item routines see it: type word and data.
void EncodeItemValue(sqlite3_stmt* statement, int column, std::string* value) {
  constexpr std::uint16_t kTypeText = 0x0001;
  constexpr std::uint16_t kTypeNumber = 0x0002;
  char word[2];
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_BLOB: {
      // A blob carries its own type word; it is handed over as stored, however short.
      const void* data = sqlite3_column_blob(statement, column);
      int length = sqlite3_column_bytes(statement, column);
      value->assign(static_cast<const char*>(data), data == nullptr ? 0 : length);
      return;
    }
    case SQLITE_INTEGER:
    case SQLITE_FLOAT: {
      // An integer beyond 2^53 becomes the nearest double, as the conversion rounds.
      double number = sqlite3_column_type(statement, column) == SQLITE_INTEGER
                          ? static_cast<double>(sqlite3_column_int64(statement, column))
                          : sqlite3_column_double(statement, column);
      std::uint64_t bits;
      std::memcpy(&bits, &number, sizeof bits);
      value->resize(10);
      PutLittleEndian(value->data(), kTypeNumber, 2);
      PutLittleEndian(value->data() + 2, bits, 8);
      return;
    }
    case SQLITE_TEXT: {
      const unsigned char* text = sqlite3_column_text(statement, column);
      int length = sqlite3_column_bytes(statement, column);
      PutLittleEndian(word, kTypeText, 2);
      value->assign(word, 2);
      if (text != nullptr) value->append(reinterpret_cast<const char*>(text), length);
      return;
    }
    default:  // NULL reads as an empty text
      PutLittleEndian(word, kTypeText, 2);
      value->assign(word, 2);
      return;
  }
}

namespace {

// Hands the item at the name and value columns of statement to routine.
Status HandItem(sqlite3_stmt* statement, int nameColumn, std::string* value, ItemRoutine routine,
                void* param) {
  const char* name = reinterpret_cast<const char*>(sqlite3_column_text(statement, nameColumn));
  int nameBytes = sqlite3_column_bytes(statement, nameColumn);
  if (name == nullptr) name = "";
  // Item names are short; one longer than a name length can say is cut to what it can.
  std::uint16_t nameLength = static_cast<std::uint16_t>(nameBytes > 0xFFFF ? 0xFFFF : nameBytes);
  EncodeItemValue(statement, nameColumn + 1, value);
  return routine(0, 0, name, nameLength, value->data(), static_cast<std::uint32_t>(value->size()),
                 param);
}

// Answers whether the item walk stands on a row of note id or of a later note. Rows whose
// note is not a whole number belong to no note that OpenNote can name.
bool AtOrPastNote(sqlite3_stmt* items, NoteId id) {
  return sqlite3_column_type(items, 0) == SQLITE_INTEGER && sqlite3_column_int64(items, 0) >= id;
}

bool AtNote(sqlite3_stmt* items, NoteId id) {
  return sqlite3_column_type(items, 0) == SQLITE_INTEGER && sqlite3_column_int64(items, 0) == id;
}

// Hands the items of the note a search is visiting from the item walk, which moves on past
// them. Notes are visited in ascending order, so the walk only ever moves forward.
Status ScanWalkItems(Connection* connection, Walk* walk, ItemRoutine routine, void* param) {
  walk->itemsAhead = false;
  sqlite3_stmt* items = walk->items;
  if (walk->itemsRc == kNotStepped) walk->itemsRc = sqlite3_step(items);
  while (walk->itemsRc == SQLITE_ROW && !AtOrPastNote(items, walk->note)) {
    walk->itemsRc = sqlite3_step(items);
  }
  while (walk->itemsRc == SQLITE_ROW && AtNote(items, walk->note)) {
    if (Status s = HandItem(items, 1, &connection->value, routine, param)) return s;
    walk->itemsRc = sqlite3_step(items);
  }
  if (walk->itemsRc != SQLITE_ROW && walk->itemsRc != SQLITE_DONE) {
    return DataStatus(walk->itemsRc);
  }
  return 0;
}

// Hands every item of note id to routine, in stored order.
Status ScanItems(Connection* connection, NoteId id, ItemRoutine routine, void* param) {
  Walk* walk = connection->walk;
  if (walk != nullptr && walk->note == id && walk->itemsAhead) {
    return ScanWalkItems(connection, walk, routine, param);
  }
  sqlite3_stmt* statement = connection->selectItems;
  StatementFinalize own;
  std::string ownValue;
  std::string* value = &connection->value;
  if (sqlite3_stmt_busy(statement)) {
    // A routine scans another document while this one is being scanned.
    int rc = sqlite3_prepare_v2(connection->db, kSelectItems, -1, &own.statement, nullptr);
    if (rc != SQLITE_OK) return DataStatus(rc);
    statement = own.statement;
    value = &ownValue;
  }
  StatementReset reset{statement};
  sqlite3_bind_int64(statement, 1, id);
  for (;;) {
    int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE) return 0;
    if (rc != SQLITE_ROW) return DataStatus(rc);
    if (Status s = HandItem(statement, 0, value, routine, param)) return s;
  }
}

}  // namespace

bool IsPlainName(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  std::string_view text(name);
  return text.find('/') == std::string_view::npos && text.find('\\') == std::string_view::npos &&
         text.find("..") == std::string_view::npos;
}

static bool EqualIgnoringAsciiCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a);
    unsigned char y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return *a == *b;
}

std::string FindDatabaseFile(const std::string& directory, const char* name) {
  FileFacts facts;
  if (LookThroughPath(JoinPath(directory, name), &facts) == 0) return name;
  for (const std::string& entry : ListDirectory(directory))
    if (EqualIgnoringAsciiCase(entry.c_str(), name)) return entry;
  return {};
}

void CountOpenHandles(int* databaseCount, int* documentCount) {
  *databaseCount = static_cast<int>(databases.size());
  *documentCount = static_cast<int>(documents.size());
}

void ReleaseData() {
  documents.clear();
  databases.clear();
  ReleaseWriterLock();
}

}  // namespace nnotes

using namespace nnotes;

Status OpenDatabase(const char* name, DbHandle* database) {
  if (Status s = Failpoint("OpenDatabase")) return s;
  if (!RuntimeStarted()) return kNotStarted;
  if (!IsPlainName(name)) return kNameHasPath;
  return Guarded([&]() -> Status {
    const std::string& directory = DataDirectory();
    std::string file = FindDatabaseFile(directory, name);
    if (file.empty()) return kNoDatabaseFile;
    std::string path = DatabaseFilePath(JoinPath(directory, file));
    FileFacts facts;
    if (LookThroughPath(path, &facts) != 0) return kNoDatabaseFile;
    if (!facts.regular) return kNotADatabase;
    auto connection = std::make_shared<Connection>();
    if (Status s = OpenConnection(path, connection.get())) return s;
    DbHandle handle = ++lastHandle;
    databases.emplace(handle, std::move(connection));
    *database = handle;
    return Status{0};
  });
}

Status CloseDatabase(DbHandle database) {
  if (Status s = Failpoint("CloseDatabase")) return s;
  if (!RuntimeStarted()) return kNotStarted;
  if (databases.erase(database) == 0) return kInvalidHandle;
  return 0;
}

Status GetDatabaseBuild(DbHandle database, std::uint16_t* build) {
  if (Status s = Failpoint("GetDatabaseBuild")) return s;
  if (!RuntimeStarted()) return kNotStarted;
  Connection* connection = FindDatabase(database);
  if (connection == nullptr) return kInvalidHandle;
  StatementFinalize statement;
  int rc = sqlite3_prepare_v2(connection->db, kSelectBuild, -1, &statement.statement, nullptr);
  if (rc != SQLITE_OK) return DataStatus(rc);
  rc = sqlite3_step(statement.statement);
  if (rc == SQLITE_DONE) return kNoBuildNumber;
  if (rc != SQLITE_ROW) return DataStatus(rc);
  if (sqlite3_column_type(statement.statement, 0) != SQLITE_INTEGER) return kNoBuildNumber;
  sqlite3_int64 value = sqlite3_column_int64(statement.statement, 0);
  if (value < 0 || value > 65535) return kNoBuildNumber;
  rc = sqlite3_step(statement.statement);
  if (rc == SQLITE_ROW) return kNoBuildNumber;   // several rows: which one is meant?
  if (rc != SQLITE_DONE) return DataStatus(rc);
  *build = static_cast<std::uint16_t>(value);
  return 0;
}

Status SearchDatabase(DbHandle database, const void* /*formula*/, const char* /*viewTitle*/,
                      std::uint16_t /*flags*/, std::uint16_t classMask, const void* /*since*/,
                      SearchRoutine routine, void* param, void* /*until*/) {
  if (Status s = Failpoint("SearchDatabase")) return s;
  if (!RuntimeStarted()) return kNotStarted;
  auto it = databases.find(database);
  if (it == databases.end()) return kInvalidHandle;
  // Held so that a routine that closes the database does not pull the connection away.
  std::shared_ptr<Connection> connection = it->second;
  sqlite3* db = connection->db;

  // One read transaction across the walk, so that the routine's OpenNote and ScanNoteItems
  // see the same snapshot as the walk. A search nested in a routine joins the outer one.
  ReadTransaction transaction{connection.get(), sqlite3_get_autocommit(db) != 0};
  if (transaction.own) {
    int rc = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return DataStatus(rc);
  }
  return Guarded([&]() -> Status {
    StatementFinalize notes, items;
    int rc = sqlite3_prepare_v2(db, kWalkNotes, -1, &notes.statement, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(db, kWalkItems, -1, &items.statement, nullptr);
    if (rc != SQLITE_OK) return DataStatus(rc);
    sqlite3_bind_int(notes.statement, 1, classMask);
    Walk walk{items.statement, kNotStepped, 0, 0, false};
    unsigned char match[kMatchRecordSize];
    while ((rc = sqlite3_step(notes.statement)) == SQLITE_ROW) {
      walk.note = static_cast<NoteId>(sqlite3_column_int64(notes.statement, 0));
      walk.noteClass = static_cast<std::uint16_t>(sqlite3_column_int64(notes.statement, 1));
      walk.itemsAhead = true;
      std::memset(match, 0, sizeof match);
      PutLittleEndian(reinterpret_cast<char*>(match) + kMatchNoteIdOffset, walk.note, 4);
      PutLittleEndian(reinterpret_cast<char*>(match) + kMatchNoteIdOffset + 4, walk.noteClass, 2);
      if (routine == nullptr) continue;
      Visiting visiting{connection.get(), connection->walk};
      connection->walk = &walk;
      if (Status s = routine(param, match, nullptr)) return s;
    }
    if (rc != SQLITE_DONE) return DataStatus(rc);
    return Status{0};
  });
}

Status GetNoteInfo(DbHandle database, NoteId note, void* originator, void* modified,
                   std::uint16_t* noteClass) {
  if (Status s = Failpoint("GetNoteInfo")) return s;
  if (!RuntimeStarted()) return kNotStarted;
  Connection* connection = FindDatabase(database);
  if (connection == nullptr) return kInvalidHandle;
  std::uint16_t found = 0;
  if (Status s = ReadNoteClass(connection, note, &found)) return s;
  if (originator != nullptr) std::memset(originator, 0, 28);
  if (modified != nullptr) std::memset(modified, 0, 8);
  if (noteClass != nullptr) *noteClass = found;
  return 0;
}

Status OpenNote(DbHandle database, NoteId note, std::uint16_t /*flags*/, NoteHandle* handle) {
  if (Status s = Failpoint("OpenNote")) return s;
  if (!RuntimeStarted()) return kNotStarted;
  auto it = databases.find(database);
  if (it == databases.end()) return kInvalidHandle;
  std::uint16_t noteClass = 0;
  if (Status s = ReadNoteClass(it->second.get(), note, &noteClass)) return s;
  return Guarded([&]() -> Status {
    NoteHandle opened = ++lastHandle;
    documents.emplace(opened, OpenDocument{it->second, note});
    *handle = opened;
    return Status{0};
  });
}

Status ScanNoteItems(NoteHandle note, ItemRoutine routine, void* param) {
  if (Status s = Failpoint("ScanNoteItems")) return s;
  if (!RuntimeStarted()) return kNotStarted;
  auto it = documents.find(note);
  if (it == documents.end()) return kInvalidHandle;
  if (routine == nullptr) return 0;
  // Held so that a routine that closes the document does not pull the connection away.
  std::shared_ptr<Connection> connection = it->second.connection;
  NoteId id = it->second.id;
  return Guarded([&]() { return ScanItems(connection.get(), id, routine, param); });
}

Status CloseNote(NoteHandle note) {
  if (Status s = Failpoint("CloseNote")) return s;
  if (!RuntimeStarted()) return kNotStarted;
  if (documents.erase(note) == 0) return kInvalidHandle;
  return 0;
}
