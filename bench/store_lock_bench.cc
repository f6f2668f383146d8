// A store held locked for good by WAL read marks: how long marlowd's pass waits for it, and how
// soon a stop request ends the task meanwhile.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <sstream>
#include <string>
#include <thread>

#include "benchmark/benchmark.h"
#include "tests/documents.h"
#include "tests/e2e.h"
#include "tests/testdata.h"

namespace {

// Each iteration starts marlowd on a store whose read marks are held, lets it run two locked
// passes, and stops it: the manual time is the stop's, from SIGTERM to the task's end;
// pass_seconds is the last pass's duration by the state file (about 1 s, six facilities).
void BM_StopWhileTheStoreIsLocked(benchmark::State& state) {
  testdata::TempDir dir;
  testdata::CreateDatabase(dir.File("NAMES.NSF"), 100);
  std::string sql = documents::Server(1, 1);
  int id = 2;
  for (const char* statistic : {"Mail.Dead", "Server.Users", "Replica.Failed",
                                "Comm.NumOld SessionsClosed", "Mem.Free", "Disk.C.Free"})
    sql += documents::StatisticMonitor(3, id++, statistic, ">", 1000);
  testdata::RunSql(dir.File("NAMES.NSF"), sql);
  std::string store = dir.File("stats.db");
  testdata::CreateStatisticsStore(store);
  testdata::SetStatistic(store, "Mail", "Dead", "5");
  pid_t locker = e2e::LockDatabase(store, true);
  if (locker < 0) {
    state.SkipWithError("the read marks could not be locked");
    return;
  }
  double passSeconds = 0;
  for (auto _ : state) {
    e2e::Options options;
    options.environment = {"NNOTES_DATA=" + dir.path(), "NNOTES_TICK_MS=20",
                           "NNOTES_HOST_STATS=0"};
    e2e::Process task(MARLOWD_PATH, options);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    passSeconds = e2e::PassDuration(dir.File("marlowd.prom"));
    auto start = std::chrono::steady_clock::now();
    task.Signal(SIGTERM);
    e2e::Result result = task.Wait();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (result.exitStatus != 0) {
      state.SkipWithError("marlowd did not end normally");
      break;
    }
  }
  kill(locker, SIGKILL);
  waitpid(locker, nullptr, 0);
  state.counters["pass_seconds"] = passSeconds;
}
BENCHMARK(BM_StopWhileTheStoreIsLocked)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
