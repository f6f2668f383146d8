// Alarms carried across a restart: the raised thresholds of the last run's state file taken over.
#include "monitor/carry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/model.h"
#include "config/tuning.h"
#include "monitor/evaluate.h"
#include "monitor/state.h"
#include "monitor/state_reader.h"

namespace {

// The active entry that statistic ("Facility.Name") names; nullptr when no active threshold has
// that name.
ThresholdEntry* FindActiveEntry(const std::string& statistic) {
  std::size_t dot = statistic.find('.');
  if (dot == std::string::npos) return nullptr;
  for (int i = 0; i < kFacilityCount; ++i) {
    if (statistic.compare(0, dot, FacilityTable[i].name) != 0 ||
        std::strlen(FacilityTable[i].name) != dot) {
      continue;
    }
    const ThresholdTable& table = FacilityThresholds[i];
    for (int j = 0; j < table.count; ++j) {
      ThresholdEntry& entry = table.entries[j];
      if (entry.active != 0 && statistic.compare(dot + 1, std::string::npos, entry.statName) == 0)
        return &entry;
    }
  }
  return nullptr;
}

}  // namespace

int CarryOverAlarms(const std::vector<CarriedAlarm>& alarms) {
  int carried = 0;
  for (const CarriedAlarm& alarm : alarms) {
    ThresholdEntry* entry = FindActiveEntry(alarm.statistic);
    if (entry == nullptr || entry->alarmed != 0) continue;
    const ThresholdTuning* tuning = TuningInUse ? FindTuning(entry) : nullptr;
    bool share = tuning != nullptr && tuning->shareBase != nullptr;
    if ((alarm.op != '<' && alarm.op != '>') || entry->op != alarm.op ||
        (!share && static_cast<double>(entry->threshold) != alarm.threshold)) {
      continue;
    }
    if (tuning != nullptr) {
      // A file without levels is of a run without the tuning: its alarm was critical.
      LevelState state = alarm.hasLevel
                             ? LevelState{alarm.level, alarm.pendingLevel, alarm.pendingPasses}
                             : LevelState{kLevelCritical, kLevelCritical, 0};
      SetThresholdLevel(entry, state);
      RecordLevel(entry, state, alarm.threshold);
      if (state.level == kLevelNormal) continue;
    } else if (!alarm.alarm) {
      continue;
    }
    entry->alarmed = 1;
    RecordCarriedAlarm(entry, alarm.crossed, alarm.since);
    ++carried;
  }
  return carried;
}

void CarryOverFromStateFile(const char* statePath) {
  const char* setting = std::getenv(kKeepAlarmsVariable);
  if (setting == nullptr || setting[0] == '\0' || std::strcmp(setting, "0") == 0) return;
  if (std::strcmp(setting, "1") != 0) {
    std::fprintf(stderr, "marlowd: %s=%s is neither 1 nor 0; every alarm starts clear\n",
                 kKeepAlarmsVariable, setting);
    std::fflush(stderr);
    return;
  }
  // Without a state file there is nothing to carry over; StartStateRecord has said why.
  if (statePath[0] == '\0') return;
  StateReading state;
  std::string problem;
  // Only the task's own file: another user's could raise alarms that never were, or keep
  // returns from being forwarded.
  if (!ReadStateFile(statePath, true, &state, &problem)) {
    // The reader's reason names the file.
    std::fprintf(stderr, "marlowd: no alarms carried over: %s\n", problem.c_str());
    std::fflush(stderr);
    return;
  }
  std::vector<CarriedAlarm> alarms;
  for (const ThresholdReading& reading : state.thresholds) {
    bool pending = reading.hasLevel && reading.pendingPasses > 0;
    if ((!reading.alarm && !pending) || reading.op.size() != 1) continue;
    // A count past what any tuning asks for is held there; it only has to reach its passes.
    int passes = static_cast<int>(std::min(reading.pendingPasses, double{kMostPasses}));
    alarms.push_back({reading.statistic, reading.op[0], reading.threshold, reading.crossed,
                      reading.since, reading.alarm, reading.hasLevel, reading.level,
                      reading.pendingLevel,
                      passes});
  }
  int carried = CarryOverAlarms(alarms);
  std::fprintf(stderr, "marlowd: %d alarm(s) carried over from %s\n", carried, statePath);
  std::fflush(stderr);
}
