// Reading marlowd's state file back: the text format parsed strictly, every figure checked.
#include "monitor/state_reader.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <utility>

#include "monitor/state.h"
#include "startup/nnotes.h"

namespace {

// One sample line: its name, its labels (name, value unescaped) and its value.
struct Sample {
  std::string name;
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
};

// What the file says of one threshold's statistic and operator, and which samples said it.
struct ThresholdSamples {
  ThresholdReading reading;
  bool hasThreshold = false, hasCrossed = false, hasAlarm = false, hasSince = false;
  bool hasLevel = false, hasPendingLevel = false, hasPendingPasses = false;
};

// Everything read so far; the checks across lines come once the whole file is read.
struct Collected {
  std::set<std::string> seen;   // each sample's name and labels, to find one given twice
  std::map<std::string, std::size_t> thresholdIndex;   // statistic '\0' operator: its place
  std::vector<ThresholdSamples> thresholds;
  std::map<std::string, double> values, readAts;
  std::map<std::string, std::string> stored, unread;
  bool hasUp = false, hasBuild = false, hasInterval = false, hasDuration = false,
       hasDurationMax = false, hasAbnormal = false, hasNormal = false, hasFailures = false,
       hasStore = false;
};

double UnixNow() {
  using namespace std::chrono;
  return static_cast<double>(
             duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count()) /
         1000.0;
}

bool IsNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}
bool IsNameCharacter(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

// Reads a quoted label value from line at *at (just past its opening quote) up to and past its
// closing quote: only the text format's escapes \\, \" and \n.
bool ReadQuoted(const std::string& line, std::size_t* at, std::string* value) {
  value->clear();
  for (std::size_t i = *at; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') {
      *at = i + 1;
      return true;
    }
    if (c == '\\') {
      if (++i == line.size()) return false;
      c = line[i];
      if (c == 'n') {
        c = '\n';
      } else if (c != '\\' && c != '"') {
        return false;
      }
    }
    *value += c;
  }
  return false;
}

// Reads a value of the text format: a number, "NaN", "+Inf" or "-Inf".
bool ReadValue(const std::string& text, double* value) {
  using Limits = std::numeric_limits<double>;
  if (text == "NaN" || text == "+Inf" || text == "-Inf") {
    *value = text == "NaN" ? Limits::quiet_NaN() : text == "+Inf" ? Limits::infinity()
                                                                  : -Limits::infinity();
    return true;
  }
  const char* begin = text.data();
  const char* end = begin + text.size();
  // One sign at most: "+-5" is no number.
  if (begin != end && *begin == '+' && ++begin != end && *begin == '-') return false;
  auto result = std::from_chars(begin, end, *value);
  return result.ec == std::errc() && result.ptr == end;
}

// Reads one sample line: a name, labels perhaps, one blank and a value, and nothing after it
// (marlowd writes no timestamps).
bool ReadSample(const std::string& line, Sample* sample) {
  std::size_t at = 0;
  if (line.empty() || !IsNameStart(line[0])) return false;
  while (at < line.size() && IsNameCharacter(line[at])) ++at;
  sample->name = line.substr(0, at);
  sample->labels.clear();
  if (at < line.size() && line[at] == '{') {
    ++at;
    while (at < line.size() && line[at] != '}') {
      std::size_t start = at;
      while (at < line.size() && IsNameCharacter(line[at])) ++at;
      if (at == start || line.compare(at, 2, "=\"") != 0) return false;
      std::string name = line.substr(start, at - start);
      at += 2;
      std::string value;
      if (!ReadQuoted(line, &at, &value)) return false;
      sample->labels.emplace_back(name, value);
      if (at < line.size() && line[at] == ',') ++at;
    }
    if (at == line.size()) return false;
    ++at;  // the closing brace
  }
  if (at == line.size() || line[at] != ' ') return false;
  return ReadValue(line.substr(at + 1), &sample->value);
}

// The comment that carries a stored text: # marlow_statistic_text{statistic="S"} "text"
bool ReadStoredText(const std::string& line, std::string* statistic, std::string* text) {
  std::size_t prefix = std::strlen(kStatisticTextComment);
  if (line.compare(0, prefix, kStatisticTextComment) != 0) return false;
  std::size_t at = prefix;
  if (!ReadQuoted(line, &at, statistic) || line.compare(at, 3, "} \"") != 0) return false;
  at += 3;
  return ReadQuoted(line, &at, text) && at == line.size();
}

// The sample's labels are exactly these names; their values in the same order.
bool HasLabels(const Sample& sample, std::initializer_list<const char*> names,
               std::vector<std::string>* values) {
  if (sample.labels.size() != names.size()) return false;
  values->clear();
  for (const char* name : names) {
    const std::string* found = nullptr;
    for (const auto& [label, value] : sample.labels)
      if (label == name) found = &value;
    if (found == nullptr) return false;
    values->push_back(*found);
  }
  return true;
}

// The kinds of figure the file holds, each with its range.
bool IsFlag(double v) { return v == 0 || v == 1; }
bool IsWhole(double v, double low, double high) {
  return std::isfinite(v) && v >= low && v <= high && v == std::floor(v);
}
bool IsInt32(double v) {
  return IsWhole(v, std::numeric_limits<std::int32_t>::min(),
                 std::numeric_limits<std::int32_t>::max());
}
bool IsCount(double v) { return IsWhole(v, 0, 9007199254740992.0); }
// A time the task wrote: any its clock may have given, up to the end of the year 9999.
bool IsTime(double v) { return std::isfinite(v) && v >= 0 && v <= 253402300799.0; }
// The most an interval can be: the largest interval in the longest unit, 3600 s.
bool IsInterval(double v) { return std::isfinite(v) && std::fabs(v) <= 2147483648.0 * 3600; }
bool IsDuration(double v) { return std::isfinite(v) && v >= 0 && v <= 1e10; }

ThresholdSamples* Threshold(Collected* c, const std::string& statistic, const std::string& op) {
  std::string key = statistic + '\0' + op;
  auto found = c->thresholdIndex.find(key);
  if (found != c->thresholdIndex.end()) return &c->thresholds[found->second];
  c->thresholdIndex.emplace(key, c->thresholds.size());
  ThresholdSamples& added = c->thresholds.emplace_back();
  added.reading.statistic = statistic;
  added.reading.op = op;
  return &added;
}

// Takes one sample into what is collected; answers "" or why the file cannot be trusted.
std::string Take(const Sample& s, Collected* c, StateReading* state) {
  // The labels in name order: a reader such as node_exporter takes a sample whose labels come in
  // another order for the same one, and serves only the first.
  std::vector<std::pair<std::string, std::string>> sorted = s.labels;
  std::sort(sorted.begin(), sorted.end());
  std::string key = s.name;
  for (const auto& [label, value] : sorted) key += '\0' + label + '\0' + value;
  if (!c->seen.insert(key).second) return s.name + " is given twice";
  std::vector<std::string> l;
  const std::string& n = s.name;
  double v = s.value;
  auto bad = [&n]() { return n + " is out of its range"; };
  auto labels = [&n]() { return n + " has other labels than marlowd's"; };
  if (n == "marlow_up") {
    if (!HasLabels(s, {}, &l)) return labels();
    if (!IsFlag(v)) return bad();
    c->hasUp = true;
    state->up = v == 1;
  } else if (n == "marlow_build_info") {
    if (!HasLabels(s, {"version"}, &l)) return labels();
    if (v != 1) return bad();
    c->hasBuild = true;
  } else if (n == "marlow_interval_seconds") {
    if (!HasLabels(s, {}, &l)) return labels();
    if (!IsInterval(v)) return bad();
    c->hasInterval = true;
    state->interval = v;
  } else if (n == "marlow_pass_duration_seconds" || n == "marlow_pass_duration_seconds_max") {
    if (!HasLabels(s, {}, &l)) return labels();
    if (!IsDuration(v)) return bad();
    bool max = n == "marlow_pass_duration_seconds_max";
    (max ? c->hasDurationMax : c->hasDuration) = true;
    (max ? state->passSecondsMax : state->passSeconds) = v;
  } else if (n == "marlow_statistic_value") {
    if (!HasLabels(s, {"statistic"}, &l)) return labels();
    if (!IsInt32(v)) return bad();
    c->values[l[0]] = v;
  } else if (n == "marlow_statistic_unread") {
    if (!HasLabels(s, {"statistic", "reason"}, &l)) return labels();
    if (v != 1) return bad();
    const std::string& reason = l[1];
    if (reason != kUnreadStoreUnreadable && reason != kUnreadNoSuchStatistic &&
        reason != kUnreadPassedOver && reason != kUnreadTraversalFailed &&
        reason != kUnreadNotYetRead) {
      return n + " has an unknown reason";
    }
    if (!c->unread.emplace(l[0], reason).second) return n + " is given twice";
  } else if (n == "marlow_statistic_read_timestamp_seconds") {
    if (!HasLabels(s, {"statistic"}, &l)) return labels();
    if (!IsTime(v)) return bad();
    c->readAts[l[0]] = v;
  } else if (n == "marlow_threshold" || n == "marlow_crossed" || n == "marlow_alarm" ||
             n == "marlow_alarm_changed_timestamp_seconds" || n == "marlow_level" ||
             n == "marlow_level_pending" || n == "marlow_level_pending_passes") {
    if (!HasLabels(s, {"statistic", "operator"}, &l)) return labels();
    if (l[1] != "<" && l[1] != ">") return n + " has an operator that compares nothing";
    ThresholdSamples* t = Threshold(c, l[0], l[1]);
    if (n == "marlow_threshold") {
      if (!IsInt32(v)) return bad();
      t->hasThreshold = true;
      t->reading.threshold = v;
    } else if (n == "marlow_alarm_changed_timestamp_seconds") {
      if (!IsTime(v)) return bad();
      t->hasSince = true;
      t->reading.since = v;
    } else if (n == "marlow_level_pending_passes") {
      if (!IsCount(v)) return bad();
      t->hasPendingPasses = true;
      t->reading.pendingPasses = v;
    } else if (n == "marlow_level" || n == "marlow_level_pending") {
      if (v != 0 && v != 1 && v != 2) return bad();
      bool pending = n == "marlow_level_pending";
      (pending ? t->hasPendingLevel : t->hasLevel) = true;
      (pending ? t->reading.pendingLevel : t->reading.level) = static_cast<int>(v);
    } else {
      if (!IsFlag(v)) return bad();
      bool crossed = n == "marlow_crossed";
      (crossed ? t->hasCrossed : t->hasAlarm) = true;
      (crossed ? t->reading.crossed : t->reading.alarm) = v == 1;
    }
  } else if (n == "marlow_commands_total") {
    if (!HasLabels(s, {"state"}, &l)) return labels();
    if (l[0] != "abnormal" && l[0] != "normal") return n + " has an unknown state";
    if (!IsCount(v)) return bad();
    bool abnormal = l[0] == "abnormal";
    (abnormal ? c->hasAbnormal : c->hasNormal) = true;
    (abnormal ? state->abnormalCommands : state->normalCommands) = v;
  } else if (n == "marlow_command_failures_total") {
    if (!HasLabels(s, {}, &l)) return labels();
    if (!IsCount(v)) return bad();
    c->hasFailures = true;
    state->commandFailures = v;
  } else if (n == "marlow_store_readable") {
    if (!HasLabels(s, {}, &l)) return labels();
    if (!IsFlag(v)) return bad();
    c->hasStore = true;
    state->storeReadable = v == 1;
  }
  // Samples of any other name are no concern of this reader.
  return "";
}

// The checks across lines: every family there that must be, every threshold whole, nothing
// said of a statistic that has no threshold. Answers "" or why the file cannot be trusted.
std::string Settle(Collected* c, StateReading* state) {
  if (!c->hasUp || !c->hasBuild) return "it lacks marlow_up or marlow_build_info";
  state->configured = c->hasInterval;
  state->passed = c->hasDuration || c->hasDurationMax;
  bool counters = c->hasAbnormal || c->hasNormal || c->hasFailures || c->hasStore;
  bool thresholdData = !c->thresholds.empty() || !c->values.empty() || !c->stored.empty() ||
                       !c->unread.empty() || !c->readAts.empty();
  if (!state->configured) {
    // A start that failed before its configuration was read: nothing more, and the task is down.
    if (counters || state->passed || thresholdData) return "it lacks marlow_interval_seconds";
    if (state->up) return "it says marlowd runs but lacks marlow_interval_seconds";
    return "";
  }
  if (!c->hasAbnormal || !c->hasNormal || !c->hasFailures || !c->hasStore)
    return "it lacks one of its counters or marlow_store_readable";
  if (c->hasDuration != c->hasDurationMax)
    return "it has one of marlow_pass_duration_seconds and its _max without the other";
  if (state->passed && state->passSeconds > state->passSecondsMax)
    return "its last pass took longer than its longest";

  std::set<std::string> statistics;
  for (ThresholdSamples& t : c->thresholds) {
    ThresholdReading& r = t.reading;
    if (!t.hasThreshold || !t.hasCrossed || !t.hasAlarm || !t.hasSince)
      return "the threshold " + r.statistic + " " + r.op + " lacks one of its samples";
    // The levels come all three or not at all (a file of a run without the tuning).
    if (t.hasLevel != t.hasPendingLevel || t.hasLevel != t.hasPendingPasses)
      return "the threshold " + r.statistic + " " + r.op + " lacks one of its level samples";
    r.hasLevel = t.hasLevel;
    if (r.hasLevel && (r.pendingPasses > 0) == (r.pendingLevel == r.level))
      return "the threshold " + r.statistic + " " + r.op + " has a pending change that does not add up";
    statistics.insert(r.statistic);
    auto value = c->values.find(r.statistic);
    r.hasValue = value != c->values.end();
    if (r.hasValue) r.value = value->second;
    auto stored = c->stored.find(r.statistic);
    r.hasStored = stored != c->stored.end();
    if (r.hasStored) r.stored = stored->second;
    auto unread = c->unread.find(r.statistic);
    r.read = unread == c->unread.end();
    if (!r.read) r.unreadReason = unread->second;
    auto readAt = c->readAts.find(r.statistic);
    r.hasReadAt = readAt != c->readAts.end();
    if (r.hasReadAt) r.readAt = readAt->second;
    // Read in the last pass: its value is there, and no time of reading (it is the file's).
    // Not read: a time of reading exactly when there is a last known value.
    if (r.read ? !r.hasValue || r.hasReadAt : r.hasReadAt != r.hasValue)
      return "the threshold " + r.statistic + " " + r.op + " lacks one of its samples";
    if (r.hasStored && !r.hasValue)
      return "the statistic " + r.statistic + " has a stored text but no value";
    // Before the first pass no threshold is read by it, and after it none is left unread for
    // want of a pass.
    if (!state->passed && r.read)
      return "the threshold " + r.statistic + " " + r.op + " is read, but no pass was made";
    if (state->passed && !r.read && r.unreadReason == kUnreadNotYetRead)
      return "the threshold " + r.statistic + " " + r.op + " is not yet read after a pass";
    state->thresholds.push_back(r);
  }
  for (const auto* figures : {&c->values, &c->readAts})
    for (const auto& [statistic, figure] : *figures)
      if (statistics.count(statistic) == 0) return "the statistic " + statistic + " has no threshold";
  for (const auto* texts : {&c->stored, &c->unread})
    for (const auto& [statistic, text] : *texts)
      if (statistics.count(statistic) == 0) return "the statistic " + statistic + " has no threshold";
  return "";
}

// The words for a status of ReadWholeFile.
std::string ReadFailure(Status status, const std::string& path) {
  switch (status) {
    case kStatusNoSuchFile: return "no state file " + path;
    case kStatusNotRegularFile: return "the state file " + path + " is not a regular file";
    case kStatusFileTooLarge: return "the state file " + path + " is too large";
    case kStatusNotOwnFile: return "the state file " + path + " belongs to another user";
    case kStatusNoMemory: return "no memory to read the state file " + path;
    default: return "the state file " + path + " cannot be read";
  }
}

}  // namespace

bool ReadStateFile(const char* path, bool ownOnly, StateReading* state, std::string* problem,
                   std::string* text) {
  *state = StateReading{};
  problem->clear();
  if (text != nullptr) text->clear();
  std::string name = path != nullptr ? path : "";
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kStateFileLimit + 1]);
  if (buffer == nullptr) {
    *problem = ReadFailure(kStatusNoMemory, name);
    return false;
  }
  std::uint32_t length = 0;
  double modified = 0;
  Status status = ReadWholeFile(name.c_str(), buffer.get(), kStateFileLimit + 1, &length,
                                &modified, ownOnly ? 1 : 0);
  if (status != 0) {
    *problem = ReadFailure(status, name);
    return false;
  }
  double now = UnixNow();
  auto untrusted = [&](const std::string& why) {
    *state = StateReading{};
    *problem = "the state file " + name + " cannot be trusted: " + why;
    return false;
  };
  if (!IsTime(modified) || modified > now + kFutureTolerance)
    return untrusted("it was modified in the future");
  state->modified = modified;
  std::string content(buffer.get(), length);
  if (content.find('\0') != std::string::npos) return untrusted("it holds a NUL byte");
  // A file cut short ends inside a line: marlowd ends every line.
  if (!content.empty() && content.back() != '\n') return untrusted("its last line is not whole");

  Collected collected;
  std::size_t start = 0;
  for (int number = 1; start < content.size(); ++number) {
    std::size_t end = content.find('\n', start);
    std::string line = content.substr(start, end - start);
    start = end + 1;
    std::string lineNumber = " at line " + std::to_string(number);
    if (line.empty()) continue;
    if (line[0] == '#') {
      std::string statistic, stored;
      if (line.compare(0, std::strlen(kStatisticTextComment), kStatisticTextComment) != 0) continue;
      if (!ReadStoredText(line, &statistic, &stored)) return untrusted("it is damaged" + lineNumber);
      if (!collected.stored.emplace(statistic, stored).second)
        return untrusted("marlow_statistic_text is given twice" + lineNumber);
      continue;
    }
    Sample sample;
    if (!ReadSample(line, &sample)) return untrusted("it is damaged" + lineNumber);
    std::string why = Take(sample, &collected, state);
    if (!why.empty()) return untrusted(why + lineNumber);
  }
  std::string why = Settle(&collected, state);
  if (!why.empty()) return untrusted(why);
  if (text != nullptr) text->swap(content);
  return true;
}
