// Logs the loaded configuration: interval, active thresholds per monitored facility, forwarding rules.
#include "config/report.h"

#include <cstdio>
#include <string>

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

// A field of a report line as the log shows it: read no further than its width, terminated or
// not, with its control characters (a tab aside) written as escapes, so that a line break in a
// rule's text never starts a line that reads as an entry of its own.
std::string Shown(const char* field, std::size_t width) {
  std::string shown;
  for (std::size_t i = 0; i < width && field[i] != '\0'; ++i) {
    unsigned char c = static_cast<unsigned char>(field[i]);
    if (c == '\n') {
      shown += "\\n";
    } else if (c == '\r') {
      shown += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      shown += escaped;
    } else {
      shown += field[i];
    }
  }
  return shown;
}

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
      char op[2] = {entry.op != '\0' ? entry.op : ' ', '\0'};
      char line[kThresholdLineSize];
      std::snprintf(line, sizeof line, "              %s      %s %d\n", entry.statName,
                    Shown(op, 1).c_str(), static_cast<int>(entry.threshold));
      LogMessage(kMsgLine, 0, line);
    }
  }

  LogMessage(kMsgForwardHeading, 0);
  LogMessage(kMsgForwardRule, 0);

  for (std::int32_t i = 0; i < ForwardCount && i < kForwardRows; ++i) {
    const ForwardEntry& entry = ForwardList[i];
    const char* typeName = EventTypeName(entry.eventType);
    const char* severityName = Label(kSeverityLabels, entry.severityClass);
    std::string line = std::string(typeName) + "       " + severityName + "   " +
                       Shown(entry.command, sizeof entry.command - 1) + "       " +
                       Shown(entry.arguments, sizeof entry.arguments - 1) + "\n";
    LogMessage(kMsgLine, 0, line.c_str());
  }
}
