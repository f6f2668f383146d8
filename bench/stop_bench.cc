// How soon marlowd stops, and how long a pass is held, whatever sits beside the statistics store
// or whatever its console does: a FIFO where a side file belongs, a console that takes nothing,
// and a restart that meets such a console.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>

#include "benchmark/benchmark.h"
#include "tests/documents.h"
#include "tests/e2e.h"
#include "tests/testdata.h"

namespace {

// A data directory whose one threshold, Mail.Dead > 10, is traced at every pass (Mail.Dead 5).
struct Directory {
  Directory() {
    testdata::CreateDatabase(dir.File("NAMES.NSF"), 100);
    testdata::RunSql(dir.File("NAMES.NSF"), documents::Server(1, 1) +
                                                documents::StatisticMonitor(3, 2, "Mail.Dead", ">", 10));
    testdata::CreateStatisticsStore(dir.File("stats.db"));
    testdata::SetStatistic(dir.File("stats.db"), "Mail", "Dead", "5");
  }
  e2e::Options Options() const {
    e2e::Options options;
    options.environment = {"NNOTES_DATA=" + dir.path(), "NNOTES_TICK_MS=20",
                           "NNOTES_HOST_STATS=0"};
    options.timeoutMs = 10000;
    return options;
  }
  testdata::TempDir dir;
};

// Stops task and answers the seconds from SIGTERM to its end; -1 when it did not end normally.
double StopSeconds(e2e::Process& task) {
  double seconds = 0;
  return task.SignalAndWait(SIGTERM, &seconds).exitStatus == 0 ? seconds : -1;
}

// Times the stop of task once it is blocked writing to a pipe (blocked says where), as the
// iteration's time; false, with the error given, when it never blocked or did not end normally.
bool TimeStopOnceBlocked(benchmark::State& state, e2e::Process& task, const char* blocked) {
  if (!e2e::WaitUntilBlockedInPipeWrite(task.pid(), 15000)) {
    state.SkipWithError(blocked);
    return false;
  }
  double seconds = StopSeconds(task);
  if (seconds < 0) {
    state.SkipWithError("marlowd did not end normally");
    return false;
  }
  state.SetIterationTime(seconds);
  return true;
}

// A FIFO at stats.db-journal of a rollback-journal store: the passes say once that the store
// cannot be read and go on; the manual time is the stop's, from SIGTERM to the task's end, and
// pass_seconds the last pass's duration by the state file.
void BM_StopWhileAFifoSitsAtTheJournal(benchmark::State& state) {
  Directory data;
  if (mkfifo(data.dir.File("stats.db-journal").c_str(), 0644) != 0) {
    state.SkipWithError("no FIFO");
    return;
  }
  double passSeconds = 0;
  for (auto _ : state) {
    e2e::Process task(MARLOWD_PATH, data.Options());
    if (!task.WaitForError("cannot be read: stats.db-journal is not a regular file", 15000) ||
        !e2e::WaitUntilMarkedAgain(data.dir.File("marlowd.prom"), 15000)) {
      state.SkipWithError("the task did not go on past the FIFO");
      break;
    }
    passSeconds = e2e::PassDuration(data.dir.File("marlowd.prom"));
    double seconds = StopSeconds(task);
    if (seconds < 0) {
      state.SkipWithError("marlowd did not end normally");
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.counters["pass_seconds"] = passSeconds;
}
BENCHMARK(BM_StopWhileAFifoSitsAtTheJournal)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Standard output and error full from the start: the task is blocked in its first console
// write when SIGTERM comes; the manual time is the stop's.
void BM_StopWhileTheConsoleStalls(benchmark::State& state) {
  Directory data;
  for (auto _ : state) {
    e2e::Options options = data.Options();
    options.stalledOutput = true;
    e2e::Process task(MARLOWD_PATH, options);
    if (!TimeStopOnceBlocked(state, task, "the task never blocked on its console")) break;
  }
}
BENCHMARK(BM_StopWhileTheConsoleStalls)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Standard error full from the start and no stop signal: the first pass is held in its first
// trace until the watchdog gives the console up. The manual time is that first pass, by the
// state file's longest pass.
void BM_StalledConsoleGivenUp(benchmark::State& state) {
  Directory data;
  for (auto _ : state) {
    std::string stateFile = data.dir.File("marlowd.prom");
    unlink(stateFile.c_str());
    e2e::Options options = data.Options();
    options.stalledError = true;
    e2e::Process task(MARLOWD_PATH, options);
    if (!e2e::WaitUntilMarkedAgain(stateFile, 15000)) {
      state.SkipWithError("the passes did not go on");
      break;
    }
    std::string text = e2e::ReadFile(stateFile);
    const std::string name = "\nmarlow_pass_duration_seconds_max ";
    std::size_t at = text.find(name);
    if (at == std::string::npos || StopSeconds(task) < 0) {
      state.SkipWithError("no longest pass, or marlowd did not end normally");
      break;
    }
    state.SetIterationTime(std::stod(text.substr(at + name.size())));
  }
}
BENCHMARK(BM_StalledConsoleGivenUp)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// A SIGHUP whose run ends while standard error stops taking anything (the crossing's command
// fills it): the restart is blocked in its line when SIGTERM comes; the manual time is the
// stop's, which ends the new run as soon as it has started.
void BM_StopDuringARestartWhoseConsoleStalls(benchmark::State& state) {
  Directory data;
  std::string out = data.dir.File("out.txt");
  std::ofstream(data.dir.File("fill.sh"))
      << "echo start >> " << out << "\nsleep 0.2\nfor size in 4096 1; do\n"
      << "  dd if=/dev/zero of=/proc/self/fd/3 bs=$size oflag=nonblock conv=notrunc 3>&2 "
         "2>/dev/null\ndone\n";
  testdata::RunSql(data.dir.File("NAMES.NSF"),
                   documents::Event(3, 3, "3", "1", "sh", data.dir.File("fill.sh")));
  testdata::SetStatistic(data.dir.File("stats.db"), "Mail", "Dead", "12");
  for (auto _ : state) {
    unlink(out.c_str());
    e2e::Process task(MARLOWD_PATH, data.Options());
    if (e2e::WaitForLines(out, 1, 15000).empty()) {
      state.SkipWithError("the command never ran");
      break;
    }
    task.StopReadingError();
    task.Signal(SIGHUP);
    if (!TimeStopOnceBlocked(state, task, "the restart never blocked on its console")) break;
  }
}
BENCHMARK(BM_StopDuringARestartWhoseConsoleStalls)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
