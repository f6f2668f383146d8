// The task's state file: records what each pass found and writes it in the Prometheus text format,
// anew when that changed or the file is not the one the task left, else marking it with the
// pass's end.
#include "monitor/state.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "config/tuning.h"

namespace {

// Every threshold the catalogue has: the most the file can list.
constexpr int kThresholdRows = static_cast<int>(
    std::size(MemTable) + std::size(CommTable) + std::size(ReplicaTable) + std::size(MailTable) +
    std::size(ServerTable) + std::size(DiskTable));

// The most one line can take: a name, a statistic name of at most 79 characters and its
// facility, each character perhaps escaped, an operator or a reason, and a number; or the
// comment with a stored text of at most 79 characters, each perhaps escaped.
constexpr std::size_t kLineSize = 512;
// Twelve lines for each threshold, and the families' other lines.
constexpr std::size_t kTextSize = 12 * kThresholdRows * kLineSize + 8192;
constexpr std::size_t kValueTextSize = 80;

// What the file says of one threshold; kept from pass to pass, so that a threshold the last
// pass did not read keeps what was last known of it.
struct ThresholdRecord {
  const ThresholdEntry* entry;
  const char* facility;        // FacilityTable's name, which lives as long as the program
  bool everRead;               // a value was read in some pass
  bool readInPass;             // read in the pass under way
  bool passedOver;             // handed over in the pass under way, its value not put into words
  const char* unreadReason;    // why the last pass did not read it; nullptr: it did
  std::int32_t value;          // the integer reading last compared
  char text[kValueTextSize];   // its stored text where that differs from value's digits, or ""
  bool crossed;                // the last reading compared crossed
  bool carried;                // what the last run knew of it came over
  double changedAt;            // Unix time of the last change of crossed or alarm, or of the start
  double readAt;               // Unix time of the last read
  double threshold;            // what it was last compared against, in the statistic's unit
  LevelState levels;           // with the tuning in use: its level and pending change
};

// Written by StartStateRecord, ListThresholdRecords and the Record routines; read by StateText.
ThresholdRecord records[kThresholdRows];
int recordCount = 0;
// records holds every comparing active threshold: the configuration is loaded, and the
// interval and the thresholds are known.
bool recordsListed = false;
// The outcome of each facility's traversal in the pass under way, by FacilityTable's index.
Status traversals[kFacilityCount];
char statePath[4096];              // where the file goes; empty: nowhere
std::uint32_t intervalUnitMs = 1000;
std::uint64_t passes = 0;
double passSeconds = 0;            // the last pass, to 0.01 s
double passSecondsMax = 0;         // the longest since start, to 0.01 s
std::chrono::steady_clock::time_point passStart;
bool storeReadable = true;         // the last pass's traversals could read the store
bool storeReadableInPass = true;   // the same for the pass under way
std::uint64_t abnormalCommands = 0;
std::uint64_t normalCommands = 0;
std::uint64_t commandFailures = 0;

// The file's text, built by StateText into the buffer that is not the one last written, so
// that a pass can tell whether anything changed; written by StateText and WriteState.
char stateTexts[2][kTextSize];
int writtenText = -1;              // the buffer that the file holds; -1: none is known to
std::size_t writtenLength = 0;
int buildingText = 0;              // the buffer StateText fills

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

// The opening of one sample of a threshold's family, up to its statistic label's value:
// name{statistic="Facility.Name
void AppendStatisticLabel(Text* text, const char* name, const ThresholdRecord& record) {
  char statistic[256];
  std::snprintf(statistic, sizeof statistic, "%s.%s", record.facility, record.entry->statName);
  Append(text, name);
  Append(text, "{statistic=\"");
  AppendLabelValue(text->data, &text->length, text->size, statistic);
}

// One sample of a threshold's family: labelled with its statistic, and with its operator when
// withOperator holds.
void AppendThresholdSample(Text* text, const char* name, const ThresholdRecord& record,
                           bool withOperator, double value) {
  AppendStatisticLabel(text, name, record);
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
// and the file does not list it.
bool Compares(const ThresholdEntry* entry) { return entry->op == '<' || entry->op == '>'; }

// Lists every active threshold that compares, in the order of the facilities and their tables,
// each not yet read and at its start; once, when the configuration is loaded.
void ListRecords() {
  if (recordsListed) return;
  recordsListed = true;
  recordCount = 0;
  double now = UnixNow();
  for (int f = 0; f < kFacilityCount; ++f) {
    const ThresholdTable& table = FacilityThresholds[f];
    for (int i = 0; i < table.count && recordCount < kThresholdRows; ++i) {
      const ThresholdEntry* entry = &table.entries[i];
      if (entry->active == 0 || !Compares(entry)) continue;
      ThresholdRecord& record = records[recordCount++];
      record = ThresholdRecord{};
      record.entry = entry;
      record.facility = FacilityTable[f].name;
      record.changedAt = now;
      record.unreadReason = kUnreadNotYetRead;
      record.threshold = entry->threshold;
    }
  }
}

ThresholdRecord* FindRecord(const ThresholdEntry* entry) {
  for (int i = 0; i < recordCount; ++i)
    if (records[i].entry == entry) return &records[i];
  return nullptr;
}

int FacilityIndex(const char* facility) {
  for (int f = 0; f < kFacilityCount; ++f)
    if (std::strcmp(FacilityTable[f].name, facility) == 0) return f;
  return -1;
}

// Writes the file: replaced when its text changed or is not known to be there, else only
// marked with the time, which is how it tells when the last pass ended. The runtime marks only
// the file the task left: one restored over it, cut, written into or given to another user is
// replaced as well.
void WriteState(bool up) {
  if (statePath[0] == '\0') return;
  std::size_t length = 0;
  const char* text = StateText(up, &length);
  if (writtenText >= 0 && length == writtenLength &&
      std::memcmp(text, stateTexts[writtenText], length) == 0 && TouchFile(statePath) == 0) {
    return;
  }
  // A file that cannot be written is said by the runtime; the task goes on monitoring, and
  // the next pass writes it whole again.
  if (ReplaceFile(statePath, text, static_cast<std::uint32_t>(length)) == 0) {
    writtenText = buildingText;
    writtenLength = length;
  } else {
    writtenText = -1;
  }
}

double RoundToHundredths(double seconds) { return std::round(seconds * 100) / 100; }

}  // namespace

const char* StateFileSetting() {
  const char* setting = std::getenv(kStateFileVariable);
  return setting != nullptr && *setting != '\0' ? setting : nullptr;
}

const char* StateFilePath() { return statePath; }

void StartStateRecord(std::uint32_t unitMs) {
  recordCount = 0;
  recordsListed = false;
  for (Status& traversal : traversals) traversal = 0;
  passes = abnormalCommands = normalCommands = commandFailures = 0;
  passSeconds = passSecondsMax = 0;
  storeReadable = storeReadableInPass = true;
  writtenText = -1;
  writtenLength = 0;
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

void ListThresholdRecords() { ListRecords(); }

void RecordKnownThreshold(const ThresholdEntry* entry, const KnownThreshold& known) {
  ThresholdRecord* record = FindRecord(entry);
  if (record == nullptr) return;
  record->carried = true;
  record->crossed = known.crossed;
  record->changedAt = known.since;
  record->everRead = known.hasValue;
  record->value = known.value;
  std::snprintf(record->text, sizeof record->text, "%s", known.hasValue ? known.storedText : "");
  record->unreadReason = known.unreadReason;
  record->readAt = known.readAt;
}

void WriteStartState() {
  ListRecords();
  WriteState(true);
}

void BeginPassRecord() {
  ListRecords();
  passStart = std::chrono::steady_clock::now();
  for (Status& status : traversals) status = 0;
  for (int i = 0; i < recordCount; ++i) records[i].readInPass = records[i].passedOver = false;
  storeReadableInPass = true;
}

void RecordTraversal(const char* facility, Status status) {
  if (status == kStatusStoreUnreadable) storeReadableInPass = false;
  int index = FacilityIndex(facility);
  if (index >= 0) traversals[index] = status;
}

void RecordEvaluation(const char* facility, const ThresholdEntry* entry, const char* valueText,
                      std::int32_t reading, bool crossed) {
  ThresholdRecord* record = FindRecord(entry);
  if (record == nullptr) return;
  // A statistic that a facility hands over twice in one pass is listed once, as last read.
  record->facility = facility;
  double now = UnixNow();
  // A carried threshold's time stands until what the last run knew of it changes.
  if ((!record->everRead && !record->carried) || record->crossed != crossed) record->changedAt = now;
  record->everRead = record->readInPass = true;
  record->value = reading;
  record->crossed = crossed;
  record->readAt = now;
  char digits[16];
  std::snprintf(digits, sizeof digits, "%ld", static_cast<long>(reading));
  if (std::strcmp(digits, valueText) == 0) {
    record->text[0] = '\0';
  } else {
    std::snprintf(record->text, sizeof record->text, "%s", valueText);
  }
}

void RecordPassedOver(const char*, const ThresholdEntry* entry) {
  if (ThresholdRecord* record = FindRecord(entry)) record->passedOver = true;
}

void RecordAlarmChange(const ThresholdEntry* entry) {
  if (ThresholdRecord* record = FindRecord(entry)) record->changedAt = UnixNow();
}

void RecordLevel(const ThresholdEntry* entry, const LevelState& state, double threshold) {
  ListThresholdRecords();
  if (ThresholdRecord* record = FindRecord(entry)) {
    record->levels = state;
    record->threshold = threshold;
  }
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
  double seconds = static_cast<double>(
                       duration_cast<microseconds>(steady_clock::now() - passStart).count()) /
                   1e6;
  // To the hundredth, so that an idle pass's few microseconds change nothing in the file.
  passSeconds = RoundToHundredths(seconds);
  passSecondsMax = std::max(passSecondsMax, passSeconds);
  ++passes;
  storeReadable = storeReadableInPass;
  for (int i = 0; i < recordCount; ++i) {
    ThresholdRecord& record = records[i];
    if (record.readInPass) {
      record.unreadReason = nullptr;
      continue;
    }
    int facility = FacilityIndex(record.facility);
    Status traversal = facility >= 0 ? traversals[facility] : 0;
    record.unreadReason = record.passedOver                       ? kUnreadPassedOver
                          : traversal == kStatusStoreUnreadable  ? kUnreadStoreUnreadable
                          : traversal != 0                       ? kUnreadTraversalFailed
                                                                 : kUnreadNoSuchStatistic;
  }
  WriteState(true);
}

void WriteStopState() { WriteState(false); }

void WriteFailedStartState(const char* lastText, std::size_t length) {
  if (lastText == nullptr || statePath[0] == '\0') {
    WriteStopState();
    return;
  }
  // The last file line by line, its one marlow_up sample saying 0; every other line as it was.
  char* data = stateTexts[buildingText];
  Text text{data, 0, kTextSize};
  data[0] = '\0';
  for (std::size_t start = 0; start < length;) {
    const char* line = lastText + start;
    const char* end = static_cast<const char*>(std::memchr(line, '\n', length - start));
    std::size_t count = end != nullptr ? static_cast<std::size_t>(end - line) + 1 : length - start;
    start += count;
    if (std::strncmp(line, "marlow_up ", 10) == 0) {
      Append(&text, "marlow_up 0\n");
    } else if (text.length + count < text.size) {
      std::memcpy(data + text.length, line, count);
      text.length += count;
      data[text.length] = '\0';
    }
  }
  ReplaceFile(statePath, data, static_cast<std::uint32_t>(text.length));
  writtenText = -1;
}

void WriteRestartState() {
  WriteState(true);
  if (statePath[0] == '\0') return;
  // Said to the runtime after the file is written: it forgets the text once the file is
  // written anew.
  std::size_t length = 0;
  const char* down = StateText(false, &length);
  SetTaskDownFile(statePath, down, static_cast<std::uint32_t>(length));
}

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
  buildingText = writtenText == 0 ? 1 : 0;
  char* data = stateTexts[buildingText];
  Text text{data, 0, kTextSize};
  data[0] = '\0';
  AppendFamily(&text, "marlow_up", "gauge", "Whether marlowd runs: 1 while it runs, 0 once it has stopped.");
  AppendSample(&text, "marlow_up", up ? 1 : 0);
  AppendFamily(&text, "marlow_build_info", "gauge", "The version of marlowd.");
  Append(&text, "marlow_build_info{version=\"1.0\"} 1\n");
  // A start that failed before its configuration was read knows nothing more.
  if (!recordsListed) {
    *length = text.length;
    return data;
  }
  AppendFamily(&text, "marlow_interval_seconds", "gauge",
               "The time between two monitoring passes; 0 or less: there are none.");
  AppendSample(&text, "marlow_interval_seconds",
               static_cast<double>(MonitorInterval) * intervalUnitMs / 1000.0);
  // Before the first pass there is no pass to tell of. When the last one ended is the file's
  // modification time.
  if (passes > 0) {
    AppendFamily(&text, "marlow_pass_duration_seconds", "gauge",
                 "How long the last monitoring pass took, to 0.01 s.");
    AppendSample(&text, "marlow_pass_duration_seconds", passSeconds);
    AppendFamily(&text, "marlow_pass_duration_seconds_max", "gauge",
                 "The longest monitoring pass since marlowd started, to 0.01 s.");
    AppendSample(&text, "marlow_pass_duration_seconds_max", passSecondsMax);
  }
  // Every threshold from the start on, so that no reader ever finds one missing: before the
  // first pass as far as the last run knew it, or not yet read.
  AppendFamily(&text, "marlow_statistic_value", "gauge",
               "The integer reading of each threshold's statistic that was last compared.");
  for (int i = 0; i < recordCount; ++i) {
    const ThresholdRecord& record = records[i];
    if (record.everRead)
      AppendThresholdSample(&text, "marlow_statistic_value", record, false, record.value);
  }
  // The stored text where it differs from the number compared, as a comment: it is no number.
  for (int i = 0; i < recordCount; ++i) {
    const ThresholdRecord& record = records[i];
    if (!record.everRead || record.text[0] == '\0') continue;
    Append(&text, "# ");
    AppendStatisticLabel(&text, "marlow_statistic_text", record);
    Append(&text, "\"} \"");
    AppendLabelValue(text.data, &text.length, text.size, record.text);
    Append(&text, "\"\n");
  }
  AppendFamily(&text, "marlow_threshold", "gauge", "The threshold of each statistic, by its operator.");
  for (int i = 0; i < recordCount; ++i)
    AppendThresholdSample(&text, "marlow_threshold", records[i], true, records[i].threshold);
  AppendFamily(&text, "marlow_crossed", "gauge",
               "Whether the last reading of each statistic crossed its threshold, whatever rules exist.");
  for (int i = 0; i < recordCount; ++i)
    AppendThresholdSample(&text, "marlow_crossed", records[i], true, records[i].crossed ? 1 : 0);
  AppendFamily(&text, "marlow_alarm", "gauge",
               "Whether each threshold is raised (1) or normal (0): what its commands were told.");
  for (int i = 0; i < recordCount; ++i)
    AppendThresholdSample(&text, "marlow_alarm", records[i], true,
                          records[i].entry->alarmed != 0 ? 1 : 0);
  if (TuningInUse) {
    AppendFamily(&text, "marlow_level", "gauge",
                 "The level of each threshold: 0 normal, 1 warning, 2 critical.");
    for (int i = 0; i < recordCount; ++i)
      AppendThresholdSample(&text, "marlow_level", records[i], true, records[i].levels.level);
    AppendFamily(&text, "marlow_level_pending", "gauge",
                 "The level a pending change of each threshold goes to; its level when none is pending.");
    for (int i = 0; i < recordCount; ++i)
      AppendThresholdSample(&text, "marlow_level_pending", records[i], true,
                            records[i].levels.pendingLevel);
    AppendFamily(&text, "marlow_level_pending_passes", "gauge",
                 "How many passes in a row a pending change of each threshold has stood; 0 when none is pending.");
    for (int i = 0; i < recordCount; ++i)
      AppendThresholdSample(&text, "marlow_level_pending_passes", records[i], true,
                            records[i].levels.pendingPasses);
  }
  AppendFamily(&text, "marlow_alarm_changed_timestamp_seconds", "gauge",
               "When each threshold last crossed, came back or changed its alarm, in Unix time.");
  for (int i = 0; i < recordCount; ++i)
    AppendThresholdSample(&text, "marlow_alarm_changed_timestamp_seconds", records[i], true,
                          records[i].changedAt);
  AppendFamily(&text, "marlow_statistic_unread", "gauge",
               "A threshold's statistic that the last pass did not read, and why; before the first, not yet read.");
  for (int i = 0; i < recordCount; ++i) {
    const ThresholdRecord& record = records[i];
    if (record.unreadReason == nullptr) continue;
    AppendStatisticLabel(&text, "marlow_statistic_unread", record);
    Append(&text, "\",reason=\"");
    Append(&text, record.unreadReason);
    Append(&text, "\"} 1\n");
  }
  AppendFamily(&text, "marlow_statistic_read_timestamp_seconds", "gauge",
               "When an unread statistic was last read, in Unix time.");
  for (int i = 0; i < recordCount; ++i) {
    const ThresholdRecord& record = records[i];
    if (record.unreadReason != nullptr && record.everRead)
      AppendThresholdSample(&text, "marlow_statistic_read_timestamp_seconds", record, false,
                            record.readAt);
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
  return data;
}
