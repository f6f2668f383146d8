// Loading the configuration from a large directory, against the runtime's own walk of the same databases.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "benchmark/benchmark.h"
#include "bench/generate.h"
#include "config/loader.h"
#include "config/model.h"
#include "startup/nnotes.h"
#include "tests/documents.h"
#include "tests/testdata.h"

namespace {

// The directory holds as many documents as the load benchmark's database, nearly all of them
// memos; the configuration documents come behind them, and a few more in the event database.
constexpr int kDocuments = 100000;
constexpr int kItemsPerDocument = 25;
constexpr int kMonitors = 20;
constexpr int kRules = 20;

const testdata::TempDir& ConfigDirectory() {
  // Removed with all it holds when the benchmarks end.
  static testdata::TempDir dir;
  static bool generated = [] {
    std::string names = dir.File("NAMES.NSF");
    bench::GenerateDatabase(names, kDocuments, kItemsPerDocument);
    std::string sql = "BEGIN;\n" + documents::Server(kDocuments + 1, 60);
    int id = kDocuments + 2;
    for (int i = 0; i < kMonitors; ++i)
      sql += documents::StatisticMonitor(4, id++, i % 2 == 0 ? "Mail.Dead" : "Disk.C.Free", ">", i);
    for (int i = 0; i < kRules; ++i)
      sql += documents::Event(4, id++, "3", i % 2 == 0 ? "1" : "5", "echo", "CN=Hub/O=Corp");
    testdata::RunSql(names, sql + "COMMIT;\n");

    std::string events = dir.File("EVENTS4.NSF");
    testdata::CreateDatabase(events, 400);
    testdata::RunSql(events, "BEGIN;\n" + documents::Server(1, 5) +
                                 documents::StatisticMonitor(4, 2, "Mem.Free", "<", 100) +
                                 documents::Event(4, 3, "5", "2", "echo", "{StatName}") +
                                 "COMMIT;\n");
    return true;
  }();
  (void)generated;
  return dir;
}

bool StartRuntime(benchmark::State& state) {
  setenv("NNOTES_DATA", ConfigDirectory().path().c_str(), 1);
  char program[] = "config_bench";
  char* argv[] = {program, nullptr};
  if (InitRuntime(1, argv) == 0) return true;
  state.SkipWithError("InitRuntime failed");
  return false;
}

// Every load logs its version line; it goes to /dev/null so that the report stays readable.
int SilenceStdout() {
  std::fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  close(null);
  return saved;
}

void RestoreStdout(int saved) {
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
}

void BM_LoadConfiguration(benchmark::State& state) {
  if (!StartRuntime(state)) return;
  ForwardList = new ForwardEntry[kForwardRows]();
  int saved = SilenceStdout();
  for (auto _ : state) {
    ResetConfiguration();
    std::memset(ForwardList, 0, sizeof(ForwardEntry) * kForwardRows);
    if (LoadConfiguration() != 0 || ForwardCount != kRules + 1 || MonitorInterval != 5) {
      state.SkipWithError("the load did not read the whole configuration");
      break;
    }
  }
  RestoreStdout(saved);
  delete[] ForwardList;
  ForwardList = nullptr;
  ResetConfiguration();
  TermRuntime();
  state.SetItemsProcessed(state.iterations() * (kDocuments + 1 + kMonitors + kRules + 3));
}
BENCHMARK(BM_LoadConfiguration)->Unit(benchmark::kMillisecond);

void BM_WalkConfigDirectory(benchmark::State& state) {
  if (!StartRuntime(state)) return;
  for (auto _ : state) {
    std::int64_t items = 0;
    if (bench::WalkDatabase("NAMES.NSF", &items) != 0 ||
        bench::WalkDatabase("EVENTS4.NSF", &items) != 0 ||
        items < std::int64_t{kDocuments} * kItemsPerDocument) {
      state.SkipWithError("the walk did not see every item");
      break;
    }
  }
  TermRuntime();
  state.SetItemsProcessed(state.iterations() * (kDocuments + 1 + kMonitors + kRules + 3));
}
BENCHMARK(BM_WalkConfigDirectory)->Unit(benchmark::kMillisecond);

}  // namespace
