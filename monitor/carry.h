// Alarms carried across a restart: the raised thresholds of the last run's state file taken over
// by the new run, so that a restart neither pages twice nor loses a return.
#ifndef MARLOW_MONITOR_CARRY_H_
#define MARLOW_MONITOR_CARRY_H_

#include <string>
#include <vector>

// The variable that turns the carrying over on ("1"); unset, empty or "0" leaves it off.
constexpr const char* kKeepAlarmsVariable = "MARLOW_KEEP_ALARMS";

// One threshold that the last run's state file shows raised.
struct CarriedAlarm {
  std::string statistic;   // the full name: "Mail.Dead"
  char op;                 // '<' or '>'
  double threshold;
  bool crossed;            // its last reading compared crossed (else its alarm is only held)
  double since;            // Unix time of the last change of crossed or alarm
  bool alarm = true;       // raised; false for a tuned threshold with only a change pending
  bool hasLevel = false;   // the file tells the level and a pending change (the tuning)
  int level = 0;
  int pendingLevel = 0;
  int pendingPasses = 0;
};

// Raises the alarm of every active threshold that one of alarms names with the same statistic,
// operator and threshold, keeping its since-time for the state file; a threshold that changed
// or is new stays clear. A tuned threshold takes its level and pending change as well (a share
// of a drive matches by statistic and operator: its threshold follows the drive's size).
// Answers how many were raised.
int CarryOverAlarms(const std::vector<CarriedAlarm>& alarms);

// At the start of a run, once the configuration is read: when kKeepAlarmsVariable asks for it,
// reads the state file the last run wrote (statePath) and carries its raised thresholds over,
// with one line on standard error saying how many, or why the file was not used.
void CarryOverFromStateFile(const char* statePath);

#endif  // MARLOW_MONITOR_CARRY_H_
