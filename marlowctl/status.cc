// marlowctl status: reads marlowd's state file and reports it as a monitoring plugin does.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "marlowctl/commands.h"
#include "monitor/state.h"
#include "monitor/state_reader.h"

namespace {

// The plugin convention's exit statuses, and the usage error.
constexpr int kOk = 0;
constexpr int kWarning = 1;
constexpr int kCritical = 2;
constexpr int kUnknown = 3;
constexpr int kUsageError = 64;

// How many intervals may pass without a pass before the task counts as hanging or dead.
constexpr double kStaleIntervals = 3;

// The verdict on a state: plugin status, exit status, summary line, and the last pass's age.
struct Verdict {
  const char* status;
  int exit;
  std::string summary;
  bool hasAge = false;
  double age = 0;
};

double UnixNow() {
  using namespace std::chrono;
  return static_cast<double>(
             duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count()) /
         1000.0;
}

std::string NumberText(double number) {
  char text[kNumberTextSize];
  WriteNumberText(number, text);
  return text;
}

// The time of day of a Unix time, local; with its date when that is not today's. A time the
// C library cannot break down is given as the number it is.
std::string TimeText(double unixTime, double now) {
  if (!(std::fabs(unixTime) < 1e15) || !(std::fabs(now) < 1e15)) return NumberText(unixTime);
  std::time_t when = static_cast<std::time_t>(unixTime);
  std::time_t today = static_cast<std::time_t>(now);
  // std::localtime's result is copied at once; marlowctl has one thread.
  const std::tm* broken = std::localtime(&when);
  if (broken == nullptr) return NumberText(unixTime);
  std::tm whenTm = *broken;
  broken = std::localtime(&today);
  if (broken == nullptr) return NumberText(unixTime);
  std::tm todayTm = *broken;
  char text[64];
  bool sameDay = whenTm.tm_year == todayTm.tm_year && whenTm.tm_yday == todayTm.tm_yday;
  if (std::strftime(text, sizeof text, sameDay ? "%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &whenTm) == 0)
    return NumberText(unixTime);
  return text;
}

// The length of the well-formed UTF-8 sequence at text[at], or 0 when the byte there opens none.
std::size_t Utf8Length(const std::string& text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char first = byte(at);
  if (first < 0x80) return 1;
  std::size_t length = first >= 0xC2 && first <= 0xDF ? 2 : first >= 0xE0 && first <= 0xEF ? 3
                       : first >= 0xF0 && first <= 0xF4                                  ? 4
                                                                                         : 0;
  if (length == 0 || at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i)
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  unsigned char second = byte(at + 1);
  // No overlong forms, no surrogates, nothing past U+10FFFF.
  if ((first == 0xE0 && second < 0xA0) || (first == 0xED && second > 0x9F) ||
      (first == 0xF0 && second < 0x90) || (first == 0xF4 && second > 0x8F)) {
    return 0;
  }
  return length;
}

// text as valid UTF-8: a byte that opens no well-formed sequence becomes U+FFFD.
std::string ValidUtf8(const std::string& text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = Utf8Length(text, at);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++at;
    } else {
      out.append(text, at, length);
      at += length;
    }
  }
  return out;
}

// text safe for a plugin's output line: valid UTF-8, and no control character (C0, DEL, C1)
// or "|", which would end the line or start its performance data; each becomes "?".
std::string PluginText(const std::string& text) {
  std::string valid = ValidUtf8(text);
  std::string out;
  for (std::size_t at = 0; at < valid.size();) {
    std::size_t length = Utf8Length(valid, at);
    unsigned char c = static_cast<unsigned char>(valid[at]);
    bool c1 = length == 2 && c == 0xC2 && static_cast<unsigned char>(valid[at + 1]) < 0xA0;
    if (c < 0x20 || c == 0x7F || c == '|' || c1) {
      out += '?';
    } else {
      out.append(valid, at, length);
    }
    at += length;
  }
  return out;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : ValidUtf8(text)) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A number as JSON; JSON has no infinity or NaN, which read as null.
std::string JsonNumber(bool present, double value) {
  if (!present || !std::isfinite(value)) return "null";
  return NumberText(value);
}

std::string JsonText(bool present, const std::string& text) {
  return present ? JsonString(text) : "null";
}

std::string StatePath(std::string* problem) {
  if (const char* setting = StateFileSetting()) {
    if (!std::filesystem::path(setting).is_absolute())
      *problem = std::string(kStateFileVariable) + " is not an absolute path: " + setting;
    return setting;
  }
  const char* data = std::getenv("NNOTES_DATA");
  std::string directory = data != nullptr && *data != '\0' ? data : ".";
  std::error_code error;
  std::filesystem::path path = std::filesystem::absolute(directory, error);
  return ((error ? std::filesystem::path(directory) : path).lexically_normal() / kStateFileName).string();
}

const char* LevelWord(int level) {
  return level == 2 ? "critical" : level == 1 ? "warning" : "normal";
}

// Whether a threshold counts as critical: by its level where the file tells one (a crossing
// that has not stood its passes is not yet), else by its last crossing.
bool IsCritical(const ThresholdReading& t) { return t.hasLevel ? t.level == 2 : t.crossed; }
bool IsWarning(const ThresholdReading& t) { return t.hasLevel && t.level == 1; }
bool IsPending(const ThresholdReading& t) { return t.hasLevel && t.pendingPasses > 0; }

// A pending change in a few words: "to critical for 2 passes".
std::string PendingText(const ThresholdReading& t) {
  return std::string("to ") + LevelWord(t.pendingLevel) + " for " + NumberText(t.pendingPasses) +
         (t.pendingPasses == 1 ? " pass" : " passes");
}

// What a threshold is, in one word an operator reads at once.
std::string StateWord(const ThresholdReading& t) {
  if (!t.read) return "unread";
  std::string word;
  if (t.hasLevel && t.level != 0) word = LevelWord(t.level);
  else if (t.crossed && !t.hasLevel) word = t.alarm ? "raised" : "crossed";
  else if (t.hasLevel && t.crossed) word = "crossed";
  else word = t.alarm ? "held" : "normal";
  if (IsPending(t)) word += ", pending " + PendingText(t);
  return word;
}

// The value as stored and, where that differs, what it was compared as; "-" when never read.
std::string ValueText(const ThresholdReading& t) {
  if (!t.hasValue) return "-";
  if (!t.hasStored) return NumberText(t.value);
  return t.stored + " (read as " + NumberText(t.value) + ")";
}

std::string Describe(const ThresholdReading& t, double now) {
  return t.statistic + " " + t.op + " " + NumberText(t.threshold) + " (" + ValueText(t) +
         ") since " + TimeText(t.since, now);
}

// Whether a threshold counts as crossed now (at critical, where the file tells levels): read so
// in the last pass or, before the run's first pass, as the last run last read it.
bool CountsCrossed(const ThresholdReading& t) {
  return IsCritical(t) && (t.read || t.unreadReason == kUnreadNotYetRead);
}

Verdict Judge(const StateReading& state, const std::string& problem, double now) {
  if (!problem.empty()) return {"UNKNOWN", kUnknown, "UNKNOWN: " + problem};
  // To the millisecond; a clock set back a little reads as no time at all. Before the first
  // pass, the time since the run wrote its first file.
  double age = std::max(0.0, std::round((now - state.modified) * 1000) / 1000);
  auto unknown = [&](const std::string& why) {
    return Verdict{"UNKNOWN", kUnknown, "UNKNOWN: " + why, true, age};
  };
  std::string seconds = std::to_string(static_cast<long long>(age));
  std::string ago = state.passed ? "last pass " + seconds + " s ago" : "no pass yet";
  if (!state.up) return unknown("marlowd has stopped; " + ago);
  if (state.interval <= 0)
    return unknown("the task never passes: its interval is " + NumberText(state.interval) + " s");
  std::string stale;
  if (age > kStaleIntervals * state.interval) {
    stale = (state.passed ? ago : "no pass in " + seconds + " s") +
            ", more than three intervals of " + NumberText(state.interval) +
            " s; marlowd hangs or has died";
  }

  std::string crossed, unread, warning, pending;
  int crossedCount = 0, unreadCount = 0, heldCount = 0, warningCount = 0, pendingCount = 0;
  bool levels = false;
  for (const ThresholdReading& t : state.thresholds) {
    levels = levels || t.hasLevel;
    // Before the run's first pass, what the last run last read counts as it was.
    bool known = t.read || t.unreadReason == kUnreadNotYetRead;
    if (known && IsPending(t))
      pending += (pendingCount++ == 0 ? "" : ", ") + t.statistic + " " + PendingText(t);
    if (CountsCrossed(t)) {
      crossed += (crossedCount++ == 0 ? "" : ", ") + Describe(t, now);
    } else if (known && IsWarning(t)) {
      warning += (warningCount++ == 0 ? "" : ", ") + Describe(t, now);
    } else if (!known) {
      unread += (unreadCount++ == 0 ? "" : ", ") + t.statistic + " " + t.op + " " +
                NumberText(t.threshold) + " (" + t.unreadReason + ")";
    } else if (t.alarm) {
      ++heldCount;
    }
  }
  std::string atWarning = std::to_string(warningCount) + " at warning: " + warning;
  std::string pendingChanges = std::to_string(pendingCount) + " pending: " + pending;
  std::string total = std::to_string(state.thresholds.size());
  std::string notRead = std::to_string(unreadCount) + " of " + total + " not read in the last pass: " + unread;
  // A crossing stands whatever else is wrong with a task that runs: the last it knew holds
  // until it reads the statistic again.
  if (crossedCount > 0) {
    return {"CRITICAL", kCritical,
            "CRITICAL: " + std::to_string(crossedCount) + " of " + total + " crossed: " + crossed +
                (unreadCount > 0 ? "; " + notRead : "") +
                (warningCount > 0 ? "; " + atWarning : "") + (stale.empty() ? "" : "; " + stale),
            true, age};
  }
  if (!stale.empty()) return unknown(stale);
  if (!state.passed) return unknown("no pass yet; marlowd has just started");
  if (state.thresholds.empty()) return unknown("nothing is monitored; " + ago);
  if (unreadCount > 0) return unknown(notRead + "; " + ago);
  if (warningCount > 0) {
    return {"WARNING", kWarning,
            "WARNING: " + atWarning + (pendingCount > 0 ? "; " + pendingChanges : "") + "; " + ago,
            true, age};
  }
  if (levels) {
    return {"OK", kOk,
            "OK: " + total + (state.thresholds.size() == 1 ? " threshold" : " thresholds") +
                " at normal" + (heldCount > 0 ? ", " + std::to_string(heldCount) + " held" : "") +
                (pendingCount > 0 ? "; " + pendingChanges : "") + "; " + ago,
            true, age};
  }
  return {"OK", kOk,
          "OK: " + total + (state.thresholds.size() == 1 ? " threshold" : " thresholds") +
              ", none crossed" + (heldCount > 0 ? ", " + std::to_string(heldCount) + " held" : "") +
              "; " + ago,
          true, age};
}

std::string Table(const StateReading& state, double now) {
  if (state.thresholds.empty()) return "";
  std::vector<std::vector<std::string>> rows = {
      {"STATISTIC", "OPERATOR", "THRESHOLD", "VALUE", "STATE", "SINCE"}};
  for (const ThresholdReading& t : state.thresholds) {
    std::string word = StateWord(t);
    if (!t.read) word += ": " + t.unreadReason;
    rows.push_back({PluginText(t.statistic), t.op, NumberText(t.threshold),
                    PluginText(ValueText(t)), word, TimeText(t.since, now)});
  }
  std::vector<std::size_t> widths(rows[0].size(), 0);
  for (const auto& row : rows)
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  std::string out;
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i)
      out += i + 1 < row.size() ? row[i] + std::string(widths[i] - row[i].size() + 2, ' ') : row[i];
    out += "\n";
  }
  return out;
}

// The plugin convention's performance data, one item per threshold, so that Nagios or Icinga
// graph each statistic beside its threshold: 'Mail.Dead'=15;;10, the value as it was compared
// (in the catalogue's units: MiB for sizes), U when the last pass did not read it, and the
// threshold as the critical range that crossing it is (a ">" threshold: above it; a "<" one:
// below it). A label keeps to what the convention allows: no "=", and "'" doubled.
std::string PerformanceData(const StateReading& state) {
  std::string data;
  for (const ThresholdReading& t : state.thresholds) {
    std::string label;
    for (char c : PluginText(t.statistic)) {
      if (c == '=') label += '_';
      else if (c == '\'') label += "''";
      else label += c;
    }
    std::string threshold = NumberText(t.threshold);
    std::string range = t.op == "<" ? threshold + ":" : t.threshold < 0 ? "~:" + threshold : threshold;
    data += " '" + label + "'=" + (t.read && t.hasValue ? NumberText(t.value) : "U") + ";;" + range;
  }
  return data.empty() ? data : " |" + data;
}

std::string Json(const StateReading& state, const std::string& path, const std::string& problem,
                 const Verdict& verdict) {
  bool known = problem.empty();
  bool passed = known && state.passed;
  bool configured = known && state.configured;
  std::string out = "{\"status\":" + JsonString(verdict.status) +
                    ",\"exit\":" + std::to_string(verdict.exit) +
                    ",\"summary\":" + JsonString(verdict.summary) + ",\"file\":" + JsonString(path);
  out += ",\"up\":" + JsonNumber(known, state.up ? 1 : 0);
  out += ",\"interval_seconds\":" + JsonNumber(configured, state.interval);
  out += ",\"last_pass_timestamp_seconds\":" + JsonNumber(passed, state.modified);
  out += ",\"last_pass_age_seconds\":" + JsonNumber(verdict.hasAge, verdict.age);
  out += ",\"pass_duration_seconds\":" + JsonNumber(passed, state.passSeconds);
  out += ",\"pass_duration_max_seconds\":" + JsonNumber(passed, state.passSecondsMax);
  out += ",\"problem\":" + JsonText(!known, problem);
  out += ",\"thresholds\":[";
  bool first = true;
  for (const ThresholdReading& t : known ? state.thresholds : std::vector<ThresholdReading>{}) {
    out += first ? "{" : ",{";
    first = false;
    double readAt = t.read ? state.modified : t.readAt;
    out += "\"statistic\":" + JsonString(t.statistic) + ",\"operator\":" + JsonString(t.op) +
           ",\"threshold\":" + JsonNumber(true, t.threshold) +
           ",\"value\":" + JsonNumber(t.hasValue, t.value) +
           ",\"stored\":" + JsonText(t.hasStored, t.stored) +
           ",\"crossed\":" + (t.crossed ? "true" : "false") +
           ",\"raised\":" + (t.alarm ? "true" : "false") +
           ",\"state\":" + JsonString(StateWord(t)) +
           (t.hasLevel ? ",\"level\":" + JsonString(LevelWord(t.level)) +
                             ",\"pending_level\":" + JsonString(LevelWord(t.pendingLevel)) +
                             ",\"pending_passes\":" + NumberText(t.pendingPasses)
                       : "") +
           ",\"read\":" + (t.read ? "true" : "false") +
           ",\"unread_reason\":" + JsonText(!t.read, t.unreadReason) +
           ",\"read_at\":" + JsonNumber(t.read || t.hasReadAt, readAt) +
           ",\"since\":" + JsonNumber(true, t.since) + "}";
  }
  return out + "]}\n";
}

void PrintUsage(std::FILE* stream) { std::fputs("usage: marlowctl status [--json]\n", stream); }

}  // namespace

int StatusCommand(int argc, char** argv) {
  bool json = false;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) {
      json = true;
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      PrintUsage(stdout);
      return 0;
    } else {
      std::fprintf(stderr, "marlowctl status: unknown argument '%s'\n", argv[i]);
      PrintUsage(stderr);
      return kUsageError;
    }
  }
  std::string problem;
  std::string path = StatePath(&problem);
  std::string out;
  int exit = StatusReport(path, problem, json, &out);
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  return exit;
}

int StatusReport(const std::string& path, const std::string& settingProblem, bool json,
                 std::string* out) {
  StateReading state;
  std::string problem = settingProblem;
  if (problem.empty()) ReadStateFile(path.c_str(), false, &state, &problem);
  double now = UnixNow();
  Verdict verdict = Judge(state, problem, now);
  if (json) {
    *out = Json(state, path, problem, verdict);
  } else {
    *out = PluginText(verdict.summary);
    if (problem.empty()) *out += PerformanceData(state) + "\n" + Table(state, now);
    else *out += "\n";
  }
  return verdict.exit;
}
