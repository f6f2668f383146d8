// Evaluation of one statistic against its threshold, with the threshold's alarm state.
#ifndef MARLOW_MONITOR_EVALUATE_H_
#define MARLOW_MONITOR_EVALUATE_H_

#include <cstdint>

#include "config/model.h"
#include "config/parser.h"
#include "monitor/state.h"
#include "startup/nnotes.h"

// The traversal routine of a monitoring pass: traces a statistic with an active threshold to
// standard error, raises or clears its alarm and forwards the event. Always answers 0.
Status EvaluateStatistic(void* context, const char* facility, const char* name,
                         std::uint16_t valueType, const void* value);

// The integer reading of a value text: leading white space, an optional sign, decimal digits up
// to the first other character; 0 without digits; beyond 32 bits the nearest end of the range.
std::int32_t ReadInteger(const char* text);

// The active threshold that a pass compares a statistic of facility against, or null: the same
// lookup as EvaluateStatistic's.
ThresholdEntry* FindThreshold(const char* facility, const char* name);

// The level of a tuned threshold (all normal at the start of a run), and its setting by a run
// that carries it over from the last.
LevelState ThresholdLevel(const ThresholdEntry* entry);
void SetThresholdLevel(const ThresholdEntry* entry, const LevelState& state);
// Puts every threshold back to normal, nothing pending; at the start of a run.
void ResetLevels();

// The two ends of a pass around its traversals: a threshold in % of a drive compares once the
// pass has read the drive's size, which a traversal hands over after its free space.
void BeginLevelPass();
void EndLevelPass();

// The name of a level, as MARLOW_LEVEL and marlowctl status say it: "normal", "warning",
// "critical".
const char* LevelName(std::int32_t level);

// Tells sink, for a configuration just loaded with the reasons asked for, what the rules leave
// undone: a threshold whose crossing runs no command (no abnormal rule of its event type), one
// whose alarm never clears (no normal rule), a warning level that runs no command (no warning
// rule), and a normal rule that never runs (not the first of its type). Each finding names the document it concerns.
void ExplainRules(ReasonSink sink);

#endif  // MARLOW_MONITOR_EVALUATE_H_
