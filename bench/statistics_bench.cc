// Traversing a facility of many stored statistics, against a plain SQLite query of the same rows.
#include <sqlite3.h>
#include <stdlib.h>

#include <iterator>
#include <string>

#include "benchmark/benchmark.h"
#include "bench/generate.h"
#include "startup/nnotes.h"
#include "tests/testdata.h"

namespace {

constexpr int kStatistics = 10000;

// The generated data directory: 10,000 statistics in "Mail" beside as many in "Disk".
const testdata::TempDir& StoreDirectory() {
  // Removed with all it holds when the benchmarks end.
  static testdata::TempDir dir;
  static bool generated = [] {
    bench::GenerateStatisticsStore(dir.File("stats.db"), kStatistics, {"Disk", "Mail"});
    return true;
  }();
  (void)generated;
  return dir;
}

Status CountStatistic(void* context, const char*, const char*, std::uint16_t, const void*) {
  ++*static_cast<int*>(context);
  return 0;
}

void BM_TraverseStatistics(benchmark::State& state) {
  setenv("NNOTES_DATA", StoreDirectory().path().c_str(), 1);
  setenv("NNOTES_HOST_STATS", "0", 1);
  char program[] = "statistics_bench";
  char* argv[] = {program, nullptr};
  if (InitRuntime(1, argv) != 0) {
    state.SkipWithError("InitRuntime failed");
    return;
  }
  for (auto _ : state) {
    int count = 0;
    if (TraverseStatistics("Mail", nullptr, CountStatistic, &count) != 0 || count != kStatistics) {
      state.SkipWithError("the traversal did not see every statistic");
      break;
    }
  }
  TermRuntime();
  unsetenv("NNOTES_HOST_STATS");
  state.SetItemsProcessed(state.iterations() * kStatistics);
}
BENCHMARK(BM_TraverseStatistics)->Unit(benchmark::kMicrosecond);

// The same rows read afresh, as the traversal must: open the store, query, close.
void BM_PlainStatisticsQuery(benchmark::State& state) {
  std::string path = StoreDirectory().File("stats.db");
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_stmt* statement = nullptr;
    // Opened as the runtime opens the store: read-write, so that it could roll back a journal.
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_prepare_v2(db, "SELECT name, value FROM statistic WHERE facility = ?1 ORDER BY name",
                       -1, &statement, nullptr);
    sqlite3_bind_text(statement, 1, "Mail", -1, SQLITE_STATIC);
    int count = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_text(statement, 0));
      if (sqlite3_column_type(statement, 1) == SQLITE_TEXT) {
        benchmark::DoNotOptimize(sqlite3_column_text(statement, 1));
      } else {
        benchmark::DoNotOptimize(sqlite3_column_double(statement, 1));
      }
      ++count;
    }
    sqlite3_finalize(statement);
    sqlite3_close_v2(db);
    if (count != kStatistics) {
      state.SkipWithError("the query did not see every statistic");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kStatistics);
}
BENCHMARK(BM_PlainStatisticsQuery)->Unit(benchmark::kMicrosecond);

// Formatting numbers of every shape the store holds: whole, fractional, large, small.
void BM_FormatStatistic(benchmark::State& state) {
  setenv("NNOTES_DATA", StoreDirectory().path().c_str(), 1);
  char program[] = "statistics_bench";
  char* argv[] = {program, nullptr};
  if (InitRuntime(1, argv) != 0) {
    state.SkipWithError("InitRuntime failed");
    return;
  }
  const double numbers[] = {12, 0.5, 123456.75, 1e23, 0.0001, 9007199254740992.0, 1.0 / 3};
  char name[80], value[80];
  for (auto _ : state) {
    for (const double& number : numbers) {
      benchmark::DoNotOptimize(
          FormatStatistic("Mail", "Dead", kValueNumber, &number, name, 79, value, 79));
    }
  }
  TermRuntime();
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(std::size(numbers)));
}
BENCHMARK(BM_FormatStatistic);

}  // namespace
