// Alarms carried across a restart: what the last run's state file knew of each threshold, taken over.
#include "monitor/carry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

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

// The record's own text for a reason the file gave; a read threshold is not yet read by this run.
const char* UnreadReason(const std::string& reason) {
  for (const char* known : {kUnreadStoreUnreadable, kUnreadNoSuchStatistic, kUnreadPassedOver,
                            kUnreadTraversalFailed})
    if (reason == known) return known;
  return kUnreadNotYetRead;
}

// Whether kKeepAlarmsVariable asks for the last run's file; a value that is neither 1 nor 0 is
// said, when say holds, and asks for nothing.
bool KeepAlarmsAsked(bool say) {
  const char* setting = std::getenv(kKeepAlarmsVariable);
  if (setting == nullptr || setting[0] == '\0' || std::strcmp(setting, "0") == 0) return false;
  if (std::strcmp(setting, "1") == 0) return true;
  if (say) {
    std::fprintf(stderr, "marlowd: %s=%s is neither 1 nor 0; every alarm starts clear\n",
                 kKeepAlarmsVariable, setting);
    std::fflush(stderr);
  }
  return false;
}

}  // namespace

int CarryOverThresholds(const std::vector<CarriedThreshold>& thresholds) {
  ListThresholdRecords();
  std::set<const ThresholdEntry*> taken;
  int raised = 0;
  for (const CarriedThreshold& carried : thresholds) {
    ThresholdEntry* entry = FindActiveEntry(carried.statistic);
    if (entry == nullptr || !taken.insert(entry).second) continue;
    const ThresholdTuning* tuning = TuningInUse ? FindTuning(entry) : nullptr;
    bool share = tuning != nullptr && tuning->shareBase != nullptr;
    if ((carried.op != '<' && carried.op != '>') || entry->op != carried.op ||
        (!share && static_cast<double>(entry->threshold) != carried.threshold)) {
      taken.erase(entry);
      continue;
    }
    KnownThreshold known{};
    known.crossed = carried.crossed;
    known.since = carried.since;
    known.hasValue = carried.hasValue;
    known.value = static_cast<std::int32_t>(carried.value);
    known.storedText = carried.stored.c_str();
    known.unreadReason = UnreadReason(carried.unreadReason);
    known.readAt = carried.readAt;
    RecordKnownThreshold(entry, known);
    if (tuning != nullptr) {
      // A file without levels is of a run without the tuning: its alarm was critical.
      std::int32_t raisedLevel = carried.alarm ? kLevelCritical : kLevelNormal;
      LevelState state = carried.hasLevel
                             ? LevelState{carried.level, carried.pendingLevel, carried.pendingPasses}
                             : LevelState{raisedLevel, raisedLevel, 0};
      SetThresholdLevel(entry, state);
      RecordLevel(entry, state, carried.threshold);
      if (state.level != kLevelNormal) {
        entry->alarmed = 1;
        ++raised;
      }
    } else {
      // Beside tuned thresholds, an untuned one is at the level its crossing says, as a pass
      // records it; the file written before the first pass tells it so.
      if (TuningInUse) {
        std::int32_t level = carried.crossed ? kLevelCritical : kLevelNormal;
        RecordLevel(entry, {level, level, 0}, carried.threshold);
      }
      if (carried.alarm) {
        entry->alarmed = 1;
        ++raised;
      }
    }
  }
  return raised;
}

void CarryOverFromStateFile(const char* statePath) {
  if (!KeepAlarmsAsked(true)) return;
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
  std::vector<CarriedThreshold> thresholds;
  for (const ThresholdReading& reading : state.thresholds) {
    if (reading.op.size() != 1) continue;
    // Read in the last pass: it was last read when that pass ended, the file's time.
    double readAt = reading.read ? state.modified : reading.readAt;
    // A count past what any tuning asks for is held there; it only has to reach its passes.
    int passes = static_cast<int>(std::min(reading.pendingPasses, double{kMostPasses}));
    thresholds.push_back({reading.statistic, reading.op[0], reading.threshold, reading.crossed,
                          reading.alarm, reading.since, reading.hasValue, reading.value,
                          reading.hasStored ? reading.stored : "",
                          reading.read ? "" : reading.unreadReason, readAt, reading.hasLevel,
                          reading.level, reading.pendingLevel, passes});
  }
  int carried = CarryOverThresholds(thresholds);
  std::fprintf(stderr, "marlowd: %d alarm(s) carried over from %s\n", carried, statePath);
  std::fflush(stderr);
}

void WriteFailedStart(const char* statePath) {
  StateReading state;
  std::string problem, text;
  if (statePath[0] != '\0' && KeepAlarmsAsked(false) &&
      ReadStateFile(statePath, true, &state, &problem, &text)) {
    WriteFailedStartState(text.data(), text.size());
  } else {
    WriteFailedStartState(nullptr, 0);
  }
}
