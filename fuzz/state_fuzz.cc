// Fuzz target of the state file's reader, through marlowctl status: any file, any age. Status
// answers 0, 1, 2 or 3; its JSON is one valid JSON object in valid UTF-8; its plugin output holds no
// control character and no "|" but the one that opens the performance data; and it answers OK
// only for a whole file of a running task,
// fresh by its interval, with at least one threshold, none crossed (or, where the file tells a
// threshold's level, none above normal) and none unread.
//
// Input: one byte, how many seconds ago the file was last modified; then the file's bytes.
#include <sys/stat.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <string_view>

#include "fuzz/property.h"
#include "marlowctl/commands.h"

namespace {

// The directory of the file; made by Start.
std::string directory;
std::string file;

void Stop() {
  unlink(file.c_str());
  rmdir(directory.c_str());
}

void Start() {
  char name[] = "/tmp/marlow-state-fuzz-XXXXXX";
  REQUIRE(mkdtemp(name) != nullptr, "no temporary directory");
  directory = name;
  file = directory + "/marlowd.prom";
  SetCleanup(Stop);
  setenv("TZ", "UTC", 1);
}

// Whether text is well-formed UTF-8: no overlong form, no surrogate, nothing past U+10FFFF.
bool IsUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char first = byte(at);
    std::size_t length = first < 0x80                    ? 1
                         : first >= 0xC2 && first <= 0xDF ? 2
                         : first >= 0xE0 && first <= 0xEF ? 3
                         : first >= 0xF0 && first <= 0xF4 ? 4
                                                          : 0;
    if (length == 0 || at + length > text.size()) return false;
    for (std::size_t i = 1; i < length; ++i)
      if ((byte(at + i) & 0xC0) != 0x80) return false;
    if (length > 1) {
      unsigned char second = byte(at + 1);
      if ((first == 0xE0 && second < 0xA0) || (first == 0xED && second > 0x9F) ||
          (first == 0xF0 && second < 0x90) || (first == 0xF4 && second > 0x8F)) {
        return false;
      }
    }
    at += length;
  }
  return true;
}

// A strict JSON reader that only says whether text holds one value and nothing else.
struct Json {
  std::string_view text;
  std::size_t at = 0;

  void Blank() {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\n' || text[at] == '\t' || text[at] == '\r'))
      ++at;
  }
  bool Literal(std::string_view word) {
    if (text.substr(at, word.size()) != word) return false;
    at += word.size();
    return true;
  }
  bool String() {
    if (!Literal("\"")) return false;
    while (at < text.size()) {
      unsigned char c = static_cast<unsigned char>(text[at++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (at == text.size()) return false;
      char e = text[at++];
      if (e == 'u') {
        for (int i = 0; i < 4; ++i, ++at)
          if (at == text.size() || !std::isxdigit(static_cast<unsigned char>(text[at]))) return false;
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }
  bool Digits() {
    std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    return at > start;
  }
  bool Number() {
    if (at < text.size() && text[at] == '-') ++at;
    if (at < text.size() && text[at] == '0') {
      ++at;
    } else if (!Digits()) {
      return false;
    }
    if (at < text.size() && text[at] == '.' && (++at, !Digits())) return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
      ++at;
      if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
      if (!Digits()) return false;
    }
    return true;
  }
  bool Value(int depth) {
    if (depth > 16) return false;
    Blank();
    if (at == text.size()) return false;
    char c = text[at];
    bool ok;
    if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      ++at;
      Blank();
      if (Literal(std::string_view(&close, 1))) return true;
      for (;;) {
        if (c == '{') {
          Blank();
          if (!String()) return false;
          Blank();
          if (!Literal(":")) return false;
        }
        if (!Value(depth + 1)) return false;
        Blank();
        if (Literal(std::string_view(&close, 1))) return true;
        if (!Literal(",")) return false;
      }
    }
    if (c == '"') {
      ok = String();
    } else if (c == 't' || c == 'f' || c == 'n') {
      ok = Literal("true") || Literal("false") || Literal("null");
    } else {
      ok = Number();
    }
    return ok;
  }
  bool Whole() {
    if (!Value(0)) return false;
    Blank();
    return at == text.size();
  }
};

// The number at the end of a sample line, as the reader would take it; NaN when it is none.
double LastNumber(const std::string& line) {
  std::size_t blank = line.rfind(' ');
  if (blank == std::string::npos) return 0.0 / 0.0;
  std::string word = line.substr(blank + 1);
  char* end = nullptr;
  double value = std::strtod(word.c_str(), &end);
  return end != word.c_str() && *end == '\0' ? value : 0.0 / 0.0;
}

// What the input says on its face, without the reader: the property that OK needs.
bool MayBeOk(const std::string& content, int age) {
  if (content.empty() || content.back() != '\n') return false;
  bool up = false, threshold = false, store = false;
  double interval = 0;
  // By each threshold's labels: whether it is crossed, and its level where the file tells one.
  std::map<std::string, double> crossed, level;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    std::string line = content.substr(start, end - start);
    start = end + 1;
    auto is = [&line](const char* head) { return line.rfind(head, 0) == 0; };
    if (is("marlow_up ")) up = LastNumber(line) == 1;
    if (is("marlow_interval_seconds ")) interval = LastNumber(line);
    if (is("marlow_threshold{")) threshold = true;
    if (is("marlow_store_readable ")) store = true;
    auto labels = [&line]() { return line.substr(0, line.rfind(' ')).substr(line.find('{')); };
    if (is("marlow_crossed{")) crossed[labels()] = LastNumber(line);
    if (is("marlow_level{")) level[labels()] = LastNumber(line);
    if (is("marlow_statistic_unread{")) return false;
  }
  for (const auto& [labels, value] : level)
    if (value != 0) return false;
  for (const auto& [labels, value] : crossed)
    if (value != 0 && level.count(labels) == 0) return false;
  return up && threshold && store && interval > 0 && age <= 3 * interval + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (directory.empty()) Start();
  int age = size > 0 ? data[0] : 0;
  std::string content = size > 0 ? std::string(reinterpret_cast<const char*>(data) + 1, size - 1) : "";
  std::FILE* out = std::fopen(file.c_str(), "wb");
  REQUIRE(out != nullptr, "the file cannot be made");
  std::fwrite(content.data(), 1, content.size(), out);
  std::fclose(out);
  std::time_t when = std::time(nullptr) - age;
  struct timespec times[2] = {{when, 0}, {when, 0}};
  REQUIRE(utimensat(AT_FDCWD, file.c_str(), times, 0) == 0, "the file's time cannot be set");

  std::string json, text;
  int jsonExit = StatusReport(file, "", true, &json);
  int textExit = StatusReport(file, "", false, &text);
  REQUIRE(jsonExit >= 0 && jsonExit <= 3, Shown(content));
  REQUIRE(textExit == jsonExit, Shown(content));
  REQUIRE(IsUtf8(json), Shown(json));
  REQUIRE(!json.empty() && json.back() == '\n', Shown(json));
  Json parser{std::string_view(json).substr(0, json.size() - 1)};
  REQUIRE(parser.Whole() && json[0] == '{', Shown(json));
  // The one "|" is the one that opens the first line's performance data.
  std::size_t bar = text.find(" | ");
  REQUIRE(bar == std::string::npos || bar < text.find('\n'), Shown(text));
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    REQUIRE(c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F && (c != '|' || i == bar + 1)),
            Shown(text));
  }
  REQUIRE(IsUtf8(text), Shown(text));
  if (jsonExit == 0) REQUIRE(MayBeOk(content, age), Shown(content) + " answered " + Shown(text));
  return 0;
}
