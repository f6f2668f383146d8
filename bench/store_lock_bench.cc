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

// Holds the read marks of store's -shm (lock bytes 123 to 127) until killed, with a connection
// of its own open; answers its process, or -1.
pid_t HoldReadMarks(const std::string& store) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t locker = fork();
  if (locker == 0) {
    sqlite3* db = nullptr;
    bool locked = sqlite3_open(store.c_str(), &db) == SQLITE_OK &&
                  sqlite3_exec(db, "PRAGMA journal_mode = WAL; SELECT * FROM statistic;", nullptr,
                               nullptr, nullptr) == SQLITE_OK;
    int shm = open((store + "-shm").c_str(), O_RDWR | O_CLOEXEC);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 123;
    lock.l_len = 5;
    char byte = locked && shm >= 0 && fcntl(shm, F_SETLK, &lock) == 0 ? 1 : 0;
    if (write(ready[1], &byte, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char byte = 0;
  bool locked = read(ready[0], &byte, 1) == 1 && byte == 1;
  close(ready[0]);
  close(ready[1]);
  if (!locked && locker > 0) {
    kill(locker, SIGKILL);
    waitpid(locker, nullptr, 0);
    return -1;
  }
  return locker;
}

double PassDuration(const std::string& stateFile) {
  std::istringstream state(e2e::ReadFile(stateFile));
  for (std::string line; std::getline(state, line);) {
    const std::string name = "marlow_pass_duration_seconds ";
    if (line.rfind(name, 0) == 0) return std::stod(line.substr(name.size()));
  }
  return -1;
}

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
  pid_t locker = HoldReadMarks(store);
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
    passSeconds = PassDuration(dir.File("marlowd.prom"));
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
