// Statistic evaluation: routes a statistic to its threshold, traces it, and keeps the alarm state.
#include "monitor/evaluate.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>

#include "config/model.h"
#include "config/report.h"
#include "monitor/forward.h"
#include "monitor/state.h"

namespace {

// Which threshold table a facility's statistics are looked up in, and the event type they raise.
struct RouteEntry {
  const char* facility;
  ThresholdEntry* table;
  int count;
  char eventType;
};

const RouteEntry kRoutes[] = {
    {"Server", ServerTable, static_cast<int>(std::size(ServerTable)), 'S'},
    {"Disk", DiskTable, static_cast<int>(std::size(DiskTable)), 'E'},
    {"Mem", MemTable, static_cast<int>(std::size(MemTable)), 'E'},
    {"Replica", ReplicaTable, static_cast<int>(std::size(ReplicaTable)), 'R'},
    {"Comm", CommTable, static_cast<int>(std::size(CommTable)), 'C'},
    {"Mail", MailTable, static_cast<int>(std::size(MailTable)), 'M'},
};

constexpr std::uint16_t kFormatLimit = 79;   // characters that FormatStatistic may fill

// Working texts, reused for every statistic; written only by EvaluateStatistic.
char nameText[80];    // the statistic's name as the runtime formats it; traced only
char valueText[80];   // the value as text; read as an integer, handed to the commands
char eventText[200];  // facility "." statName; handed to the commands

// The event's data that every command of one event gets in its environment, one "NAME=value"
// entry each, closed by nullptr; written by DescribeEvent. Each entry holds its name and the
// longest value it can get: the event text, the value text, a 32-bit number, a host name.
constexpr int kEventVariables = 7;
constexpr std::size_t kEntrySize = 24 + 256;
char eventEntries[kEventVariables][kEntrySize];
const char* eventEnvironment[kEventVariables + 1];

// Writes one piece of the trace line; flushed at once, so that each piece stands on its own.
void TracePiece(const char* text) {
  std::fputs(text, stderr);
  std::fflush(stderr);
}

void TraceNumber(std::int32_t number) {
  std::fprintf(stderr, "%ld", static_cast<long>(number));
  std::fflush(stderr);
}

void TraceCharacter(char c) {
  std::fputc(static_cast<unsigned char>(c), stderr);
  std::fflush(stderr);
}

// Fills the environment of the commands of one event: the statistic crossed (state
// "abnormal") or came back ("normal").
void DescribeEvent(const ThresholdEntry& entry, char eventType, const char* state) {
  char server[256] = "";
  // Without the host's name the commands still run; the variable is then empty.
  if (GetServerName(server, sizeof server) != 0) server[0] = '\0';
  std::snprintf(eventEntries[0], kEntrySize, "MARLOW_STATISTIC=%s", eventText);
  std::snprintf(eventEntries[1], kEntrySize, "MARLOW_VALUE=%s", valueText);
  std::snprintf(eventEntries[2], kEntrySize, "MARLOW_OPERATOR=%c", entry.op);
  std::snprintf(eventEntries[3], kEntrySize, "MARLOW_THRESHOLD=%ld",
                static_cast<long>(entry.threshold));
  std::snprintf(eventEntries[4], kEntrySize, "MARLOW_STATE=%s", state);
  std::snprintf(eventEntries[5], kEntrySize, "MARLOW_EVENT_TYPE=%s", EventTypeName(eventType));
  std::snprintf(eventEntries[6], kEntrySize, "MARLOW_SERVER=%s", server);
  for (int i = 0; i < kEventVariables; ++i) eventEnvironment[i] = eventEntries[i];
  eventEnvironment[kEventVariables] = nullptr;
}

// The active threshold of a statistic, routed by its facility as the pass routes it; nullptr
// when there is none. *route is the facility's route.
ThresholdEntry* FindThreshold(const char* facility, const char* name, const RouteEntry** route) {
  *route = nullptr;
  for (const RouteEntry& candidate : kRoutes) {
    if (std::strcmp(candidate.facility, facility) == 0) {
      *route = &candidate;
      break;
    }
  }
  if (*route == nullptr) return nullptr;
  for (int i = 0; i < (*route)->count; ++i) {
    ThresholdEntry* candidate = &(*route)->table[i];
    if (candidate->active != 0 && std::strcmp(candidate->statName, name) == 0) return candidate;
  }
  return nullptr;
}

bool IsWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::int32_t ReadInteger(const char* text) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  const char* p = text;
  while (IsWhiteSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  std::int64_t magnitude = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    // Past the range the reading stays at its end; stop growing before the 64 bits overflow.
    if (magnitude <= kMax + 1) magnitude = magnitude * 10 + (*p - '0');
  }
  if (negative) return static_cast<std::int32_t>(-magnitude < kMin ? kMin : -magnitude);
  return static_cast<std::int32_t>(magnitude > kMax ? kMax : magnitude);
}

Status EvaluateStatistic(void*, const char* facility, const char* name, std::uint16_t valueType,
                         const void* value) {
  // A statistic the runtime cannot put into words is passed over: the texts still hold the
  // previous statistic's, and comparing or forwarding those would raise a false alarm.
  // The state file still tells that its threshold was not read.
  if (FormatStatistic(facility, name, valueType, value, nameText, kFormatLimit, valueText,
                      kFormatLimit) != 0) {
    const RouteEntry* route = nullptr;
    if (ThresholdEntry* entry = FindThreshold(facility, name, &route))
      RecordPassedOver(route->facility, entry);
    return 0;
  }

  const RouteEntry* route = nullptr;
  ThresholdEntry* entry = FindThreshold(facility, name, &route);
  if (entry == nullptr) return 0;

  std::int32_t reading = ReadInteger(valueText);
  TracePiece(nameText);
  TracePiece(" - ");
  TraceNumber(reading);
  TraceCharacter(entry->op);
  TraceNumber(entry->threshold);
  TracePiece("?\n");

  bool crossed;
  if (entry->op == '>') {
    crossed = reading > entry->threshold;
  } else if (entry->op == '<') {
    crossed = reading < entry->threshold;
  } else {
    return 0;
  }
  RecordEvaluation(route->facility, entry, valueText, reading, crossed);

  std::snprintf(eventText, sizeof eventText, "%s.%s", facility, entry->statName);
  if (entry->alarmed == 0 && crossed) {
    bool ran = false;
    for (int row = 0; row < ForwardCount; ++row) {
      const ForwardEntry& rule = ForwardList[row];
      if (rule.eventType != route->eventType || rule.severityClass != 'B') continue;
      if (!ran) DescribeEvent(*entry, route->eventType, "abnormal");
      RecordCommand('B', RunForwardCommand(eventText, valueText, rule.command, rule.arguments,
                                           eventEnvironment));
      ran = true;
    }
    // Without an abnormal rule the alarm stays clear, so the crossing is seen again next pass.
    if (ran) {
      entry->alarmed = 1;
      RecordAlarmChange(entry);
    }
  } else if (entry->alarmed != 0 && !crossed) {
    for (int row = 0; row < ForwardCount; ++row) {
      const ForwardEntry& rule = ForwardList[row];
      if (rule.eventType != route->eventType || rule.severityClass != 'G') continue;
      // Only the first normal rule runs; without one the alarm stays raised.
      DescribeEvent(*entry, route->eventType, "normal");
      RecordCommand('G', RunForwardCommand(eventText, valueText, rule.command, rule.arguments,
                                           eventEnvironment));
      entry->alarmed = 0;
      RecordAlarmChange(entry);
      break;
    }
  }
  return 0;
}
