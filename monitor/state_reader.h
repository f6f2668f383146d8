// Reading marlowd's state file back: every figure checked before it is believed, for marlowctl
// status and for a task that starts where the last one ended.
#ifndef MARLOW_MONITOR_STATE_READER_H_
#define MARLOW_MONITOR_STATE_READER_H_

#include <cstddef>
#include <string>
#include <vector>

// The most a state file may hold; a larger one is refused unread.
constexpr std::size_t kStateFileLimit = 4 << 20;

// How far in the future the file's modification time may lie on the reader's clock (a clock
// stepped back a little, or another host's) before the file counts as untrustworthy. The times
// the task wrote into it are not held to the reader's clock: written before a step back, they
// stay ahead of it for as long as the step.
constexpr double kFutureTolerance = 10;

// One threshold of the file, in the file's order.
struct ThresholdReading {
  std::string statistic;        // "Mail.Dead"
  std::string op;               // "<" or ">"
  double threshold = 0;
  bool hasValue = false;        // the statistic was read at some pass
  double value = 0;             // the integer reading last compared
  bool hasStored = false;       // its stored text differs from that number
  std::string stored;
  bool crossed = false;         // the last reading compared crossed
  bool alarm = false;           // the task's alarm: what its commands were told
  double since = 0;             // Unix time of the last change of crossed or alarm
  bool read = true;             // read in the last pass
  std::string unreadReason;     // why not, when not
  bool hasReadAt = false;       // when an unread statistic was last read
  double readAt = 0;
  bool hasLevel = false;        // the file tells levels (the tuning is in use); older ones do not
  int level = 0;                // 0 normal, 1 warning, 2 critical
  int pendingLevel = 0;         // where a pending change goes; level when none is pending
  double pendingPasses = 0;     // passes in a row it has stood
};

// What a sound state file says.
struct StateReading {
  double modified = 0;          // the file's modification time: the end of the last pass
  bool up = false;
  bool configured = false;      // the task had read its configuration: the figures below hold
  double interval = 0;          // seconds; 0 or less: the task never passes
  bool passed = false;          // a pass was made: the durations hold, and every threshold
                                // was read or not by it (else each is the last run's, unread)
  double passSeconds = 0;
  double passSecondsMax = 0;
  bool storeReadable = true;
  double abnormalCommands = 0;
  double normalCommands = 0;
  double commandFailures = 0;
  std::vector<ThresholdReading> thresholds;
};

// Reads the state file at path (absolute, or a name in the runtime's data directory) into
// *state, and its text into *text unless that is null. Answers false, with the reason in
// *problem, for a file that is missing, cannot be read or cannot be trusted: not a regular
// file, larger than kStateFileLimit, another user's where ownOnly asks for the process's own, a
// line that is no sample of the text format, a figure that is not finite or out of its range,
// modified in the future, a sample given twice (in whatever order of its labels), a family
// missing, a threshold without one of its samples, or read before any pass.
bool ReadStateFile(const char* path, bool ownOnly, StateReading* state, std::string* problem,
                   std::string* text = nullptr);

#endif  // MARLOW_MONITOR_STATE_READER_H_
