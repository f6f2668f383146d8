// The body of the marlowd add-in task: load, report, publish, then monitor until told to stop.
#include "monitor/task.h"

#include <cstdint>
#include <cstdio>
#include <new>

#include "config/loader.h"
#include "config/model.h"
#include "config/report.h"
#include "config/tuning.h"
#include "monitor/carry.h"
#include "monitor/evaluate.h"
#include "monitor/state.h"
#include "startup/messages.h"

namespace {

constexpr Status kTaskStatusBits = 0x3FFF;   // the two high bits of a status are not the task's

// Releases ForwardList; every way out of TaskMain after its allocation comes through here.
void FreeForwardList() {
  delete[] ForwardList;
  ForwardList = nullptr;
}

}  // namespace

void RunMonitoringPass() {
  BeginPassRecord();
  BeginLevelPass();
  for (const FacilityEntry& facility : FacilityTable) {
    if (facility.monitored == 0) continue;
    // One facility that cannot be read does not stop the pass; the state file tells of it.
    RecordTraversal(facility.name,
                    TraverseStatistics(facility.name, nullptr, EvaluateStatistic, nullptr));
  }
  EndLevelPass();
  EndPassRecord();
}

Status TaskMain(TaskModule, int, char**) {
  // 1. The forwarding list, zero-filled; without it nothing else happens.
  ForwardList = new (std::nothrow) ForwardEntry[kForwardRows]();
  if (ForwardList == nullptr) {
    std::fputs("DBG: cannot get memory!\n", stderr);
    std::fflush(stderr);
    return kNoMemoryAtStart;
  }

  // 2-4. Status line, start message with the build's date and time, status line.
  SetTaskStatus(kMsgInitializing);
  LogMessage(kMsgStarted, 0, __DATE__, __TIME__);
  SetTaskStatus(kMsgWaiting);
  // The state file counts intervals in seconds; without the runtime's unit, its default.
  std::uint32_t unitMs = 1000;
  if (GetIntervalUnit(&unitMs) != 0) unitMs = 1000;
  StartStateRecord(unitMs);

  // 5. The configuration; a failed load has logged why. A task that cannot read its
  // configuration does not run, and says so by its status rather than succeed quietly. What an
  // earlier run in the same process read is forgotten first: a restart in place that runs this
  // routine again (not an exec) must find the model as a new process does.
  ResetConfiguration();
  if ((static_cast<std::uint32_t>(LoadConfiguration()) & 0xFFFF) != 0) {
    LogMessage(kMsgLoadError, 0);
    // The task ends here too: the state file must not go on saying that it runs, nor forget
    // what the last run knew.
    WriteFailedStart(StateFilePath());
    // The list is freed on this way out as well, or every failed load would leak it.
    FreeForwardList();
    return kConfigurationUnread;
  }
  // The tuning of thresholds, beside the configuration; without it every threshold compares as
  // its document says, which the reader has said on standard error.
  LoadTuning();
  ResetLevels();

  // 6-7. The report and the number of rules.
  PrintConfiguration();
  LogMessage(kMsgForwardCount, 0, ForwardCount);
  // A negative interval is no configuration error, but the task never passes: say so once.
  if (MonitorInterval < 0) {
    std::fprintf(stderr, "marlowd: the monitoring interval is %ld: no pass is ever made\n",
                 static_cast<long>(MonitorInterval));
    std::fflush(stderr);
  }

  // Every threshold the state file tells of from now on, with what the last run knew of it
  // and its alarm where the task is asked to carry them over: before the file is written anew.
  ListThresholdRecords();
  CarryOverFromStateFile(StateFilePath());

  // 8. Announce the task through its one statistic.

  Status status = PublishStatistic("Server", "Administrator", 1, kValueText, "Korvane 4.10");
  if (status != 0) {
    WriteStopState();
    FreeForwardList();
    // A status made only of the two high bits would read as success once they are cleared;
    // it is handed on whole, so that the failure still ends the task as one.
    return (status & kTaskStatusBits) != 0 ? status & kTaskStatusBits : status;
  }

  // The file says from now on that the task runs, before its first pass.
  WriteStartState();

  // 9-11. Monitor until told to stop; the runtime does the waiting inside its two calls.
  if (ShouldTaskStop() == 0) {
    for (;;) {
      if (MonitorInterval == 0) break;
      if (HasIntervalElapsed(MonitorInterval) != 0) RunMonitoringPass();
      if (ShouldTaskStop() != 0) break;
    }
  }

  // 12. The normal end, told first in the state file; a task that restarts in place runs on.
  if (ShouldTaskRestart() != 0) {
    WriteRestartState();
  } else {
    WriteStopState();
  }
  SetTaskStatus(kMsgTerminating);
  LogMessage(kMsgTerminated, 0);
  FreeForwardList();
  return 0;
}
