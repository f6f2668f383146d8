// Generates large databases of the runtime's schema for the benchmarks, and walks them.
#ifndef MARLOW_BENCH_GENERATE_H_
#define MARLOW_BENCH_GENERATE_H_

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "startup/nnotes.h"
#include "tests/testdata.h"

namespace bench {

// Writes a database at path (build 400) holding documents notes 1..documents, each of class 1
// with itemsPerDocument items: item 1 is "Form" with the text form, the others alternate
// texts, whole numbers and fractions, as configuration documents do.
inline void GenerateDatabase(const std::string& path, int documents, int itemsPerDocument,
                             const std::string& form = "Memo") {
  testdata::CreateDatabase(path, 400);
  sqlite3* db = nullptr;
  sqlite3_stmt* note = nullptr;
  sqlite3_stmt* item = nullptr;
  std::string error;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, "PRAGMA synchronous = OFF; BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "INSERT INTO note (id, class) VALUES (?1, 1)", -1, &note, nullptr) !=
          SQLITE_OK ||
      sqlite3_prepare_v2(db, "INSERT INTO item (note, seq, name, value) VALUES (?1, ?2, ?3, ?4)",
                         -1, &item, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db);
  }
  for (int id = 1; error.empty() && id <= documents; ++id) {
    sqlite3_bind_int(note, 1, id);
    if (sqlite3_step(note) != SQLITE_DONE) error = sqlite3_errmsg(db);
    sqlite3_reset(note);
    for (int seq = 1; error.empty() && seq <= itemsPerDocument; ++seq) {
      std::string name = seq == 1 ? "Form" : "Item" + std::to_string(seq);
      std::string text = seq == 1 ? form : "Value " + std::to_string(id) + "." + std::to_string(seq);
      sqlite3_bind_int(item, 1, id);
      sqlite3_bind_int(item, 2, seq);
      sqlite3_bind_text(item, 3, name.c_str(), -1, SQLITE_TRANSIENT);
      if (seq == 1 || seq % 3 == 2) {
        sqlite3_bind_text(item, 4, text.c_str(), -1, SQLITE_TRANSIENT);
      } else if (seq % 3 == 0) {
        sqlite3_bind_int(item, 4, id * seq);
      } else {
        sqlite3_bind_double(item, 4, id / 7.0);
      }
      if (sqlite3_step(item) != SQLITE_DONE) error = sqlite3_errmsg(db);
      sqlite3_reset(item);
    }
  }
  if (error.empty() && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db);
  }
  sqlite3_finalize(note);
  sqlite3_finalize(item);
  sqlite3_close_v2(db);
  if (!error.empty()) throw std::runtime_error(path + ": " + error);
}

// Writes a statistics store at path with count statistics in each of the given facilities,
// named "Stat00001" upwards, alternating numbers and texts.
inline void GenerateStatisticsStore(const std::string& path, int count,
                                    std::initializer_list<const char*> facilities) {
  testdata::CreateStatisticsStore(path);
  std::string sql = "BEGIN;\n";
  for (const char* facility : facilities) {
    for (int i = 1; i <= count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "Stat%05d", i);
      sql += "INSERT INTO statistic (facility, name, value) VALUES (" +
             testdata::Quote(facility) + ", '" + name + "', " +
             (i % 2 == 0 ? std::to_string(i) : "'text " + std::to_string(i) + "'") + ");\n";
    }
  }
  testdata::RunSql(path, sql + "COMMIT;");
}

struct Walk {
  DbHandle db;
  std::int64_t items;
};

inline Status CountItem(std::uint16_t, std::uint16_t, const char*, std::uint16_t, const void*,
                        std::uint32_t, void* param) {
  ++static_cast<Walk*>(param)->items;
  return 0;
}

// What the configuration loader does per document: open it, scan its items, close it.
inline Status VisitDocument(void* param, const void* match, const void*) {
  auto* walk = static_cast<Walk*>(param);
  NoteId id;
  std::memcpy(&id, static_cast<const char*>(match) + kMatchNoteIdOffset, sizeof id);
  NoteHandle note;
  if (Status status = OpenNote(walk->db, id, 0, &note)) return status;
  Status status = ScanNoteItems(note, CountItem, walk);
  CloseNote(note);
  return status;
}

// The runtime's own walk of the database name, as the loader makes it but with a routine that
// only counts: adds the items of every document to *items.
inline Status WalkDatabase(const char* name, std::int64_t* items) {
  Walk walk{0, 0};
  if (Status status = OpenDatabase(name, &walk.db)) return status;
  Status status = SearchDatabase(walk.db, nullptr, nullptr, 0, kNoteClassDocument, nullptr,
                                 VisitDocument, &walk, nullptr);
  CloseDatabase(walk.db);
  *items += walk.items;
  return status;
}

}  // namespace bench

#endif  // MARLOW_BENCH_GENERATE_H_
