// Costs of the monitoring task: one statistic's evaluation, a pass over a large facility, a forwarded command.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "benchmark/benchmark.h"
#include "config/model.h"
#include "monitor/evaluate.h"
#include "monitor/task.h"
#include "startup/nnotes.h"
#include "tests/testdata.h"

namespace {

constexpr int kStoredStatistics = 10000;

// The runtime started on a data directory without host statistics, for one benchmark.
class Runtime {
 public:
  explicit Runtime(const std::string& data) {
    setenv("NNOTES_DATA", data.c_str(), 1);
    setenv("NNOTES_HOST_STATS", "0", 1);
    char program[] = "monitor_bench";
    char* argv[] = {program, nullptr};
    started_ = InitRuntime(1, argv) == 0;
  }
  ~Runtime() {
    if (started_) TermRuntime();
  }
  bool started() const { return started_; }

 private:
  bool started_;
};

// Sends standard error (the trace lines) to /dev/null while it lives.
class QuietStderr {
 public:
  QuietStderr() {
    std::fflush(stderr);
    saved_ = dup(2);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(null);
  }
  ~QuietStderr() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
  }

 private:
  int saved_;
};

// A fresh model with one Mail threshold and the given forwarding rules.
void SetUpModel(char op, std::int32_t threshold,
                std::initializer_list<ForwardEntry> rules = {}) {
  ResetConfiguration();
  ForwardList = new ForwardEntry[kForwardRows]();
  for (const ForwardEntry& rule : rules) ForwardList[ForwardCount++] = rule;
  for (ThresholdEntry& entry : MailTable) {
    if (std::strcmp(entry.statName, "Dead") != 0) continue;
    entry.active = 1;
    entry.op = op;
    entry.threshold = threshold;
  }
  FacilityTable[7].monitored = 1;   // Mail
}

void TearDownModel() {
  delete[] ForwardList;
  ForwardList = nullptr;
  ResetConfiguration();
}

ForwardEntry Rule(char eventType, char severityClass, const char* command, const char* arguments) {
  ForwardEntry rule{};
  rule.eventType = eventType;
  rule.severityClass = severityClass;
  std::strncpy(rule.command, command, sizeof rule.command - 1);
  std::strncpy(rule.arguments, arguments, sizeof rule.arguments - 1);
  return rule;
}

// A statistic that no active threshold names: formatted, routed, looked up, passed over.
void BM_EvaluateWithoutEntry(benchmark::State& state) {
  testdata::TempDir dir;
  Runtime runtime(dir.path());
  if (!runtime.started()) return state.SkipWithError("InitRuntime failed");
  SetUpModel('>', 10);
  double value = 5;
  for (auto _ : state)
    benchmark::DoNotOptimize(EvaluateStatistic(nullptr, "Mail", "Waiting", kValueNumber, &value));
  TearDownModel();
}
BENCHMARK(BM_EvaluateWithoutEntry);

// A statistic with an active threshold that stays below it: formatted, traced, compared.
void BM_EvaluateTracedWithoutTransition(benchmark::State& state) {
  testdata::TempDir dir;
  Runtime runtime(dir.path());
  if (!runtime.started()) return state.SkipWithError("InitRuntime failed");
  SetUpModel('>', 10, {Rule('M', 'B', "true", "{StatName} {Value}")});
  QuietStderr quiet;
  double value = 5;
  for (auto _ : state)
    benchmark::DoNotOptimize(EvaluateStatistic(nullptr, "Mail", "Dead", kValueNumber, &value));
  TearDownModel();
}
BENCHMARK(BM_EvaluateTracedWithoutTransition);

// One monitoring pass over a facility of 10,000 stored statistics, one of them traced.
void BM_MonitoringPass(benchmark::State& state) {
  testdata::TempDir dir;
  std::string store = dir.File("stats.db");
  testdata::CreateStatisticsStore(store);
  std::string sql = "BEGIN;";
  for (int i = 1; i < kStoredStatistics; ++i)
    sql += "INSERT INTO statistic VALUES ('Mail', 'Stat" + std::to_string(i) + "', " +
           std::to_string(i) + ");";
  sql += "INSERT INTO statistic VALUES ('Mail', 'Dead', 3); COMMIT;";
  testdata::RunSql(store, sql);
  Runtime runtime(dir.path());
  if (!runtime.started()) return state.SkipWithError("InitRuntime failed");
  SetUpModel('>', 10);
  QuietStderr quiet;
  for (auto _ : state) RunMonitoringPass();
  state.SetItemsProcessed(state.iterations() * kStoredStatistics);
  TearDownModel();
}
BENCHMARK(BM_MonitoringPass)->Unit(benchmark::kMillisecond);

// One monitoring pass over six facilities of 20 stored statistics each, in a WAL store, as a
// task runs it: the pass, then ShouldTaskStop (which ends the pass).
void BM_PassOverSixFacilities(benchmark::State& state) {
  testdata::TempDir dir;
  std::string store = dir.File("stats.db");
  testdata::CreateStatisticsStore(store);
  std::string sql = "PRAGMA journal_mode = WAL; BEGIN;";
  for (const char* facility : {"Mem", "Disk", "Server", "Replica", "Mail", "Comm"})
    for (int i = 0; i < 20; ++i)
      sql += "INSERT INTO statistic VALUES ('" + std::string(facility) + "', 'Stat" +
             std::to_string(i) + "', " + std::to_string(i) + ");";
  sql += "INSERT INTO statistic VALUES ('Mail', 'Dead', 3); COMMIT;";
  testdata::RunSql(store, sql);
  Runtime runtime(dir.path());
  if (!runtime.started()) return state.SkipWithError("InitRuntime failed");
  SetUpModel('>', 10);
  for (int facility : {2, 4, 5, 6, 7, 8}) FacilityTable[facility].monitored = 1;
  QuietStderr quiet;
  for (auto _ : state) {
    RunMonitoringPass();
    ShouldTaskStop();
  }
  TearDownModel();
}
BENCHMARK(BM_PassOverSixFacilities)->Unit(benchmark::kMicrosecond);

// A crossing that runs its one abnormal rule, "true Mail.Dead 12": the whole way from the
// evaluation to the command's end. Against BM_BareSystem, the difference is the delay that
// the task adds before the command starts.
void BM_CrossingToCommand(benchmark::State& state) {
  testdata::TempDir dir;
  Runtime runtime(dir.path());
  if (!runtime.started()) return state.SkipWithError("InitRuntime failed");
  SetUpModel('>', 10, {Rule('M', 'B', "true", "{StatName} {Value}")});
  ThresholdEntry* dead = &MailTable[0];
  QuietStderr quiet;
  double value = 12;
  for (auto _ : state) {
    dead->alarmed = 0;
    EvaluateStatistic(nullptr, "Mail", "Dead", kValueNumber, &value);
  }
  TearDownModel();
}
BENCHMARK(BM_CrossingToCommand)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The command processor alone running the same kind of line.
void BM_BareSystem(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::system("true"));
}
BENCHMARK(BM_BareSystem)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
