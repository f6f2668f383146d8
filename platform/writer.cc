// Databases written whole: a new SQLite file beside the old one, renamed into its place.
#include <sqlite3.h>

#include <cmath>
#include <cstring>
#include <string>

#include "platform/os.h"

namespace nnotes {
namespace {

constexpr std::uint16_t kTypeText = 0x0001;
constexpr std::uint16_t kTypeNumber = 0x0002;
// Whole numbers up to 2^53 are stored as INTEGER, as people write them; they read back the same.
constexpr double kLargestExactInteger = 9007199254740992.0;

constexpr const char* kSchema =
    "PRAGMA journal_mode = OFF;"
    "PRAGMA synchronous = OFF;"
    "BEGIN;"
    "CREATE TABLE info (build INTEGER NOT NULL);"
    "CREATE TABLE note (id INTEGER PRIMARY KEY, class INTEGER NOT NULL DEFAULT 1);"
    "CREATE TABLE item (note INTEGER NOT NULL REFERENCES note(id), seq INTEGER NOT NULL,"
    " name TEXT NOT NULL, value, PRIMARY KEY (note, seq));";

// Where a database goes and what the file there is now.
struct Target {
  std::string path;
  bool exists = false;
  FileFacts info;
};

// Finds the file of name in the data directory as OpenDatabase does, and looks at it without
// following a link: a link, or anything but a regular file, is refused.
Status FindTarget(const char* name, Target* target) {
  const std::string& directory = DataDirectory();
  std::string file = FindDatabaseFile(directory, name);
  target->path = JoinPath(directory, file.empty() ? std::string(name) : file);
  if (SystemError error = LookAtPath(target->path, &target->info)) {
    if (!IsMissing(error)) return kNotWritten;
    target->exists = false;
    return 0;
  }
  target->exists = true;
  if (!target->info.regular) return kNotRegularFile;
  return 0;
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
      if (number == std::trunc(number) && std::fabs(number) <= kLargestExactInteger)
        sqlite3_bind_int64(statement, column, static_cast<sqlite3_int64>(number));
      else
        sqlite3_bind_double(statement, column, number);
      return;
    }
  }
  sqlite3_bind_blob(statement, column, bytes, static_cast<int>(length), SQLITE_TRANSIENT);
}

// Fills the new file at path with the schema, build and documents; answers 0 or a status.
Status FillDatabase(const std::string& path, std::uint16_t build, const NoteRecord* notes,
                    std::uint32_t noteCount) {
  sqlite3* db = nullptr;
  sqlite3_stmt* info = nullptr;
  sqlite3_stmt* note = nullptr;
  sqlite3_stmt* item = nullptr;
  Status status = kNotWritten;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK)
    rc = sqlite3_prepare_v2(db, "INSERT INTO info (build) VALUES (?1)", -1, &info, nullptr);
  if (rc == SQLITE_OK)
    rc = sqlite3_prepare_v2(db, "INSERT INTO note (id, class) VALUES (?1, ?2)", -1, &note, nullptr);
  if (rc == SQLITE_OK)
    rc = sqlite3_prepare_v2(db, "INSERT INTO item (note, seq, name, value) VALUES (?1, ?2, ?3, ?4)",
                            -1, &item, nullptr);
  if (rc != SQLITE_OK) goto end;
  sqlite3_bind_int(info, 1, build);
  if (sqlite3_step(info) != SQLITE_DONE) goto end;
  for (std::uint32_t i = 0; i < noteCount; ++i) {
    const NoteRecord& record = notes[i];
    // Ids are 1 to 4294967295, each once; a repeated id is refused by the primary key.
    if (record.id == 0 || (record.itemCount > 0 && record.items == nullptr)) {
      status = kBadSetting;
      goto end;
    }
    sqlite3_bind_int64(note, 1, record.id);
    sqlite3_bind_int(note, 2, record.noteClass);
    if (sqlite3_step(note) != SQLITE_DONE) goto end;
    sqlite3_reset(note);
    for (std::uint32_t j = 0; j < record.itemCount; ++j) {
      const ItemRecord& one = record.items[j];
      sqlite3_bind_int64(item, 1, record.id);
      sqlite3_bind_int64(item, 2, j + 1);
      sqlite3_bind_text(item, 3, one.name != nullptr ? one.name : "", one.nameLength,
                        SQLITE_TRANSIENT);
      BindValue(item, 4, one);
      if (sqlite3_step(item) != SQLITE_DONE) goto end;
      sqlite3_reset(item);
    }
  }
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) status = 0;
end:
  if (sqlite3_errcode(db) == SQLITE_NOMEM) status = kNoMemory;
  sqlite3_finalize(info);
  sqlite3_finalize(note);
  sqlite3_finalize(item);
  if (sqlite3_close(db) != SQLITE_OK && status == 0) status = kNotWritten;
  return status;
}

Status Write(const char* name, std::uint16_t build, const NoteRecord* notes,
             std::uint32_t noteCount) {
  Target target;
  if (Status s = FindTarget(name, &target)) return s;
  std::string temporary;
  FileHandle handle;
  if (SystemError error = CreateFileBeside(target.path, &temporary, &handle))
    return FileStatus(error, kNotWritten);
  Status status = FillDatabase(temporary, build, notes, noteCount);
  if (status == 0) status = SettleNewFile(handle, target.exists, target.info);
  if (!CloseFileHandle(handle) && status == 0) status = kNotWritten;
  if (status == 0) {
    // Looked at once more: what stands there now is what the rename replaces, and a link or
    // a directory put there meanwhile is refused. The rename replaces a link itself, never its
    // target.
    Target now;
    status = FindTarget(name, &now);
    if (status == 0 && now.path != target.path) status = kNotWritten;
  }
  if (status == 0 && RenameOver(temporary, target.path) != 0) status = kNotWritten;
  if (status != 0) {
    RemoveFile(temporary);
    return status;
  }
  // The rename itself reaches the disk with the directory.
  SyncDirectory(DataDirectory());
  return 0;
}

}  // namespace
}  // namespace nnotes

using namespace nnotes;

Status WriteDatabase(const char* name, std::uint16_t build, const NoteRecord* notes,
                     std::uint32_t noteCount) {
  if (Status s = Failpoint("WriteDatabase")) return s;
  if (!RuntimeStarted()) return kNotStarted;
  if (!IsPlainName(name)) return kNameHasPath;
  if (noteCount > 0 && notes == nullptr) return kBadSetting;
  return Guarded([&]() { return Write(name, build, notes, noteCount); });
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
