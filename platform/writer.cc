// Databases written whole: a copy of the old SQLite file beside it, changed where the documents
// differ, then renamed into its place.
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/internal.h"
#include "platform/os.h"

namespace nnotes {
namespace {

constexpr std::uint16_t kTypeText = 0x0001;
constexpr std::uint16_t kTypeNumber = 0x0002;
// Whole numbers up to 2^53 are stored as INTEGER, as people write them; they read back the same.
constexpr double kLargestExactInteger = 9007199254740992.0;
// How long a write waits for a reader or writer of the old file.
constexpr int kBusyTimeoutMs = 2000;

constexpr const char* kSchema =
    "CREATE TABLE info (build INTEGER NOT NULL);"
    "CREATE TABLE note (id INTEGER PRIMARY KEY, class INTEGER NOT NULL DEFAULT 1);"
    "CREATE TABLE item (note INTEGER NOT NULL REFERENCES note(id), seq INTEGER NOT NULL,"
    " name TEXT NOT NULL, value, PRIMARY KEY (note, seq));";
// The notes the reading side hands over, as its search selects them; other rows are left alone.
constexpr const char* kSelectNotes =
    "SELECT id, class FROM note WHERE class & 65535 AND id BETWEEN 1 AND 4294967295";
constexpr const char* kSelectItems = "SELECT seq, name, value FROM item WHERE note = ?1 ORDER BY seq";

// Where a database goes and what the file there is now.
struct Target {
  std::string path;
  bool exists = false;
  FileFacts facts;
};

// Finds the file of name in the data directory as OpenDatabase does, and looks at it without
// following a link: a link, or anything but a regular file, is refused. The path goes through
// no link at all (the data directory's own is resolved), so that SQLite can be told to open it
// only so: a link put in its place, or in that of the new file, is never followed.
Status FindTarget(const char* name, Target* target) {
  std::string directory;
  if (SystemError error = ResolvePath(DataDirectory(), &directory)) return FileStatus(error, kNotWritten);
  std::string file = FindDatabaseFile(directory, name);
  target->path = JoinPath(directory, file.empty() ? std::string(name) : file);
  if (SystemError error = LookAtPath(target->path, &target->facts)) {
    if (!IsMissing(error)) return FileStatus(error, kNotWritten);
    target->exists = false;
    return 0;
  }
  target->exists = true;
  if (!target->facts.regular) return kNotRegularFile;
  return 0;
}

// SQLite's failure rc on db as a status: the operating system's reason where a system call
// failed, for the few codes that come of one.
Status SqliteFailure(sqlite3* db, int rc) {
  switch (rc & 0xFF) {
    case SQLITE_NOMEM: return kNoMemory;
    case SQLITE_FULL: return kNoSpace;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT: return kNotADatabase;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return kNotWritten;
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_PERM: return FileStatus(sqlite3_system_errno(db), kNotWritten);
    default: return kNotWritten;
  }
}

// Binds an item's value as the reader will hand it back: type word and data.
void BindValue(sqlite3_stmt* statement, int column, const ItemRecord& item) {
  const unsigned char* bytes = static_cast<const unsigned char*>(item.value);
  std::uint32_t length = item.valueLength;
  unsigned type = length >= 2 ? (bytes[0] | bytes[1] << 8) : 0;
  if (length >= 2 && type == kTypeText) {
    sqlite3_bind_text(statement, column, reinterpret_cast<const char*>(bytes + 2),
                      static_cast<int>(length - 2), SQLITE_TRANSIENT);
    return;
  }
  if (length == 10 && type == kTypeNumber) {
    std::uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | bytes[2 + i];
    double number;
    std::memcpy(&number, &bits, sizeof number);
    // SQLite keeps no NaN (it would read back as an empty text): such a value goes as it is.
    if (!std::isnan(number)) {
      // -0.0 stays a REAL: as an INTEGER it would read back as 0.
      if (number == std::trunc(number) && std::fabs(number) <= kLargestExactInteger &&
          !(number == 0 && std::signbit(number)))
        sqlite3_bind_int64(statement, column, static_cast<sqlite3_int64>(number));
      else
        sqlite3_bind_double(statement, column, number);
      return;
    }
  }
  sqlite3_bind_blob(statement, column, bytes, static_cast<int>(length), SQLITE_TRANSIENT);
}

// The statements that make a database's documents the ones handed over.
struct Statements {
  sqlite3* db;
  sqlite3_stmt* insertNote = nullptr;
  sqlite3_stmt* setClass = nullptr;
  sqlite3_stmt* deleteNote = nullptr;
  sqlite3_stmt* deleteItems = nullptr;
  sqlite3_stmt* selectItems = nullptr;
  sqlite3_stmt* insertItem = nullptr;
  sqlite3_stmt* updateItem = nullptr;
  sqlite3_stmt* deleteItem = nullptr;

  ~Statements() {
    for (sqlite3_stmt* statement : {insertNote, setClass, deleteNote, deleteItems, selectItems,
                                    insertItem, updateItem, deleteItem})
      sqlite3_finalize(statement);
  }

  int Prepare() {
    struct {
      sqlite3_stmt** statement;
      const char* sql;
    } all[] = {
        {&insertNote, "INSERT INTO note (id, class) VALUES (?1, ?2)"},
        {&setClass, "UPDATE note SET class = ?2 WHERE id = ?1"},
        {&deleteNote, "DELETE FROM note WHERE id = ?1"},
        {&deleteItems, "DELETE FROM item WHERE note = ?1"},
        {&selectItems, kSelectItems},
        {&insertItem, "INSERT INTO item (note, seq, name, value) VALUES (?1, ?2, ?3, ?4)"},
        {&updateItem, "UPDATE item SET name = ?3, value = ?4 WHERE note = ?1 AND seq = ?2"},
        {&deleteItem, "DELETE FROM item WHERE note = ?1 AND seq = ?2"},
    };
    for (auto& one : all) {
      int rc = sqlite3_prepare_v2(db, one.sql, -1, one.statement, nullptr);
      if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
  }
};

// Runs a prepared statement once to its end and readies it for the next run.
int Step(sqlite3_stmt* statement) {
  int rc = sqlite3_step(statement);
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// An item as the database holds it now: its seq as stored, and its name and value as the
// reading side hands them over.
struct StoredItem {
  sqlite3_value* seq;
  std::string name;
  std::string value;
};

// Binds one item for insertItem or updateItem.
void BindItem(sqlite3_stmt* statement, NoteId note, const ItemRecord& item) {
  sqlite3_bind_int64(statement, 1, note);
  sqlite3_bind_text(statement, 3, item.name != nullptr ? item.name : "", item.nameLength,
                    SQLITE_TRANSIENT);
  BindValue(statement, 4, item);
}

// Makes the items of an existing note the ones handed over, position by position: an item that
// reads back the same stays as it is stored, one that differs is changed in place, those past
// the old last item are added behind it and those past the new last removed.
int SyncItems(Statements* s, const NoteRecord& note) {
  std::vector<StoredItem> stored;
  sqlite3_bind_int64(s->selectItems, 1, note.id);
  int rc;
  while ((rc = sqlite3_step(s->selectItems)) == SQLITE_ROW) {
    StoredItem item{sqlite3_value_dup(sqlite3_column_value(s->selectItems, 0)), {}, {}};
    const unsigned char* name = sqlite3_column_text(s->selectItems, 1);
    if (name != nullptr)
      item.name.assign(reinterpret_cast<const char*>(name), sqlite3_column_bytes(s->selectItems, 1));
    EncodeItemValue(s->selectItems, 2, &item.value);
    stored.push_back(std::move(item));
    if (stored.back().seq == nullptr) rc = SQLITE_NOMEM;
    if (rc == SQLITE_NOMEM) break;
  }
  sqlite3_reset(s->selectItems);
  if (rc == SQLITE_DONE) rc = SQLITE_OK;
  sqlite3_int64 nextSeq = stored.empty() ? 1 : sqlite3_value_int64(stored.back().seq) + 1;
  for (std::size_t j = 0; rc == SQLITE_OK && j < std::max<std::size_t>(stored.size(), note.itemCount); ++j) {
    if (j >= note.itemCount) {
      sqlite3_bind_int64(s->deleteItem, 1, note.id);
      sqlite3_bind_value(s->deleteItem, 2, stored[j].seq);
      rc = Step(s->deleteItem);
      continue;
    }
    const ItemRecord& item = note.items[j];
    if (j >= stored.size()) {
      BindItem(s->insertItem, note.id, item);
      sqlite3_bind_int64(s->insertItem, 2, nextSeq++);
      rc = Step(s->insertItem);
      continue;
    }
    std::string_view name(item.name != nullptr ? item.name : "", item.nameLength);
    std::string_view value(static_cast<const char*>(item.value), item.valueLength);
    if (name == stored[j].name && value == stored[j].value) continue;
    BindItem(s->updateItem, note.id, item);
    sqlite3_bind_value(s->updateItem, 2, stored[j].seq);
    rc = Step(s->updateItem);
  }
  for (StoredItem& item : stored) sqlite3_value_free(item.seq);
  return rc;
}

// Sets the build number of info to build, unless its one row holds it already.
int SyncBuild(sqlite3* db, std::uint16_t build) {
  sqlite3_stmt* select = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT build FROM info LIMIT 2", -1, &select, nullptr);
  int rows = 0;
  bool same = false;
  while (rc == SQLITE_OK && sqlite3_step(select) == SQLITE_ROW) {
    ++rows;
    same = sqlite3_column_type(select, 0) == SQLITE_INTEGER && sqlite3_column_int64(select, 0) == build;
  }
  sqlite3_finalize(select);
  if (rc != SQLITE_OK || (rows == 1 && same)) return rc;
  sqlite3_stmt* change = nullptr;
  const char* sql = rows == 1 ? "UPDATE info SET build = ?1" : "INSERT INTO info (build) VALUES (?1)";
  if (rows > 1) rc = sqlite3_exec(db, "DELETE FROM info", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(db, sql, -1, &change, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_bind_int(change, 1, build);
    rc = Step(change);
  }
  sqlite3_finalize(change);
  return rc;
}

// Makes the notes of the open database db exactly the ones handed over, with build, changing
// nothing that reads back the same. Answers 0 or a status.
Status SyncNotes(sqlite3* db, std::uint16_t build, const NoteRecord* notes, std::uint32_t noteCount) {
  for (std::uint32_t i = 0; i < noteCount; ++i) {
    // Ids are 1 to 4294967295, each once.
    if (notes[i].id == 0 || (notes[i].itemCount > 0 && notes[i].items == nullptr)) return kBadSetting;
  }
  Statements s{db};
  int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = SyncBuild(db, build);
  if (rc == SQLITE_OK) rc = s.Prepare();
  std::map<NoteId, std::uint16_t> existing;
  if (rc == SQLITE_OK) {
    sqlite3_stmt* select = nullptr;
    rc = sqlite3_prepare_v2(db, kSelectNotes, -1, &select, nullptr);
    while (rc == SQLITE_OK && (rc = sqlite3_step(select)) == SQLITE_ROW) {
      existing[static_cast<NoteId>(sqlite3_column_int64(select, 0))] =
          static_cast<std::uint16_t>(sqlite3_column_int64(select, 1));
      rc = SQLITE_OK;
    }
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
    sqlite3_finalize(select);
  }
  std::set<NoteId> handed;
  for (std::uint32_t i = 0; rc == SQLITE_OK && i < noteCount; ++i) {
    const NoteRecord& note = notes[i];
    auto old = existing.find(note.id);
    if (!handed.insert(note.id).second || old == existing.end()) {
      // A new note, with its items in order; the same id twice is refused by the primary key.
      sqlite3_bind_int64(s.insertNote, 1, note.id);
      sqlite3_bind_int(s.insertNote, 2, note.noteClass);
      rc = Step(s.insertNote);
      for (std::uint32_t j = 0; rc == SQLITE_OK && j < note.itemCount; ++j) {
        BindItem(s.insertItem, note.id, note.items[j]);
        sqlite3_bind_int64(s.insertItem, 2, j + 1);
        rc = Step(s.insertItem);
      }
      continue;
    }
    if (old->second != note.noteClass) {
      sqlite3_bind_int64(s.setClass, 1, note.id);
      sqlite3_bind_int(s.setClass, 2, note.noteClass);
      rc = Step(s.setClass);
    }
    if (rc == SQLITE_OK) rc = SyncItems(&s, note);
  }
  for (auto it = existing.begin(); rc == SQLITE_OK && it != existing.end(); ++it) {
    if (handed.count(it->first) != 0) continue;
    sqlite3_bind_int64(s.deleteItems, 1, it->first);
    rc = Step(s.deleteItems);
    sqlite3_bind_int64(s.deleteNote, 1, it->first);
    if (rc == SQLITE_OK) rc = Step(s.deleteNote);
  }
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? 0 : SqliteFailure(db, rc);
}

// Copies the database at source into the empty database db, page for page, so that every table,
// index, trigger and view, its settings and each value's type and bytes are as they were. The
// old file is opened for writing where it may be, so that SQLite first puts back what a writer
// killed midway left in its journal; what its write-ahead log holds is copied, then put into
// the old file and the log emptied, since a log left beside the new file would be read as its.
Status CopyDatabase(const std::string& source, sqlite3* db) {
  sqlite3* from = nullptr;
  int rc = sqlite3_open_v2(source.c_str(), &from,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  Status status = 0;
  if (rc != SQLITE_OK) {
    status = SqliteFailure(from, rc);
  } else {
    sqlite3_busy_timeout(from, kBusyTimeoutMs);
    sqlite3_backup* backup = sqlite3_backup_init(db, "main", from, "main");
    if (backup == nullptr) {
      status = SqliteFailure(db, sqlite3_errcode(db));
    } else {
      // A writer of the old file holds the copy up for the busy timeout at most.
      auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
      while ((rc = sqlite3_backup_step(backup, -1)) == SQLITE_BUSY || rc == SQLITE_LOCKED) {
        if (std::chrono::steady_clock::now() > giveUp) break;
        sqlite3_sleep(10);
      }
      int finished = sqlite3_backup_finish(backup);
      if (rc != SQLITE_DONE) status = SqliteFailure(sqlite3_errcode(from) != SQLITE_OK ? from : db, rc);
      else if (finished != SQLITE_OK) status = SqliteFailure(db, finished);
    }
    // Whether the log could be emptied is told by what is left of it before the rename.
    if (status == 0) sqlite3_exec(from, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  }
  sqlite3_close(from);
  return status;
}

// Refuses to rename over the database at path while a write-ahead log beside it holds frames:
// the new file would be read through them. That is so while another process keeps a
// transaction open on the old file, which kept its log from being emptied.
Status CheckNoLogLeft(const std::string& path) {
  FileFacts log;
  if (SystemError error = LookAtPath(path + "-wal", &log))
    return IsMissing(error) ? Status{0} : FileStatus(error, kNotWritten);
  return log.size == 0 ? Status{0} : kDatabaseInUse;
}

// Fills the new file at path: a copy of the old database where there is one (the schema where
// there is none), changed to hold build and exactly these notes. Its journal stays in memory
// and nothing is synced here: the file is synced whole before it takes the old one's place.
Status FillDatabase(const std::string& path, const Target& target, std::uint16_t build,
                    const NoteRecord* notes, std::uint32_t noteCount) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  Status status = rc == SQLITE_OK ? Status{0} : SqliteFailure(db, rc);
  // The copy too keeps its journal in memory and syncs nothing: a killed writer leaves one file.
  if (status == 0) {
    rc = sqlite3_exec(db, "PRAGMA journal_mode = MEMORY; PRAGMA synchronous = OFF", nullptr,
                      nullptr, nullptr);
    if (rc != SQLITE_OK) status = SqliteFailure(db, rc);
  }
  if (status == 0 && target.exists) status = CopyDatabase(target.path, db);
  if (status == 0) {
    // A copy in WAL mode stays in it, as the old file was; any other keeps its journal in memory.
    sqlite3_stmt* mode = nullptr;
    bool wal = false;
    rc = sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &mode, nullptr);
    if (rc == SQLITE_OK && sqlite3_step(mode) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(mode, 0);
      wal = text != nullptr && std::strcmp(reinterpret_cast<const char*>(text), "wal") == 0;
    }
    sqlite3_finalize(mode);
    if (rc == SQLITE_OK && !wal)
      rc = sqlite3_exec(db, "PRAGMA journal_mode = MEMORY", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK && !target.exists) rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) status = SqliteFailure(db, rc);
  }
  if (status == 0) status = SyncNotes(db, build, notes, noteCount);
  if (sqlite3_close(db) != SQLITE_OK && status == 0) status = kNotWritten;
  return status;
}

Status Write(const char* name, std::uint16_t build, const NoteRecord* notes,
             std::uint32_t noteCount) {
  Target target;
  if (Status s = FindTarget(name, &target)) return s;
  std::string temporary;
  FileHandle file;
  if (SystemError error = CreateFileBeside(target.path, &temporary, &file))
    return FileStatus(error, kNotWritten);
  Status status = FillDatabase(temporary, target, build, notes, noteCount);
  if (status == 0) status = SettleDatabase(file, target.path, target.exists, target.facts);
  if (SystemError error = CloseFileHandle(file); error != 0 && status == 0)
    status = FileStatus(error, kNotWritten);
  if (status == 0) {
    // Looked at once more: what stands there now is what the rename replaces, and a link or
    // a directory put there meanwhile is refused. The rename replaces a link itself, never its
    // target.
    Target now;
    status = FindTarget(name, &now);
    if (status == 0 && now.path != target.path) status = kNotWritten;
    if (status == 0 && now.exists) status = CheckNoLogLeft(now.path);
  }
  if (status == 0) {
    if (SystemError error = RenameOver(temporary, target.path)) status = FileStatus(error, kNotWritten);
  }
  if (status != 0) {
    RemoveFile(temporary);
    // SQLite's journals of the new file, where a failure left one.
    for (const char* journal : {"-journal", "-wal", "-shm"}) RemoveFile(temporary + journal);
    return status;
  }
  // The rename itself reaches the disk with the directory.
  SyncDirectory(DataDirectory());
  return 0;
}

}  // namespace

bool IsWriterLeftover(std::string_view name) {
  auto isTemplateCharacter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (name.size() < 2 || name[0] != '.') return false;
  for (std::string_view journal : {"-journal", "-wal", "-shm"}) {
    if (name.size() > journal.size() && name.ends_with(journal)) {
      name.remove_suffix(journal.size());
      break;
    }
  }
  // ".", at least one character and ".NSF" of the database, ".", six of the template.
  if (name.size() < 1 + 5 + 7 || name[name.size() - 7] != '.') return false;
  bool made = true;
  for (std::size_t i = name.size() - 6; i < name.size(); ++i) made = made && isTemplateCharacter(name[i]);
  std::string_view database = name.substr(1, name.size() - 8);
  std::string_view ending = database.substr(database.size() - 4);
  bool nsf = ending[0] == '.' && (ending[1] | 0x20) == 'n' && (ending[2] | 0x20) == 's' &&
             (ending[3] | 0x20) == 'f';
  return made && nsf;
}

}  // namespace nnotes

using namespace nnotes;

Status WriteDatabase(const char* name, std::uint16_t build, const NoteRecord* notes,
                     std::uint32_t noteCount) {
  if (Status s = Failpoint("WriteDatabase")) return s;
  if (!RuntimeStarted()) return kNotStarted;
  if (!IsPlainName(name)) return kNameHasPath;
  if (noteCount > 0 && notes == nullptr) return kBadSetting;
  // A process that is not the writer already is for this one write.
  bool own = !HoldsWriterLock();
  Status status = TakeWriterLock();
  if (status == 0) status = Guarded([&]() { return Write(name, build, notes, noteCount); });
  if (own) ReleaseWriterLock();
  return status;
}

Status LockDatabases() {
  if (Status s = Failpoint("LockDatabases")) return s;
  if (!RuntimeStarted()) return kNotStarted;
  return Guarded([&]() { return TakeWriterLock(); });
}

Status CheckDatabaseFile(const char* name) {
  if (Status s = Failpoint("CheckDatabaseFile")) return s;
  if (!RuntimeStarted()) return kNotStarted;
  if (!IsPlainName(name)) return kNameHasPath;
  return Guarded([&]() -> Status {
    Target target;
    if (Status s = FindTarget(name, &target)) return s;
    return target.exists ? Status{0} : kNoDatabaseFile;
  });
}
