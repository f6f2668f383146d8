// Walking a large database through the runtime, against a plain SQLite query of the same rows.
#include <sqlite3.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "benchmark/benchmark.h"
#include "bench/generate.h"
#include "startup/nnotes.h"
#include "tests/testdata.h"

namespace {

constexpr int kDocuments = 100000;
constexpr int kItemsPerDocument = 25;
// A bare name: the walk opens it as it stands, with NNOTES_DATA naming its directory, while the
// plain query needs the full path from dir.File.
constexpr const char* kDatabase = "load.nsf";

// The generated data directory, made once per run of the benchmarks.
const testdata::TempDir& LoadDirectory() {
  // Removed with all it holds when the benchmarks end.
  static testdata::TempDir dir;
  // The initializer of a function-local static runs once, so whichever benchmark calls first pays
  // for the generation, before its timed loop starts.
  static bool generated = [] {
    bench::GenerateDatabase(dir.File(kDatabase), kDocuments, kItemsPerDocument);
    return true;
  }();
  (void)generated;
  return dir;
}

void BM_SearchAndScanItems(benchmark::State& state) {
  const testdata::TempDir& dir = LoadDirectory();
  setenv("NNOTES_DATA", dir.path().c_str(), 1);
  char program[] = "load_bench";
  char* argv[] = {program, nullptr};
  if (InitRuntime(1, argv) != 0) {
    state.SkipWithError("InitRuntime failed");
    return;
  }
  for (auto _ : state) {
    // WalkDatabase adds to the count it is given, so each iteration starts again from zero; a full
    // walk gives 100000 * 25 = 2,500,000.
    std::int64_t items = 0;
    if (bench::WalkDatabase(kDatabase, &items) != 0 ||
        items != std::int64_t{kDocuments} * kItemsPerDocument) {
      state.SkipWithError("the walk did not see every item");
      // Leaves the loop rather than the function, so that TermRuntime still runs.
      break;
    }
  }
  TermRuntime();
  state.SetItemsProcessed(state.iterations() * kDocuments * kItemsPerDocument);
}
BENCHMARK(BM_SearchAndScanItems)->Unit(benchmark::kMillisecond);

// The same rows in the same order, read by one query, each value looked at by its type.
void BM_PlainQuery(benchmark::State& state) {
  std::string path = LoadDirectory().File(kDatabase);
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_stmt* statement = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_prepare_v2(db,
                       "SELECT item.name, item.value FROM note JOIN item ON item.note = note.id "
                       "WHERE note.class & 1 ORDER BY note.id, item.seq",
                       -1, &statement, nullptr);
    std::int64_t items = 0, bytes = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      bytes += sqlite3_column_bytes(statement, 0);
      // The type is asked for before any column call that could convert the value, as SQLite
      // leaves it undefined afterwards. Of the generated items, 1 and 2 are text, 3 is an integer
      // and 4 a float.
      switch (sqlite3_column_type(statement, 1)) {
        case SQLITE_TEXT:
          benchmark::DoNotOptimize(sqlite3_column_text(statement, 1));
          // Asked for after sqlite3_column_text, so this is the length of the UTF-8 text.
          bytes += sqlite3_column_bytes(statement, 1);
          break;
        case SQLITE_INTEGER:
        case SQLITE_FLOAT:
          benchmark::DoNotOptimize(sqlite3_column_double(statement, 1));
          break;
        default:
          benchmark::DoNotOptimize(sqlite3_column_blob(statement, 1));
      }
      ++items;
    }
    sqlite3_finalize(statement);
    sqlite3_close_v2(db);
    benchmark::DoNotOptimize(bytes);
    // A failed open, prepare or step shows up here too, because the loop then ends short of
    // 2,500,000 rows.
    if (items != std::int64_t{kDocuments} * kItemsPerDocument) {
      state.SkipWithError("the query did not see every item");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kDocuments * kItemsPerDocument);
}
BENCHMARK(BM_PlainQuery)->Unit(benchmark::kMillisecond);

}  // namespace
