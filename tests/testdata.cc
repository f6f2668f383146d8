// Writes data directories for tests, examples and benchmarks: databases and statistics stores from SQL.
#include "tests/testdata.h"

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace testdata {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") +
                        "/marlow-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot create a temporary directory from " + pattern);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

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
  std::string command = "mkfs.ext4 -q -F -I 128 -O ^has_journal '" + image + "' " +
                        std::to_string(mebibytes) + "M >/dev/null 2>&1 && mount -o loop '" +
                        image + "' '" + dir_.path() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) == 0) {
    mounted_ = true;
  } else {
    why_ = "cannot make and mount an ext4 image of whole-second times on " + dir_.path();
  }
}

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
  if (!file) throw std::runtime_error("cannot write " + std::to_string(mebibytes) + " MiB to " + path);
}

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
  sqlite3_close_v2(db);
  if (!error.empty()) throw std::runtime_error(path + ": " + error);
}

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
  RunSql(path, "INSERT OR REPLACE INTO statistic (facility, name, value) VALUES (" +
                   Quote(facility) + ", " + Quote(name) + ", " + value + ");");
}

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') quoted += '\'';
    quoted += c;
  }
  return quoted + "'";
}

}  // namespace testdata
