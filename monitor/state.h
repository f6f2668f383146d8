// The task's state file: what the passes found, in the Prometheus text format, for people
// (marlowctl status) and for node_exporter's textfile collector.
#ifndef MARLOW_MONITOR_STATE_H_
#define MARLOW_MONITOR_STATE_H_

#include <cstddef>
#include <cstdint>

#include "config/model.h"
#include "startup/nnotes.h"

// The levels of a threshold, and a change that has not yet stood its passes.
constexpr std::int32_t kLevelNormal = 0;
constexpr std::int32_t kLevelWarning = 1;
constexpr std::int32_t kLevelCritical = 2;
struct LevelState {
  std::int32_t level;           // kLevelNormal, kLevelWarning or kLevelCritical
  std::int32_t pendingLevel;    // where a pending change goes; level when none is pending
  std::int32_t pendingPasses;   // passes in a row it has stood; 0 when none is pending
};

// The state file's name in the data directory, and the variable that names another place for
// it (an absolute path).
constexpr const char* kStateFileName = "marlowd.prom";
constexpr const char* kStateFileVariable = "MARLOW_TEXTFILE";

// The state file's setting: the value of MARLOW_TEXTFILE, or nullptr when it is unset or empty.
const char* StateFileSetting();
// Where StartStateRecord has the file go (absolute, or a name in the data directory); "" when
// the file is written nowhere.
const char* StateFilePath();

// Starts the record of a run: nothing counted yet, no threshold listed. unitMs is the
// runtime's interval unit, by which the file tells MonitorInterval in seconds; the file goes
// where the setting says, or to kStateFileName in the data directory. A setting that is no
// absolute path is said on standard error, and no file is written.
void StartStateRecord(std::uint32_t unitMs);

// Once the configuration is loaded: lists every active threshold that compares, not yet read,
// so that every file the run writes from now on tells each of them.
void ListThresholdRecords();

// What the last run's state file said of a threshold configured unchanged, taken over as known
// then: whether it was crossed, since when (of that or its alarm), and its last reading with
// why the last run had not read it (unreadReason, one of the kUnread texts below;
// kUnreadNotYetRead when it had).
struct KnownThreshold {
  bool crossed;
  double since;
  bool hasValue;
  std::int32_t value;
  const char* storedText;      // the stored text where it differs from value, or ""
  const char* unreadReason;
  double readAt;               // with hasValue only
};
// Takes known over for entry, after ListThresholdRecords and before the first pass; the
// caller raises the entry's alarm itself where the last run had it raised.
void RecordKnownThreshold(const ThresholdEntry* entry, const KnownThreshold& known);

// Writes the file once the configuration is loaded, before the first pass: the task runs, its
// interval, its counters and every threshold as far as it is known.
void WriteStartState();

// The steps of one monitoring pass, in the order they come: the pass begins; each facility's
// traversal and its outcome; each traced statistic (its facility, its threshold, its value text,
// the integer reading compared and whether that crossed) or one whose value the runtime could
// not put into words; each alarm that changes; each forwarded command's outcome; the pass ends,
// and the state file is replaced, or only marked with the time when it still holds what the
// task last wrote and nothing in it changed.
void BeginPassRecord();
void RecordTraversal(const char* facility, Status status);
void RecordEvaluation(const char* facility, const ThresholdEntry* entry, const char* valueText,
                      std::int32_t reading, bool crossed);
void RecordPassedOver(const char* facility, const ThresholdEntry* entry);
void RecordAlarmChange(const ThresholdEntry* entry);
// With the tuning in use: a threshold's level after its evaluation, and the threshold it was
// compared against in the statistic's unit (a share's, from its drive's size). The file then
// tells every threshold's level and pending change.
void RecordLevel(const ThresholdEntry* entry, const LevelState& state, double threshold);
void RecordCommand(char severityClass, Status outcome);
void EndPassRecord();

// Replaces the state file once more at the end of the run, with marlow_up 0: before the
// configuration was loaded it holds no more than that and the build.
void WriteStopState();
// The same at the end of a run that never read its configuration, keeping what the last run's
// file said (lastText, length bytes: a sound file of the task's own) with marlow_up 0; without
// lastText, no more than marlow_up 0 and the build.
void WriteFailedStartState(const char* lastText, std::size_t length);
// The same at the end of a run that restarts in place at once: marlow_up stays 1, and the
// runtime is left the file with marlow_up 0, which it writes should the restart fail before the
// next run's main routine.
void WriteRestartState();

// Why a threshold was not read in the last pass, as marlow_statistic_unread's reason label says.
constexpr const char* kUnreadStoreUnreadable = "store unreadable";
constexpr const char* kUnreadNoSuchStatistic = "no such statistic";
constexpr const char* kUnreadPassedOver = "value passed over";
constexpr const char* kUnreadTraversalFailed = "traversal failed";
// Not read by this run yet: it has made no pass. What is known of it is the last run's.
constexpr const char* kUnreadNotYetRead = "not yet read";

// The comment that carries a statistic's stored text where it differs from the number compared:
// the prefix, the statistic as a label value, '} "', the text escaped as a label value, '"'.
constexpr const char* kStatisticTextComment = "# marlow_statistic_text{statistic=\"";

// The state file's text as it stands (up: the value of marlow_up), and its length.
const char* StateText(bool up, std::size_t* length);

// A number as the file writes it: the shortest text that reads back to the same double, in plain
// decimal (100000000, not 1e+08) unless that takes more than the text's size.
constexpr std::size_t kNumberTextSize = 128;
void WriteNumberText(double number, char text[kNumberTextSize]);

// Appends value to out as a label value of the text format: "\", '"' and line feeds escaped.
// Answers false, appending nothing, when it does not fit size bytes from out's length.
bool AppendLabelValue(char* out, std::size_t* length, std::size_t size, const char* value);

#endif  // MARLOW_MONITOR_STATE_H_
