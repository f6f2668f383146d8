// Logs the loaded configuration: interval, active thresholds per monitored facility, forwarding rules.
#include "config/report.h"

#include <cstdio>

#include "config/model.h"
#include "startup/messages.h"

namespace {

// Report labels of the event types and severity classes; "Abnormal " keeps its blank.
struct LabelRow {
  char letter;
  const char* label;
};

constexpr LabelRow kTypeLabels[] = {
    {'C', "Comm/Net"}, {'E', "Resource"}, {'M', "Mail"}, {'R', "Replication"}, {'S', "Server"},
};

constexpr LabelRow kSeverityLabels[] = {
    {'G', "Normal"},
    {'B', "Abnormal "},
};

// The parser stores no other letter; should one turn up, the column still says something.
constexpr const char* kUnknownLabel = "Unknown";

constexpr int kThresholdLineSize = 200;
// Longest forward line: "Replication", 7 blanks, "Abnormal ", 3 blanks, a 79-character
// command, 7 blanks, 199 characters of arguments and a line feed, 316 in all, and the
// terminator. The line is formatted whole: a cut line would report another rule than the one
// that runs.
constexpr int kForwardLineSize = 11 + 7 + 9 + 3 + 79 + 7 + 199 + 1 + 1;

template <std::size_t N>
const char* Label(const LabelRow (&rows)[N], char letter) {
  for (const LabelRow& row : rows)
    if (row.letter == letter) return row.label;
  return kUnknownLabel;
}

}  // namespace

const char* EventTypeName(char eventType) { return Label(kTypeLabels, eventType); }

void PrintConfiguration() {
  LogMessage(kMsgInterval, 0, MonitorInterval);

  for (int i = 0; i < kFacilityCount; ++i) {
    if (FacilityTable[i].monitored == 0) continue;
    LogMessage(kMsgCategory, 0, FacilityTable[i].name);
    LogMessage(kMsgThresholdHeading, 0);
    LogMessage(kMsgThresholdRule, 0);
    const ThresholdTable& table = FacilityThresholds[i];
    for (int j = 0; j < table.count; ++j) {
      const ThresholdEntry& entry = table.entries[j];
      if (entry.active == 0) continue;
      // A zero character would end the logged text early: show it as the blank it stands for.
      char op = entry.op != '\0' ? entry.op : ' ';
      char line[kThresholdLineSize];
      std::snprintf(line, sizeof line, "              %s      %c %d\n", entry.statName, op,
                    static_cast<int>(entry.threshold));
      LogMessage(kMsgLine, 0, line);
    }
  }

  LogMessage(kMsgForwardHeading, 0);
  LogMessage(kMsgForwardRule, 0);

  for (std::int32_t i = 0; i < ForwardCount && i < kForwardRows; ++i) {
    const ForwardEntry& entry = ForwardList[i];
    const char* typeName = EventTypeName(entry.eventType);
    const char* severityName = Label(kSeverityLabels, entry.severityClass);
    // The fields are read no further than their width, terminated or not.
    char line[kForwardLineSize];
    std::snprintf(line, sizeof line, "%s       %s   %.*s       %.*s\n", typeName, severityName,
                  static_cast<int>(sizeof entry.command - 1), entry.command,
                  static_cast<int>(sizeof entry.arguments - 1), entry.arguments);
    LogMessage(kMsgLine, 0, line);
  }
}
