// Statistic evaluation: routes a statistic to its threshold, traces it, and keeps the alarm state.
#include "monitor/evaluate.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>

#include "config/model.h"
#include "config/report.h"
#include "config/tuning.h"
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
constexpr int kEventVariables = 8;
constexpr std::size_t kEntrySize = 24 + 256;
char eventEntries[kEventVariables][kEntrySize];
const char* eventEnvironment[kEventVariables + 1];

constexpr int kThresholdRows = static_cast<int>(
    std::size(MemTable) + std::size(CommTable) + std::size(ReplicaTable) + std::size(MailTable) +
    std::size(ServerTable) + std::size(DiskTable));

// The level of each tuned threshold once a pass compared it or its level was carried over;
// written by the pass and by the carrying over of the last run's levels.
struct LevelRow {
  const ThresholdEntry* entry;
  LevelState state;
};
LevelRow levelRows[kThresholdRows];
int levelCount = 0;

// A threshold in % of a drive, read in the pass under way and compared at its end, once the
// drive's size is read; written by EvaluateStatistic, read by EndLevelPass.
struct DeferredShare {
  ThresholdEntry* entry;
  const ThresholdTuning* tuning;
  const char* facility;
  char nameText[80];
  char valueText[80];
};
DeferredShare deferred[kThresholdRows];
int deferredCount = 0;
// The size each share's drive had in the pass under way, by TuningTable's index.
bool shareSizeRead[kThresholdRows];
std::int32_t shareSize[kThresholdRows];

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
// "abnormal") or came back ("normal"); with the tuning in use, also the level it entered.
void DescribeEvent(const ThresholdEntry& entry, char eventType, const char* state,
                   std::int64_t threshold, const char* level) {
  char server[256] = "";
  // Without the host's name the commands still run; the variable is then empty.
  if (GetServerName(server, sizeof server) != 0) server[0] = '\0';
  std::snprintf(eventEntries[0], kEntrySize, "MARLOW_STATISTIC=%s", eventText);
  std::snprintf(eventEntries[1], kEntrySize, "MARLOW_VALUE=%s", valueText);
  std::snprintf(eventEntries[2], kEntrySize, "MARLOW_OPERATOR=%c", entry.op);
  std::snprintf(eventEntries[3], kEntrySize, "MARLOW_THRESHOLD=%lld",
                static_cast<long long>(threshold));
  std::snprintf(eventEntries[4], kEntrySize, "MARLOW_STATE=%s", state);
  std::snprintf(eventEntries[5], kEntrySize, "MARLOW_EVENT_TYPE=%s", EventTypeName(eventType));
  std::snprintf(eventEntries[6], kEntrySize, "MARLOW_SERVER=%s", server);
  int count = kEventVariables - 1;
  if (level != nullptr) std::snprintf(eventEntries[count++], kEntrySize, "MARLOW_LEVEL=%s", level);
  for (int i = 0; i < count; ++i) eventEnvironment[i] = eventEntries[i];
  eventEnvironment[count] = nullptr;
}

// The level row of entry, or nullptr when it has none yet.
LevelState* FindLevel(const ThresholdEntry* entry) {
  for (int i = 0; i < levelCount; ++i)
    if (levelRows[i].entry == entry) return &levelRows[i].state;
  return nullptr;
}

// The level row of entry, made normal when it has none.
LevelState* LevelOf(const ThresholdEntry* entry) {
  if (LevelState* found = FindLevel(entry)) return found;
  if (levelCount == kThresholdRows) return nullptr;
  levelRows[levelCount] = {entry, {kLevelNormal, kLevelNormal, 0}};
  return &levelRows[levelCount++].state;
}

// An amount of a tuning in the statistic's unit; a share of the drive's size read this pass.
std::int64_t InUnit(const Amount& amount, std::int64_t driveSize) {
  if (amount.unit == AmountUnit::kPercent) return driveSize * amount.number / 100;
  std::int64_t number = amount.number;
  AmountInUnit(amount, &number);
  return number;
}

// Runs the rules of one level change of a tuned threshold: entering critical runs every
// abnormal rule of the event type, entering warning from normal every warning rule, the return
// to normal the first normal rule; critical to warning runs nothing.
void RunLevelChange(const RouteEntry& route, ThresholdEntry* entry, std::int32_t from,
                    std::int32_t to, std::int64_t critical, std::int64_t warning) {
  if (to == kLevelCritical) {
    bool described = false;
    for (int row = 0; row < ForwardCount; ++row) {
      const ForwardEntry& rule = ForwardList[row];
      if (rule.eventType != route.eventType || rule.severityClass != 'B') continue;
      if (!described) DescribeEvent(*entry, route.eventType, "abnormal", critical, LevelName(to));
      described = true;
      RecordCommand('B', RunForwardCommand(eventText, valueText, rule.command, rule.arguments,
                                           eventEnvironment));
    }
  } else if (to == kLevelWarning && from == kLevelNormal) {
    bool described = false;
    for (int row = 0; row < WarningCount; ++row) {
      const WarningRule& rule = WarningList[row];
      if (rule.eventType != route.eventType) continue;
      if (!described) DescribeEvent(*entry, route.eventType, "abnormal", warning, LevelName(to));
      described = true;
      RecordCommand('B', RunForwardCommand(eventText, valueText, rule.command, rule.arguments,
                                           eventEnvironment));
    }
  } else if (to == kLevelNormal) {
    for (int row = 0; row < ForwardCount; ++row) {
      const ForwardEntry& rule = ForwardList[row];
      if (rule.eventType != route.eventType || rule.severityClass != 'G') continue;
      DescribeEvent(*entry, route.eventType, "normal", critical, LevelName(to));
      RecordCommand('G', RunForwardCommand(eventText, valueText, rule.command, rule.arguments,
                                           eventEnvironment));
      break;
    }
  }
}

// Compares a tuned threshold's statistic, whose texts are in nameText and valueText, and keeps
// its level. A change to a higher level counts once it has stood forPasses passes in a row, to
// a lower one clearFor; each level change runs its rules once, whether or not a rule is there.
// driveSize is the size of a share's drive read this pass.
void EvaluateTuned(const RouteEntry& route, ThresholdEntry* entry, const ThresholdTuning& tuning,
                   std::int64_t driveSize) {
  LevelState* state = LevelOf(entry);
  if (state == nullptr) return;
  std::int32_t reading = ReadInteger(valueText);
  std::int64_t critical = tuning.value.present ? InUnit(tuning.value, driveSize) : entry->threshold;
  std::int64_t warning = tuning.warning.present ? InUnit(tuning.warning, driveSize) : critical;
  std::int64_t clear = tuning.clear.present ? InUnit(tuning.clear, driveSize) : critical;
  TracePiece(nameText);
  TracePiece(" - ");
  TraceNumber(reading);
  TraceCharacter(entry->op);
  std::fprintf(stderr, "%lld", static_cast<long long>(critical));
  std::fflush(stderr);
  TracePiece("?\n");

  auto beyond = [entry, reading](std::int64_t line) {
    return entry->op == '>' ? reading > line : reading < line;
  };
  std::int32_t target = kLevelNormal;
  if (beyond(critical)) {
    target = kLevelCritical;
  } else if (tuning.warning.present && beyond(warning)) {
    target = kLevelWarning;
  }
  // Raised, and not yet back past clear: held at the level it was raised to. Stepping down to
  // warning here would raise critical again at the next pass over the line, every pass.
  if (tuning.clear.present && target < state->level && beyond(clear)) target = state->level;
  RecordEvaluation(route.facility, entry, valueText, reading, beyond(critical));

  if (target == state->level) {
    *state = {state->level, state->level, 0};
  } else {
    bool up = target > state->level;
    bool sameWay = state->pendingPasses > 0 && (state->pendingLevel > state->level) == up;
    state->pendingPasses = sameWay ? state->pendingPasses + 1 : 1;
    // A change goes only as far as every pass of its count went: two passes at warning and
    // one beyond value have stood three passes above normal, but only one at critical.
    if (!sameWay) {
      state->pendingLevel = target;
    } else if (up) {
      state->pendingLevel = std::min(state->pendingLevel, target);
    } else {
      state->pendingLevel = std::max(state->pendingLevel, target);
    }
    if (state->pendingPasses >= (up ? tuning.forPasses : tuning.clearFor)) {
      std::int32_t from = state->level;
      target = state->pendingLevel;
      *state = {target, target, 0};
      std::snprintf(eventText, sizeof eventText, "%s.%s", route.facility, entry->statName);
      RunLevelChange(route, entry, from, target, critical, warning);
      entry->alarmed = target != kLevelNormal ? 1 : 0;
      RecordAlarmChange(entry);
    }
  }
  RecordLevel(entry, *state, static_cast<double>(critical));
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

// The rows of ForwardList of an event type and severity class, counted, and the first of them
// (-1 for none).
int CountRules(char eventType, char severityClass, int* first) {
  int count = 0;
  *first = -1;
  for (int row = 0; row < ForwardCount; ++row) {
    if (ForwardList[row].eventType != eventType ||
        ForwardList[row].severityClass != severityClass)
      continue;
    if (count++ == 0) *first = row;
  }
  return count;
}

// Hands a finding about the document that stored a threshold or rule to sink; nothing when
// that document is not known.
void Tell(ReasonSink sink, bool known, const DocumentOrigin& origin, const char* form,
          const std::string& reason) {
  if (known) sink(origin.database, origin.note, form, reason.c_str());
}

std::string NoteName(NoteId note) {
  char text[16];
  std::snprintf(text, sizeof text, "%#010lx", static_cast<unsigned long>(note));
  return text;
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

  // A drive's size that a share of it compares against, read in this pass.
  if (TuningInUse) {
    for (int i = 0; i < TuningCount; ++i) {
      const char* base = TuningTable[i].shareBase;
      if (base != nullptr && std::strcmp(facility, "Disk") == 0 && std::strcmp(base, name) == 0) {
        shareSizeRead[i] = true;
        shareSize[i] = ReadInteger(valueText);
      }
    }
  }

  const RouteEntry* route = nullptr;
  ThresholdEntry* entry = FindThreshold(facility, name, &route);
  if (entry == nullptr) return 0;

  if (const ThresholdTuning* tuning = TuningInUse ? FindTuning(entry) : nullptr) {
    if (tuning->shareBase == nullptr) {
      EvaluateTuned(*route, entry, *tuning, 0);
    } else if (deferredCount < kThresholdRows) {
      DeferredShare& share = deferred[deferredCount++];
      share = {entry, tuning, route->facility, {}, {}};
      std::memcpy(share.nameText, nameText, sizeof nameText);
      std::memcpy(share.valueText, valueText, sizeof valueText);
    }
    return 0;
  }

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
      if (!ran)
        DescribeEvent(*entry, route->eventType, "abnormal", entry->threshold,
                      TuningInUse ? LevelName(kLevelCritical) : nullptr);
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
      DescribeEvent(*entry, route->eventType, "normal", entry->threshold,
                    TuningInUse ? LevelName(kLevelNormal) : nullptr);
      RecordCommand('G', RunForwardCommand(eventText, valueText, rule.command, rule.arguments,
                                           eventEnvironment));
      entry->alarmed = 0;
      RecordAlarmChange(entry);
      break;
    }
  }
  // Beside tuned thresholds, one without a tuning is at the level its crossing says.
  if (TuningInUse) {
    std::int32_t level = crossed ? kLevelCritical : kLevelNormal;
    RecordLevel(entry, {level, level, 0}, entry->threshold);
  }
  return 0;
}

LevelState ThresholdLevel(const ThresholdEntry* entry) {
  const LevelState* state = FindLevel(entry);
  return state != nullptr ? *state : LevelState{kLevelNormal, kLevelNormal, 0};
}

void SetThresholdLevel(const ThresholdEntry* entry, const LevelState& state) {
  if (LevelState* row = LevelOf(entry)) *row = state;
}

void ResetLevels() {
  levelCount = 0;
  deferredCount = 0;
}

void BeginLevelPass() {
  deferredCount = 0;
  for (bool& read : shareSizeRead) read = false;
}

void EndLevelPass() {
  for (int i = 0; i < deferredCount; ++i) {
    DeferredShare& share = deferred[i];
    int index = static_cast<int>(share.tuning - TuningTable);
    // Without its drive's size the share is not known: the threshold stands as an unread one.
    // A size of 0 or less (a drive gone or not mounted) gives no share either; comparing with
    // it would take a raised threshold for one come back.
    if (!shareSizeRead[index] || shareSize[index] <= 0) {
      RecordPassedOver(share.facility, share.entry);
      continue;
    }
    const RouteEntry* route = nullptr;
    FindThreshold(share.facility, share.entry->statName, &route);
    if (route == nullptr) continue;
    std::memcpy(nameText, share.nameText, sizeof nameText);
    std::memcpy(valueText, share.valueText, sizeof valueText);
    EvaluateTuned(*route, share.entry, *share.tuning, shareSize[index]);
  }
  deferredCount = 0;
}

const char* LevelName(std::int32_t level) {
  return level == kLevelCritical ? "critical" : level == kLevelWarning ? "warning" : "normal";
}

ThresholdEntry* FindThreshold(const char* facility, const char* name) {
  const RouteEntry* route = nullptr;
  return FindThreshold(facility, name, &route);
}

void ExplainRules(ReasonSink sink) {
  // Thresholds, in the order of a pass: a crossing runs every abnormal rule of its event type
  // and the return only the first normal one.
  for (const RouteEntry& route : kRoutes) {
    const std::string type = EventTypeName(route.eventType);
    int first;
    bool raises = CountRules(route.eventType, 'B', &first) > 0;
    bool clears = CountRules(route.eventType, 'G', &first) > 0;
    for (int i = 0; i < route.count; ++i) {
      const ThresholdEntry& entry = route.table[i];
      if (entry.active == 0 || (entry.op != '<' && entry.op != '>') || (raises && clears))
        continue;
      DocumentOrigin origin;
      bool known = ThresholdOrigin(&entry, &origin);
      std::string statistic = std::string(route.facility) + "." + entry.statName;
      if (!raises) {
        Tell(sink, known, origin, "Statistic Monitor",
             "no abnormal rule of event type " + type + ", so a crossing of " + statistic +
                 " runs no command");
      } else {
        Tell(sink, known, origin, "Statistic Monitor",
             "no normal rule of event type " + type + ", so once " + statistic +
                 " is raised its alarm never clears");
      }
    }
  }
  // A warning level whose event type has no warning rule: entering it runs no command.
  for (int i = 0; i < TuningCount; ++i) {
    const ThresholdTuning& tuning = TuningTable[i];
    const RouteEntry* route = nullptr;
    FindThreshold(tuning.facility, tuning.entry->statName, &route);
    if (!tuning.warning.present || route == nullptr) continue;
    bool ruled = false;
    for (int row = 0; row < WarningCount; ++row)
      ruled = ruled || WarningList[row].eventType == route->eventType;
    if (ruled) continue;
    DocumentOrigin origin;
    bool known = ThresholdOrigin(tuning.entry, &origin);
    Tell(sink, known, origin, "Statistic Monitor",
         std::string("no warning rule of event type ") + EventTypeName(route->eventType) +
             ", so " + route->facility + "." + tuning.entry->statName +
             " entering its warning level runs no command");
  }
  // Rules: a normal rule behind the first of its type never runs.
  for (int row = 0; row < ForwardCount; ++row) {
    const ForwardEntry& rule = ForwardList[row];
    if (rule.severityClass != 'G') continue;
    int first;
    CountRules(rule.eventType, 'G', &first);
    if (first == row) continue;
    DocumentOrigin origin, firstOrigin;
    bool known = RuleOrigin(row, &origin);
    std::string firstName = RuleOrigin(first, &firstOrigin) ? " (note " + NoteName(firstOrigin.note) + ")" : "";
    Tell(sink, known, origin, "Event",
         std::string("a second normal rule of event type ") + EventTypeName(rule.eventType) +
             ", which never runs: a return runs only the first" + firstName);
  }
}
