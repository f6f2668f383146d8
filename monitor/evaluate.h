// Evaluation of one statistic against its threshold, with the threshold's alarm state.
#ifndef MARLOW_MONITOR_EVALUATE_H_
#define MARLOW_MONITOR_EVALUATE_H_

#include <cstdint>

#include "startup/nnotes.h"

// The traversal routine of a monitoring pass: traces a statistic with an active threshold to
// standard error, raises or clears its alarm and forwards the event. Always answers 0.
Status EvaluateStatistic(void* context, const char* facility, const char* name,
                         std::uint16_t valueType, const void* value);

// The integer reading of a value text: leading white space, an optional sign, decimal digits up
// to the first other character; 0 without digits; beyond 32 bits the nearest end of the range.
std::int32_t ReadInteger(const char* text);

#endif  // MARLOW_MONITOR_EVALUATE_H_
