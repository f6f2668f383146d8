// The task's state file: records what each pass found and writes it in the Prometheus text format.
#include "monitor/state.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

// Every threshold the catalogue has: the most that one pass can trace.
constexpr int kThresholdRows = static_cast<int>(
    std::size(MemTable) + std::size(CommTable) + std::size(ReplicaTable) + std::size(MailTable) +
    std::size(ServerTable) + std::size(DiskTable));

// The most one sample line can take: a name, a statistic name of at most 79 characters and
// its facility, each character perhaps escaped, an operator and a number.
constexpr std::size_t kLineSize = 512;
// Four samples for each threshold, and the families' other lines.
constexpr std::size_t kTextSize = 4 * kThresholdRows * kLineSize + 8192;

// What the file says of one threshold; kept from pass to pass for its change time.
struct ThresholdRecord {
  const ThresholdEntry* entry;   // nullptr: the record is free
  const char* facility;          // the routing table's name, which lives as long as the program
  bool hasValue;                 // the last value text read as a number
  double value;
  double changedAt;              // Unix time of the last change, or of the first evaluation
};

// Written by StartStateRecord and the Record routines; read by StateText.
ThresholdRecord records[kThresholdRows];
int recordCount = 0;
int traced[kThresholdRows];        // the records traced in the last pass, in the pass's order
int tracedCount = 0;
int tracing[kThresholdRows];       // the same for the pass under way
int tracingCount = 0;
char statePath[4096];              // where the file goes; empty: nowhere
std::uint32_t intervalUnitMs = 1000;
std::uint64_t passes = 0;
double lastPassAt = 0;             // Unix time at the end of the last pass
double passSeconds = 0;
std::chrono::steady_clock::time_point passStart;
bool storeReadable = true;         // the last pass's traversals could read the store
bool storeReadableInPass = true;   // the same for the pass under way
std::uint64_t abnormalCommands = 0;
std::uint64_t normalCommands = 0;
std::uint64_t commandFailures = 0;

// The file's text; written by StateText.
char stateText[kTextSize];

double UnixNow() {
  using namespace std::chrono;
  return static_cast<double>(
             duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count()) /
         1000.0;
}

// The file's text under construction: appends are bounded and, past the end, dropped whole.
struct Text {
  char* data;
  std::size_t length;
  std::size_t size;
};

void Append(Text* text, const char* piece) {
  std::size_t count = std::strlen(piece);
  if (text->length + count >= text->size) return;
  std::memcpy(text->data + text->length, piece, count + 1);
  text->length += count;
}

void AppendNumber(Text* text, double number) {
  char digits[kNumberTextSize];
  WriteNumberText(number, digits);
  Append(text, digits);
}

void AppendCount(Text* text, std::uint64_t count) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(count));
  Append(text, digits);
}

// One family's heading: its help text and type.
void AppendFamily(Text* text, const char* name, const char* type, const char* help) {
  Append(text, "# HELP ");
  Append(text, name);
  Append(text, " ");
  Append(text, help);
  Append(text, "\n# TYPE ");
  Append(text, name);
  Append(text, " ");
  Append(text, type);
  Append(text, "\n");
}

// One sample without labels.
void AppendSample(Text* text, const char* name, double value) {
  Append(text, name);
  Append(text, " ");
  AppendNumber(text, value);
  Append(text, "\n");
}

// One sample of a threshold's family: labelled with its statistic, and with its operator when
// withOperator holds.
void AppendThresholdSample(Text* text, const char* name, const ThresholdRecord& record,
                           bool withOperator, double value) {
  char statistic[256];
  std::snprintf(statistic, sizeof statistic, "%s.%s", record.facility, record.entry->statName);
  Append(text, name);
  Append(text, "{statistic=\"");
  AppendLabelValue(text->data, &text->length, text->size, statistic);
  if (withOperator) {
    const char op[] = {record.entry->op, '\0'};
    Append(text, "\",operator=\"");
    AppendLabelValue(text->data, &text->length, text->size, op);
  }
  Append(text, "\"} ");
  AppendNumber(text, value);
  Append(text, "\n");
}

// Only "<" and ">" compare; a threshold with any other operator is traced but never raised,
// and the file does not list it as a threshold.
bool Compares(const ThresholdEntry* entry) { return entry->op == '<' || entry->op == '>'; }

// The record of entry, made when it is first seen; nullptr when the table is full, which the
// catalogue's size rules out.
ThresholdRecord* FindRecord(const ThresholdEntry* entry, int* index) {
  for (int i = 0; i < recordCount; ++i) {
    if (records[i].entry == entry) {
      *index = i;
      return &records[i];
    }
  }
  if (recordCount == kThresholdRows) return nullptr;
  *index = recordCount;
  ThresholdRecord* record = &records[recordCount++];
  *record = ThresholdRecord{entry, "", false, 0, UnixNow()};
  return record;
}

// Reads a value text as a number when all of it is one: plain decimal, as the runtime writes
// numbers, or with an exponent.
bool ReadNumber(const char* valueText, double* number) {
  const char* end = valueText + std::strlen(valueText);
  if (valueText == end) return false;
  auto result = std::from_chars(valueText, end, *number);
  return result.ec == std::errc() && result.ptr == end && *number - *number == 0;
}

void WriteState(bool up) {
  if (statePath[0] == '\0') return;
  std::size_t length = 0;
  const char* text = StateText(up, &length);
  // A file that cannot be written is said by the runtime; the task goes on monitoring.
  [[maybe_unused]] Status status =
      ReplaceFile(statePath, text, static_cast<std::uint32_t>(length));
}

}  // namespace

const char* StateFileSetting() {
  const char* setting = std::getenv(kStateFileVariable);
  return setting != nullptr && *setting != '\0' ? setting : nullptr;
}

void StartStateRecord(std::uint32_t unitMs) {
  recordCount = tracedCount = tracingCount = 0;
  passes = abnormalCommands = normalCommands = commandFailures = 0;
  lastPassAt = passSeconds = 0;
  storeReadable = storeReadableInPass = true;
  intervalUnitMs = unitMs;
  statePath[0] = '\0';
  const char* setting = StateFileSetting();
  if (setting == nullptr) {
    std::snprintf(statePath, sizeof statePath, "%s", kStateFileName);
  } else if (setting[0] != '/' || std::strlen(setting) >= sizeof statePath) {
    std::fprintf(stderr, "marlowd: %s is not an absolute path: %s; no state file is written\n",
                 kStateFileVariable, setting);
    std::fflush(stderr);
  } else {
    std::snprintf(statePath, sizeof statePath, "%s", setting);
  }
}

void BeginPassRecord() {
  passStart = std::chrono::steady_clock::now();
  tracingCount = 0;
  storeReadableInPass = true;
}

void RecordTraversal(Status status) {
  if (status == kStatusStoreUnreadable) storeReadableInPass = false;
}

void RecordEvaluation(const char* facility, const ThresholdEntry* entry, const char* valueText) {
  int index = 0;
  ThresholdRecord* record = FindRecord(entry, &index);
  if (record == nullptr) return;
  record->facility = facility;
  record->hasValue = ReadNumber(valueText, &record->value);
  // A statistic that a facility hands over twice in one pass is listed once.
  for (int i = 0; i < tracingCount; ++i)
    if (tracing[i] == index) return;
  tracing[tracingCount++] = index;
}

void RecordAlarmChange(const ThresholdEntry* entry) {
  int index = 0;
  if (ThresholdRecord* record = FindRecord(entry, &index)) record->changedAt = UnixNow();
}

void RecordCommand(char severityClass, Status outcome) {
  if (severityClass == 'B') {
    ++abnormalCommands;
  } else {
    ++normalCommands;
  }
  if (outcome != 0) ++commandFailures;
}

void EndPassRecord() {
  using namespace std::chrono;
  passSeconds = static_cast<double>(
                    duration_cast<microseconds>(steady_clock::now() - passStart).count()) /
                1e6;
  lastPassAt = UnixNow();
  ++passes;
  std::memcpy(traced, tracing, sizeof traced[0] * static_cast<std::size_t>(tracingCount));
  tracedCount = tracingCount;
  storeReadable = storeReadableInPass;
  WriteState(true);
}

void WriteStopState() { WriteState(false); }

void WriteRestartState() { WriteState(true); }

void WriteNumberText(double number, char text[kNumberTextSize]) {
  char* last = text + kNumberTextSize - 1;
  auto result = std::to_chars(text, last, number, std::chars_format::fixed);
  if (result.ec != std::errc()) result = std::to_chars(text, last, number);
  *result.ptr = '\0';
}

bool AppendLabelValue(char* out, std::size_t* length, std::size_t size, const char* value) {
  std::size_t at = *length;
  for (const char* p = value; *p != '\0'; ++p) {
    const char* piece = *p == '\\' ? "\\\\" : *p == '"' ? "\\\"" : *p == '\n' ? "\\n" : nullptr;
    std::size_t count = piece != nullptr ? 2 : 1;
    if (at + count >= size) {
      out[*length] = '\0';
      return false;
    }
    if (piece != nullptr) {
      std::memcpy(out + at, piece, 2);
    } else {
      out[at] = *p;
    }
    at += count;
  }
  out[at] = '\0';
  *length = at;
  return true;
}

const char* StateText(bool up, std::size_t* length) {
  Text text{stateText, 0, sizeof stateText};
  stateText[0] = '\0';
  AppendFamily(&text, "marlow_up", "gauge", "Whether marlowd runs: 1 while it runs, 0 once it has stopped.");
  AppendSample(&text, "marlow_up", up ? 1 : 0);
  AppendFamily(&text, "marlow_build_info", "gauge", "The version of marlowd.");
  Append(&text, "marlow_build_info{version=\"1.0\"} 1\n");
  AppendFamily(&text, "marlow_interval_seconds", "gauge", "The time between two monitoring passes.");
  AppendSample(&text, "marlow_interval_seconds",
               static_cast<double>(MonitorInterval) * intervalUnitMs / 1000.0);
  // Before the first pass there is no pass to tell of.
  AppendFamily(&text, "marlow_last_pass_timestamp_seconds", "gauge",
               "When the last monitoring pass ended, in Unix time.");
  if (passes > 0) AppendSample(&text, "marlow_last_pass_timestamp_seconds", lastPassAt);
  AppendFamily(&text, "marlow_pass_duration_seconds", "gauge", "How long the last monitoring pass took.");
  if (passes > 0) AppendSample(&text, "marlow_pass_duration_seconds", passSeconds);
  AppendFamily(&text, "marlow_passes_total", "counter", "Monitoring passes since marlowd started.");
  Append(&text, "marlow_passes_total ");
  AppendCount(&text, passes);
  Append(&text, "\n");

  AppendFamily(&text, "marlow_statistic_value", "gauge",
               "The value of each statistic traced in the last pass, when it is a number.");
  for (int i = 0; i < tracedCount; ++i) {
    const ThresholdRecord& record = records[traced[i]];
    if (record.hasValue) AppendThresholdSample(&text, "marlow_statistic_value", record, false, record.value);
  }
  AppendFamily(&text, "marlow_threshold", "gauge",
               "The threshold of each statistic traced in the last pass, by its operator.");
  for (int i = 0; i < tracedCount; ++i) {
    const ThresholdRecord& record = records[traced[i]];
    if (Compares(record.entry))
      AppendThresholdSample(&text, "marlow_threshold", record, true, record.entry->threshold);
  }
  AppendFamily(&text, "marlow_alarm", "gauge", "Whether each threshold is raised (1) or normal (0).");
  for (int i = 0; i < tracedCount; ++i) {
    const ThresholdRecord& record = records[traced[i]];
    if (Compares(record.entry))
      AppendThresholdSample(&text, "marlow_alarm", record, true, record.entry->alarmed != 0 ? 1 : 0);
  }
  AppendFamily(&text, "marlow_alarm_changed_timestamp_seconds", "gauge",
               "When each threshold's alarm last changed, or was first evaluated, in Unix time.");
  for (int i = 0; i < tracedCount; ++i) {
    const ThresholdRecord& record = records[traced[i]];
    if (Compares(record.entry))
      AppendThresholdSample(&text, "marlow_alarm_changed_timestamp_seconds", record, true,
                            record.changedAt);
  }

  AppendFamily(&text, "marlow_commands_total", "counter",
               "Commands run for abnormal and for normal events.");
  Append(&text, "marlow_commands_total{state=\"abnormal\"} ");
  AppendCount(&text, abnormalCommands);
  Append(&text, "\nmarlow_commands_total{state=\"normal\"} ");
  AppendCount(&text, normalCommands);
  Append(&text, "\n");
  AppendFamily(&text, "marlow_command_failures_total", "counter",
               "Commands that could not start or ended other than with exit status 0.");
  Append(&text, "marlow_command_failures_total ");
  AppendCount(&text, commandFailures);
  Append(&text, "\n");
  AppendFamily(&text, "marlow_store_readable", "gauge",
               "Whether the last pass could read the statistics store.");
  AppendSample(&text, "marlow_store_readable", storeReadable ? 1 : 0);
  *length = text.length;
  return stateText;
}
