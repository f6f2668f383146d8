// Fuzz target of command expansion: a rule's command and arguments, a statistic's name and its
// value go through the argument shortening, the value filter, the one-word rule and the
// expander, and what the runtime is handed to run is checked:
//   {Value} always gives exactly one non-empty word that no program takes for an option;
//   no character a command processor reads as syntax comes from the statistic;
//   the shortened arguments, the value's word and the line stay within their bounds.
//
// Input: command, arguments, statistic name and value, separated by NUL bytes; a missing
// field is empty.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "config/parser.h"
#include "fuzz/property.h"
#include "monitor/forward.h"
#include "tests/fake_nnotes.h"

namespace {

constexpr Status kNotRun = 0x0001;   // scripted answer of RunCommand: the line is only recorded

// Characters that a command processor reads as nothing but part of a word, blank aside.
bool IsPlain(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && std::strchr(".,:/_+-=@", c) != nullptr;
}

// "-" followed by decimal digits with at most one ".", at least one digit.
bool IsNegativeNumber(std::string_view word) {
  if (word.size() < 2 || word[0] != '-') return false;
  int digits = 0, points = 0;
  for (char c : word.substr(1)) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.') {
      ++points;
    } else {
      return false;
    }
  }
  return digits > 0 && points <= 1;
}

// Whether every character of part appears in whole in the same order.
bool IsSubsequence(std::string_view part, std::string_view whole) {
  std::size_t at = 0;
  for (char c : part) {
    at = whole.find(c, at);
    if (at == std::string_view::npos) return false;
    ++at;
  }
  return true;
}

// The line RunForwardCommand hands the runtime for command and arguments.
std::string ForwardedLine(const std::string& event, const std::string& value,
                          const std::string& command, const std::string& arguments) {
  fake::Reset();
  fake::Fail("RunCommand", kNotRun);
  RunForwardCommand(event.c_str(), value.c_str(), command.c_str(), arguments.c_str());
  const std::vector<std::string>& calls = fake::Calls();
  REQUIRE(calls.size() == 1 && calls[0].rfind("RunCommand ", 0) == 0,
          "calls: " + Shown(fake::CallsText()));
  return calls[0].substr(std::strlen("RunCommand "));
}

// What {Value} gives: one non-empty word, no option, made of the value's own characters.
void CheckValueWord(const std::string& event, const std::string& value) {
  std::string line = ForwardedLine(event, value, "v", "{Value}");
  std::string word = line.substr(2);
  std::string shown = "value \"" + Shown(value) + "\" gave \"" + Shown(word) + "\"";
  REQUIRE(!word.empty(), shown);
  REQUIRE(std::all_of(word.begin(), word.end(), IsPlain), shown);
  REQUIRE(word[0] != '-' || IsNegativeNumber(word), shown);
  std::string joined = value;
  std::replace(joined.begin(), joined.end(), ' ', '_');
  REQUIRE(word == "_" || IsSubsequence(word, joined), shown);
  REQUIRE(word.size() <= std::max<std::size_t>(value.size(), 1), shown);
}

// What {StatName} gives: the name's own plain characters and blanks.
void CheckStatName(const std::string& event, const std::string& value) {
  std::string line = ForwardedLine(event, value, "s", "{StatName}");
  std::string name = line.substr(2);
  std::string shown = "name \"" + Shown(event) + "\" gave \"" + Shown(name) + "\"";
  REQUIRE(std::all_of(name.begin(), name.end(), [](char c) { return c == ' ' || IsPlain(c); }),
          shown);
  REQUIRE(IsSubsequence(name, event), shown);
}

// The rule's own line: every character that is not plain comes from the command or the
// arguments, never from the statistic; and placeholders grow it by no more than their values.
void CheckRuleLine(const std::string& event, const std::string& value, const std::string& command,
                   const std::string& arguments) {
  std::string shortened = ConvertArguments(arguments.c_str());
  REQUIRE(shortened.size() <= arguments.size(),
          "\"" + Shown(arguments) + "\" shortened to \"" + Shown(shortened) + "\"");
  std::string line = ForwardedLine(event, value, command, shortened);
  std::string written = command + " " + shortened;
  std::string shown = "\"" + Shown(written) + "\" gave \"" + Shown(line) + "\"";
  for (char c : line) {
    if (IsPlain(c) || c == ' ') continue;
    REQUIRE(std::count(line.begin(), line.end(), c) <= std::count(written.begin(), written.end(), c),
            shown);
  }
  std::size_t placeholders = static_cast<std::size_t>(std::count(written.begin(), written.end(), '{'));
  std::size_t longestValue = std::max({event.size(), value.size(), std::size_t{1}});
  REQUIRE(line.size() <= written.size() + placeholders * longestValue, shown);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string fields[4];
  std::size_t field = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      if (++field == 4) break;
      continue;
    }
    fields[field] += static_cast<char>(data[i]);
  }
  const std::string& command = fields[0];
  const std::string& arguments = fields[1];
  const std::string& event = fields[2];
  const std::string& value = fields[3];

  CheckValueWord(event, value);
  CheckStatName(event, value);
  CheckRuleLine(event, value, command, arguments);
  fake::Reset();
  return 0;
}
