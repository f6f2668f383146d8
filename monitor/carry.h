// Alarms carried across a restart: what the last run's state file knew of each threshold, taken
// over by the new run, so that a restart neither pages twice, nor loses a return, nor forgets a
// threshold it cannot read.
#ifndef MARLOW_MONITOR_CARRY_H_
#define MARLOW_MONITOR_CARRY_H_

#include <string>
#include <vector>

// The variable that turns the carrying over on ("1"); unset, empty or "0" leaves it off.
constexpr const char* kKeepAlarmsVariable = "MARLOW_KEEP_ALARMS";

// One threshold as the last run's state file tells it.
struct CarriedThreshold {
  std::string statistic;       // the full name: "Mail.Dead"
  char op;                     // '<' or '>'
  double threshold;
  bool crossed;                // its last reading compared crossed
  bool alarm;                  // raised: its abnormal commands ran, and no normal one since
  double since;                // Unix time of the last change of crossed or alarm
  bool hasValue;               // it was read at some pass
  double value;                // the integer reading last compared
  std::string stored;          // its stored text where that differs from value, or ""
  std::string unreadReason;    // why the last pass did not read it; "" when it did
  double readAt;               // when it was last read; with hasValue only
  bool hasLevel = false;       // the file tells its level and pending change (the tuning)
  int level = 0;               // 0 normal, 1 warning, 2 critical
  int pendingLevel = 0;
  int pendingPasses = 0;
};

// Takes over every active threshold that one of thresholds names with the same statistic,
// operator and threshold: what was known of it, as known then, and its alarm where raised. A
// threshold that changed or is new starts not yet read and clear; of two that name the same
// threshold the first counts. A tuned threshold takes its level and pending change over as well
// (from a file without levels, a raised alarm as critical); a share of a drive matches by
// statistic and operator, as its threshold follows the drive's size. Once the configuration is loaded, before the first pass. Answers
// how many alarms were raised.
int CarryOverThresholds(const std::vector<CarriedThreshold>& thresholds);

// At the start of a run, once the configuration is read: when kKeepAlarmsVariable asks for it,
// reads the state file the last run wrote (statePath) and carries its thresholds over, with
// one line on standard error saying how many alarms, or why the file was not used.
void CarryOverFromStateFile(const char* statePath);

// At the end of a run whose configuration could not be read: the state file says the task is
// down. When kKeepAlarmsVariable asks for alarms to be carried, it keeps what the last run's
// sound file said of each threshold, so that the next run can still carry it over.
void WriteFailedStart(const char* statePath);

#endif  // MARLOW_MONITOR_CARRY_H_
