// Writes data directories for tests, examples and benchmarks: databases and statistics stores from SQL.
#include "tests/testdata.h"

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace testdata {

// Builds throwaway directories, small mounted file systems and SQLite files, and can read a SQLite
// file back as text for an exact comparison. The directory and mount classes tie cleanup to object
// lifetime, and a scratch file system is mounted on a directory of the first class. The schema and
// statistic writers compose SQL and hand it to one runner, which opens and closes its own
// connection per call, so nothing stays open between calls. Failures surface as
// std::runtime_error, except that a refused mount is recorded for the caller to query.
TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") +
                        "/marlow-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so path_ may be taken from pattern only
  // after this call. An empty TMPDIR counts as unset.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot create a temporary directory from " + pattern);
  }
  path_ = pattern;
}

// The error_code overload reports a failure instead of throwing, which a destructor must not do.
TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// Both TempDir members exist before this body runs. A failed mount does not throw: mounted_ stays
// false and why_ holds the reason.
ScratchFs::ScratchFs(int mebibytes, FileTimes times) {
  if (times == FileTimes::kFine) {
    std::string options = "size=" + std::to_string(mebibytes) + "m,mode=0755";
    if (mount("marlow-test", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      why_ = "cannot mount a tmpfs on " + dir_.path() + ": " + std::strerror(errno);
    }
    return;
  }
  // Inodes of 128 bytes have no room for the fractions of a second.
  std::string image = image_.File("fs.img");
  // The image lives in its own directory because the mount hides whatever dir_ holds. -F lets mkfs
  // work on a plain file rather than a device, and && keeps a failed mkfs from reaching the mount.
  std::string command = "mkfs.ext4 -q -F -I 128 -O ^has_journal '" + image + "' " +
                        std::to_string(mebibytes) + "M >/dev/null 2>&1 && mount -o loop '" +
                        image + "' '" + dir_.path() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) == 0) {
    mounted_ = true;
  } else {
    why_ = "cannot make and mount an ext4 image of whole-second times on " + dir_.path();
  }
}

// The body runs before the members are destroyed, so the mount is gone before dir_ removes its
// directory.
ScratchFs::~ScratchFs() {
  // Detached, so that a file a program left open there does not keep the directory busy; the
  // loop device goes with the last use.
  if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
}

void WriteMebibytes(const std::string& path, int mebibytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  std::string block(1024 * 1024, 'x');
  for (int i = 0; i < mebibytes; ++i) file.write(block.data(), static_cast<std::streamsize>(block.size()));
  file.close();
  // Checked after close, because the last buffered bytes may reach the disk only then; a full file
  // system shows up here. Earlier write errors stay set in the stream.
  if (!file) throw std::runtime_error("cannot write " + std::to_string(mebibytes) + " MiB to " + path);
}

// Statements run in order up to the first failure. Those before it stay committed unless sql opens
// a transaction of its own.
void RunSql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::string error;
  if (rc != SQLITE_OK) {
    error = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  } else {
    // A reader of another process may hold the file for a moment; wait rather than fail.
    sqlite3_busy_timeout(db, 5000);
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      error = message != nullptr ? message : sqlite3_errmsg(db);
    }
    sqlite3_free(message);
  }
  // A failed open can still leave a handle, so it is closed on both paths, and the throw waits
  // until then. The error text was copied beforehand, as SQLite owns the original.
  sqlite3_close_v2(db);
  if (!error.empty()) throw std::runtime_error(path + ": " + error);
}

// Opens read-only, so a missing file is an error and not a new empty database.
std::string ExactDump(const std::string& path, const std::string& notes) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error(path + ": cannot be opened");
  }
  auto each = [&](const std::string& sql, auto row) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
      throw std::runtime_error(path + ": " + sqlite3_errmsg(db));
    while (sqlite3_step(statement) == SQLITE_ROW) row(statement);
    sqlite3_finalize(statement);
  };
  // Each value is prefixed with its storage class, so integer 60 gives "integer 60" while 60.0
  // gives "real 404e000000000000". Every branch must return std::string, or the lambda's return
  // type cannot be deduced.
  auto value = [](sqlite3_stmt* statement, int column) {
    char text[40];
    std::string shown;
    switch (sqlite3_column_type(statement, column)) {
      case SQLITE_INTEGER:
        return "integer " + std::to_string(sqlite3_column_int64(statement, column));
      case SQLITE_FLOAT: {
        double number = sqlite3_column_double(statement, column);
        unsigned long long bits;
        std::memcpy(&bits, &number, sizeof bits);
        std::snprintf(text, sizeof text, "real %016llx", bits);
        return std::string(text);
      }
      case SQLITE_NULL:
        return std::string("null");
      default: {
        bool blob = sqlite3_column_type(statement, column) == SQLITE_BLOB;
        const unsigned char* bytes = static_cast<const unsigned char*>(
            blob ? sqlite3_column_blob(statement, column) : sqlite3_column_text(statement, column));
        shown = blob ? "blob " : "text ";
        // Hex keeps separators and unprintable bytes in the data from blurring the dump. An empty
        // blob has a null pointer, but the loop then runs zero times.
        for (int i = 0; i < sqlite3_column_bytes(statement, column); ++i) {
          std::snprintf(text, sizeof text, "%02x", bytes[i]);
          shown += text;
        }
        return shown;
      }
    }
  };
  each("PRAGMA user_version", [&](sqlite3_stmt* s) { out += "user_version " + value(s, 0) + "\n"; });
  each("PRAGMA application_id", [&](sqlite3_stmt* s) { out += "application_id " + value(s, 0) + "\n"; });
  std::vector<std::string> tables;
  // Sorted, so the order in which objects were created does not matter. An index SQLite makes for
  // a primary key has no SQL and shows "null" in the last column.
  each("SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY type, name",
       [&](sqlite3_stmt* s) {
         for (int i = 0; i < 4; ++i) out += value(s, i) + (i < 3 ? " | " : "\n");
         if (std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))) == "table")
           tables.push_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
       });
  for (const std::string& table : tables) {
    std::string sql = "SELECT * FROM \"" + table + "\"";
    // A note is identified by id in its own table but by note in item, hence two filters for the
    // same list.
    if (table == "note") sql += " WHERE id NOT IN (" + notes + ")";
    if (table == "item") sql += " WHERE note NOT IN (" + notes + ")";
    out += "table " + table + "\n";
    each(sql, [&](sqlite3_stmt* s) {
      for (int i = 0; i < sqlite3_column_count(s); ++i)
        out += value(s, i) + (i + 1 < sqlite3_column_count(s) ? " | " : "\n");
    });
  }
  sqlite3_close(db);
  return out;
}

// Needs the tables from CreateDatabase and an unused note id. It works once per file, since a
// second run fails on creating extra.
std::string RichDatabaseSql(int note) {
  std::string id = std::to_string(note);
  return "PRAGMA user_version = 7;"
         "CREATE TABLE extra (k INTEGER PRIMARY KEY, v);"
         "CREATE INDEX item_name ON item (name);"
         "CREATE VIEW forms AS SELECT note, value FROM item WHERE name = 'Form';"
         "CREATE TRIGGER extra_stamp AFTER INSERT ON extra BEGIN SELECT 1; END;"
         "INSERT INTO extra VALUES (1, NULL), (2, x'00ff'), (3, 9007199254740993), (4, 60.0);"
         "INSERT INTO note VALUES (" + id + ", 1);"
         "INSERT INTO item VALUES (" + id + ", 1, 'Form', 'Person'), (" + id + ", 4, 'Null', NULL),"
         " (" + id + ", 9, 'Big', 9007199254740993), (" + id + ", 10, 'Real', 60.0),"
         " (" + id + ", 11, 'Integer', 60), (" + id + ", 20, 'Zero', 0.0),"
         " (" + id + ", 30, 'Blob', x'0400abcd'), (" + id + ", 31, 'FullName', 'Ann');";
}

void SetReal(const std::string& path, int note, int seq, double value) {
  sqlite3* db = nullptr;
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK)
    rc = sqlite3_prepare_v2(db, "UPDATE item SET value = ?3 WHERE note = ?1 AND seq = ?2", -1,
                            &statement, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_bind_int(statement, 1, note);
    sqlite3_bind_int(statement, 2, seq);
    sqlite3_bind_double(statement, 3, value);
    // An UPDATE that matches no row still ends in SQLITE_DONE, so the change count is what reveals
    // a missing item.
    rc = sqlite3_step(statement) == SQLITE_DONE && sqlite3_changes(db) == 1 ? SQLITE_OK : SQLITE_ERROR;
  }
  // Copied before the close, since the message belongs to the connection.
  std::string error = rc == SQLITE_OK ? "" : sqlite3_errmsg(db);
  sqlite3_finalize(statement);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error(path + ": no item " + std::to_string(seq) + " of note " +
                                                std::to_string(note) + " set: " + error);
}

// The value column has no declared type, so SQLite stores each value in the class it was given and
// 60 stays distinct from 60.0. A file that already has these tables makes RunSql throw.
void CreateDatabase(const std::string& path, int build) {
  RunSql(path,
         "CREATE TABLE info (build INTEGER NOT NULL);\n"
         "CREATE TABLE note (\n"
         "  id    INTEGER PRIMARY KEY,\n"
         "  class INTEGER NOT NULL DEFAULT 1\n"
         ");\n"
         "CREATE TABLE item (\n"
         "  note  INTEGER NOT NULL REFERENCES note(id),\n"
         "  seq   INTEGER NOT NULL,\n"
         "  name  TEXT NOT NULL,\n"
         "  value,\n"
         "  PRIMARY KEY (note, seq)\n"
         ");\n"
         "INSERT INTO info (build) VALUES (" + std::to_string(build) + ");");
}

void CreateStatisticsStore(const std::string& path) {
  RunSql(path,
         "CREATE TABLE statistic (\n"
         "  facility TEXT NOT NULL,\n"
         "  name     TEXT NOT NULL,\n"
         "  value,\n"
         "  PRIMARY KEY (facility, name)\n"
         ");");
}

void SetStatistic(const std::string& path, const std::string& facility, const std::string& name,
                  const std::string& value) {
  // The primary key on facility and name makes a second call overwrite the first. value goes in
  // unquoted so that numbers stay numbers; text must come through Quote.
  RunSql(path, "INSERT OR REPLACE INTO statistic (facility, name, value) VALUES (" +
                   Quote(facility) + ", " + Quote(name) + ", " + value + ");");
}

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    // A quote inside a literal is written twice: it's becomes 'it''s'.
    if (c == '\'') quoted += '\'';
    quoted += c;
  }
  return quoted + "'";
}

}  // namespace testdata
