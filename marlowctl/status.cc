// marlowctl status: reads marlowd's state file and reports it as a monitoring plugin does.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "marlowctl/commands.h"
#include "monitor/state.h"

namespace {

// The plugin convention's exit statuses, and the usage error.
constexpr int kOk = 0;
constexpr int kCritical = 2;
constexpr int kUnknown = 3;
constexpr int kUsageError = 64;

// How many intervals may pass without a pass before the task counts as hanging or dead.
constexpr double kStaleIntervals = 3;

// A number of the file, which may be missing.
struct Figure {
  bool present = false;
  double value = 0;
};

// One threshold of the file, in the file's order.
struct ThresholdRow {
  std::string statistic;
  std::string op;
  double threshold = 0;
  Figure value;
  bool raised = false;
  Figure since;
};

// What the file says, as far as it could be read.
struct State {
  std::string path;     // the file, absolute
  std::string problem;  // why there is nothing to report: no file, unreadable, malformed
  Figure up, interval, lastPass, passes;
  std::vector<ThresholdRow> thresholds;
};

// The verdict on a state: plugin status, exit status, summary line.
struct Verdict {
  const char* status;
  int exit;
  std::string summary;
  Figure age;  // seconds since the last pass
};

// One sample line: its name, its labels (name, value; values unescaped) and its value.
struct Sample {
  std::string name;
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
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

// The time of day of a Unix time, local; with its date when that is not today's.
std::string TimeText(double unixTime, double now) {
  std::time_t when = static_cast<std::time_t>(unixTime);
  std::time_t today = static_cast<std::time_t>(now);
  std::tm whenTm = *std::localtime(&when);
  std::tm todayTm = *std::localtime(&today);
  char text[64];
  bool sameDay = whenTm.tm_year == todayTm.tm_year && whenTm.tm_yday == todayTm.tm_yday;
  std::strftime(text, sizeof text, sameDay ? "%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &whenTm);
  return text;
}

bool IsNameStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':';
}
bool IsNameCharacter(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

// Reads a value of the text format: a number, "NaN", "+Inf" or "-Inf".
bool ReadValue(const std::string& text, double* value) {
  if (text == "NaN" || text == "+Inf" || text == "-Inf") {
    using Limits = std::numeric_limits<double>;
    *value = text == "NaN"    ? Limits::quiet_NaN()
             : text == "+Inf" ? Limits::infinity()
                              : -Limits::infinity();
    return true;
  }
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+') ++begin;
  auto result = std::from_chars(begin, end, *value);
  return begin != end && result.ec == std::errc() && result.ptr == end;
}

// Reads one sample line of the text format; false when it is not one.
bool ReadSample(const std::string& line, Sample* sample) {
  std::size_t at = 0;
  if (at == line.size() || !IsNameStart(line[at])) return false;
  while (at < line.size() && IsNameCharacter(line[at])) ++at;
  sample->name = line.substr(0, at);
  sample->labels.clear();
  if (at < line.size() && line[at] == '{') {
    ++at;
    for (;;) {
      if (at < line.size() && line[at] == '}') break;
      std::size_t start = at;
      while (at < line.size() && IsNameCharacter(line[at])) ++at;
      if (at == start || line.compare(at, 2, "=\"") != 0) return false;
      std::string name = line.substr(start, at - start);
      at += 2;
      std::string value;
      while (at < line.size() && line[at] != '"') {
        if (line[at] == '\\') {
          if (++at == line.size()) return false;
          value += line[at] == 'n' ? '\n' : line[at];
        } else {
          value += line[at];
        }
        ++at;
      }
      if (at == line.size()) return false;
      ++at;  // the closing quote
      sample->labels.emplace_back(name, value);
      if (at < line.size() && line[at] == ',') ++at;
    }
    ++at;  // the closing brace
  }
  if (at == line.size() || line[at] != ' ') return false;
  while (at < line.size() && line[at] == ' ') ++at;
  std::size_t end = line.find(' ', at);  // a timestamp may follow
  return ReadValue(line.substr(at, end == std::string::npos ? end : end - at), &sample->value);
}

std::string Label(const Sample& sample, const char* name) {
  for (const auto& [label, value] : sample.labels)
    if (label == name) return value;
  return "";
}

// The row of a threshold sample, made in the file's order.
ThresholdRow* FindRow(State* state, const Sample& sample) {
  std::string statistic = Label(sample, "statistic");
  std::string op = Label(sample, "operator");
  for (ThresholdRow& row : state->thresholds)
    if (row.statistic == statistic && row.op == op) return &row;
  ThresholdRow& row = state->thresholds.emplace_back();
  row.statistic = statistic;
  row.op = op;
  return &row;
}

// The state file's path as marlowd takes it, or a problem when the setting is no absolute path.
std::string StatePath(std::string* problem) {
  if (const char* setting = StateFileSetting()) {
    if (setting[0] != '/')
      *problem = std::string(kStateFileVariable) + " is not an absolute path: " + setting;
    return setting;
  }
  const char* data = std::getenv("NNOTES_DATA");
  std::string directory = data != nullptr && *data != '\0' ? data : ".";
  std::error_code error;
  std::filesystem::path path = std::filesystem::absolute(directory, error);
  return (error ? std::filesystem::path(directory) : path).lexically_normal() / kStateFileName;
}

// Reads the state file into state; a file that is not there, or not a state file, leaves its
// problem.
void ReadState(State* state) {
  state->path = StatePath(&state->problem);
  if (!state->problem.empty()) return;
  std::error_code error;
  if (!std::filesystem::exists(state->path, error) && !error) {
    state->problem = "no state file " + state->path;
    return;
  }
  std::ifstream file(state->path, std::ios::binary);
  std::ostringstream content;
  if (!file || !(content << file.rdbuf())) {
    state->problem = "the state file " + state->path + " cannot be read";
    return;
  }
  std::istringstream lines(content.str());
  std::string line;
  std::vector<std::pair<std::string, Figure>> values;  // statistic, value
  for (int number = 1; std::getline(lines, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    Sample sample;
    if (!ReadSample(line, &sample)) {
      state->problem =
          "the state file " + state->path + " is damaged at line " + std::to_string(number);
      return;
    }
    Figure figure{true, sample.value};
    if (sample.name == "marlow_up") {
      state->up = figure;
    } else if (sample.name == "marlow_interval_seconds") {
      state->interval = figure;
    } else if (sample.name == "marlow_last_pass_timestamp_seconds") {
      state->lastPass = figure;
    } else if (sample.name == "marlow_passes_total") {
      state->passes = figure;
    } else if (sample.name == "marlow_threshold") {
      FindRow(state, sample)->threshold = sample.value;
    } else if (sample.name == "marlow_alarm") {
      FindRow(state, sample)->raised = sample.value != 0;
    } else if (sample.name == "marlow_alarm_changed_timestamp_seconds") {
      FindRow(state, sample)->since = figure;
    } else if (sample.name == "marlow_statistic_value") {
      values.emplace_back(Label(sample, "statistic"), figure);
    }
  }
  if (!state->up.present || !state->interval.present) {
    state->problem = "the state file " + state->path + " is not marlowd's";
    return;
  }
  for (ThresholdRow& row : state->thresholds)
    for (const auto& [statistic, value] : values)
      if (statistic == row.statistic) row.value = value;
}

std::string ValueText(const Figure& value) { return value.present ? NumberText(value.value) : "-"; }

Verdict Judge(const State& state, double now) {
  if (!state.problem.empty()) return {"UNKNOWN", kUnknown, "UNKNOWN: " + state.problem, {}};
  Figure age;
  // To the millisecond, as the file tells the time; a clock set back reads as no time at all.
  if (state.lastPass.present)
    age = {true, std::max(0.0, std::round((now - state.lastPass.value) * 1000) / 1000)};
  std::string ago =
      age.present ? "last pass " + std::to_string(static_cast<long long>(age.value)) + " s ago"
                  : "no pass yet";
  if (state.up.value == 0)
    return {"UNKNOWN", kUnknown, "UNKNOWN: marlowd has stopped; " + ago, age};
  if (!age.present || age.value > kStaleIntervals * state.interval.value) {
    return {"UNKNOWN", kUnknown,
            "UNKNOWN: " + ago + ", more than three intervals of " +
                NumberText(state.interval.value) + " s; marlowd hangs or has died",
            age};
  }
  std::string raised;
  int count = 0;
  for (const ThresholdRow& row : state.thresholds) {
    if (!row.raised) continue;
    raised += (count++ == 0 ? "" : ", ") + row.statistic + " " + row.op + " " +
              NumberText(row.threshold) + " (" + ValueText(row.value) + ")";
    if (row.since.present) raised += " since " + TimeText(row.since.value, now);
  }
  std::string total = std::to_string(state.thresholds.size());
  if (count > 0)
    return {"CRITICAL", kCritical,
            "CRITICAL: " + std::to_string(count) + " of " + total + " raised: " + raised, age};
  return {"OK", kOk,
          "OK: " + total + (state.thresholds.size() == 1 ? " threshold" : " thresholds") +
              ", none raised; " + ago,
          age};
}

void PrintTable(const State& state, double now) {
  if (state.thresholds.empty()) return;
  std::vector<std::vector<std::string>> rows = {
      {"STATISTIC", "OPERATOR", "THRESHOLD", "VALUE", "STATE", "SINCE"}};
  for (const ThresholdRow& row : state.thresholds) {
    rows.push_back({row.statistic, row.op, NumberText(row.threshold), ValueText(row.value),
                    row.raised ? "raised" : "normal",
                    row.since.present ? TimeText(row.since.value, now) : "-"});
  }
  std::vector<std::size_t> widths(rows[0].size(), 0);
  for (const auto& row : rows)
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i)
      line +=
          i + 1 < row.size() ? row[i] + std::string(widths[i] - row[i].size() + 2, ' ') : row[i];
    std::printf("%s\n", line.c_str());
  }
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A figure as JSON: its number, or null; JSON has no infinity or NaN, which read as null too.
std::string JsonNumber(const Figure& figure) {
  if (!figure.present || figure.value - figure.value != 0) return "null";
  return NumberText(figure.value);
}

void PrintJson(const State& state, const Verdict& verdict) {
  std::string out =
      "{\"status\":" + JsonString(verdict.status) + ",\"exit\":" + std::to_string(verdict.exit) +
      ",\"summary\":" + JsonString(verdict.summary) + ",\"file\":" + JsonString(state.path);
  bool known = state.problem.empty();
  out += ",\"up\":" + JsonNumber(known ? state.up : Figure{});
  out += ",\"interval_seconds\":" + JsonNumber(known ? state.interval : Figure{});
  out += ",\"last_pass_timestamp_seconds\":" + JsonNumber(known ? state.lastPass : Figure{});
  out += ",\"last_pass_age_seconds\":" + JsonNumber(known ? verdict.age : Figure{});
  out += ",\"passes_total\":" + JsonNumber(known ? state.passes : Figure{});
  out += ",\"thresholds\":[";
  bool first = true;
  for (const ThresholdRow& row : known ? state.thresholds : std::vector<ThresholdRow>{}) {
    out += first ? "{" : ",{";
    first = false;
    out += "\"statistic\":" + JsonString(row.statistic) + ",\"operator\":" + JsonString(row.op) +
           ",\"threshold\":" + JsonNumber({true, row.threshold}) +
           ",\"value\":" + JsonNumber(row.value) +
           ",\"raised\":" + (row.raised ? "true" : "false") +
           ",\"since\":" + JsonNumber(row.since) + "}";
  }
  out += "]}";
  std::printf("%s\n", out.c_str());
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
  State state;
  ReadState(&state);
  double now = UnixNow();
  Verdict verdict = Judge(state, now);
  if (json) {
    PrintJson(state, verdict);
  } else {
    std::printf("%s\n", verdict.summary.c_str());
    if (state.problem.empty()) PrintTable(state, now);
  }
  std::fflush(stdout);
  return verdict.exit;
}
