// Reads and writes the configuration text, and maps it to the configuration documents and back.
#include "config/text.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <optional>

#include "config/model.h"
#include "config/parser.h"

// The text is outside input: its faults are answered as values, never thrown.
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

namespace {

// Each limit leaves one byte of the model's field for the terminator. The fault texts in ReadRule
// spell the limits out as 79, 199 and 255, so a change of the sizes has to reach those texts too.
constexpr std::size_t kCommandLimit = kCommandSize - 1;       // what a rule's command holds
constexpr std::size_t kArgumentsLimit = kArgumentsSize - 1;   // what its arguments hold
constexpr std::size_t kItemTextLimit = kTextSize - 1;         // what the parser reads of a text

// The event types a rule may name: the text's word, the document's code, the model's letter.
struct EventRow {
  const char* name;
  char code;
  char letter;
};
// The one place that ties the three spellings together: ReadRule goes from word to letter,
// EventName from letter to word, and EventCode from letter to code. "Mail", for example, is 'M' in
// the model and '3' in a document.
constexpr EventRow kEvents[] = {
    {"Comm/Net", '1', 'C'}, {"Mail", '3', 'M'},   {"Replication", '4', 'R'},
    {"Resource", '5', 'E'}, {"Server", '7', 'S'},
};

// The severities: the text's word, the document's code, the model's class.
struct SeverityRow {
  const char* name;
  char code;
  char severityClass;
};
// The code and the class are separate alphabets: "abnormal" is class 'B' in the model but '1' in a
// document.
constexpr SeverityRow kSeverities[] = {{"abnormal", '1', 'B'}, {"normal", '5', 'G'}};

// Notification methods the server carries out itself; the parser passes such a rule over.
constexpr const char* kBuiltInMethods[] = {"Mail", "Log", "PAGE", "Relay"};

// The fields of each table of the text, one row each.
constexpr const char* kTopFields[] = {"version", "interval", "threshold", "rule"};
// The names are repeated in the hint that ReadThreshold passes to CheckFields; a new field belongs
// in both, or it is reported as unknown or left out of the hint.
constexpr const char* kThresholdFields[] = {"statistic", "operator", "value"};
constexpr const char* kRuleFields[] = {"event", "severity", "command", "arguments"};

// Used when the text names no interval and its version is not 3.
constexpr std::int32_t kVersion4Interval = 900;
// Counted from 1, as the comments on document items count them.
constexpr std::uint32_t kIntervalPosition = 25;

// Collects the faults of one text, each where it stands.
struct Faults {
  // Not owned: the list belongs to the caller of ReadConfigurationText and has to outlive this
  // object.
  std::vector<TextError>* errors;
  // A region without a position has line and column 0; both are raised to 1, so that every fault
  // points at a place that exists in an editor.
  void Add(const toml::source_region& where, const std::string& what) {
    errors->push_back({static_cast<std::uint32_t>(std::max<toml::source_index>(where.begin.line, 1)),
                       static_cast<std::uint32_t>(std::max<toml::source_index>(where.begin.column, 1)),
                       what});
  }
};

// The length of the UTF-8 sequence that starts at text[i], or 0 when none does.
std::size_t Utf8Length(std::string_view text, std::size_t i) {
  // The caller must pass an index inside the text, because the lead byte is read before any bound
  // is checked.
  unsigned char c = static_cast<unsigned char>(text[i]);
  // The high bits of the lead byte give the length: 0xC3 shifted right by 5 is 6, so two bytes. A
  // continuation byte such as 0x80 matches no pattern and gives 0.
  std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3
                                 : (c >> 3) == 0x1E ? 4 : 0;
  // A sequence cut off by the end of the text is refused here, which keeps the loop below inside
  // the view.
  if (length == 0 || i + length > text.size()) return 0;
  // The mask drops the length bits of the lead byte: for two bytes 0x7F >> 2 is 0x1F, so 0xC3
  // leaves 3. With the next byte 0xA9 the point becomes 3 << 6 | 0x29, which is 0xE9.
  std::uint32_t point = length == 1 ? c : c & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    unsigned char next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    point = point << 6 | (next & 0x3F);
  }
  // Overlong forms, surrogates and points past U+10FFFF are no UTF-8 either.
  static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  // kSmallest is indexed by length. The pair 0xC0 0x80 decodes to 0, below the 0x80 that two bytes
  // must reach, and is refused as overlong.
  if (point < kSmallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
    return 0;
  return length;
}

bool IsUtf8(std::string_view text) {
  // The step is the length of the sequence just checked, so the loop moves from lead byte to lead
  // byte. An empty text passes.
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = Utf8Length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// A text as a TOML string: in quotes, with control characters escaped. A comment takes quotes
// and backslashes as they are (bare); a byte that is no UTF-8 shows as \xNN, which only a
// comment or an error can say.
std::string Quote(std::string_view text, bool bare = false) {
  std::string quoted = bare ? "" : "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    unsigned char u = static_cast<unsigned char>(c);
    std::size_t length = Utf8Length(text, i);
    // Only the one bad byte is escaped; decoding starts afresh at the next, so valid text behind
    // it is kept.
    if (length == 0) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", u);
      quoted += escaped;
      continue;
    }
    if (length > 1) {
      quoted.append(text.substr(i, length));
      // The loop's own increment accounts for the remaining byte of the sequence.
      i += length - 1;
      continue;
    }
    // This has to come before the switch, which would escape both characters. Line breaks still
    // reach the switch in a comment, so a comment cannot spill onto a second line.
    if (bare && (c == '"' || c == '\\')) {
      quoted += c;
      continue;
    }
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\b': quoted += "\\b"; break;
      case '\t': quoted += "\\t"; break;
      case '\n': quoted += "\\n"; break;
      case '\f': quoted += "\\f"; break;
      case '\r': quoted += "\\r"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04X", u);
          quoted += escaped;
        } else {
          quoted += c;
        }
    }
  }
  return bare ? quoted : quoted + "\"";
}

template <std::size_t N>
bool IsOneOf(std::string_view key, const char* const (&fields)[N]) {
  // The comparison is exact, case included: "PAGE" is found among the built-in methods, "page" is
  // not.
  return std::find(std::begin(fields), std::end(fields), key) != std::end(fields);
}

// Names every key of table that is none of fields.
template <std::size_t N>
void CheckFields(const toml::table& table, const char* const (&fields)[N], const char* where,
                 Faults* faults) {
  // Goes on after a fault, so one pass names every unknown key, each at the key's own place and
  // not at its value's.
  for (auto&& [key, node] : table) {
    if (!IsOneOf(key.str(), fields))
      faults->Add(key.source(), std::string("unknown field ") + Quote(key.str()) + where);
  }
}

// Finds the catalogue's entry for a full statistic name; answers false when there is none.
bool FindStatistic(std::string_view statistic) {
  // Splits at the first dot only, because a statistic's name may hold dots itself:
  // "Server.Trans.PerMinute" gives "Server" and "Trans.PerMinute".
  std::size_t dot = statistic.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view facility = statistic.substr(0, dot);
  std::string_view name = statistic.substr(dot + 1);
  for (int i = 0; i < kFacilityCount; ++i) {
    if (facility != FacilityTable[i].name) continue;
    const ThresholdTable& table = FacilityThresholds[i];
    for (int j = 0; j < table.count; ++j)
      if (name == table.entries[j].statName) return true;
    // The first facility of that name decides; later ones are not searched.
    return false;
  }
  return false;
}

// A whole number of the text in the 32-bit range, or a fault at its place.
std::optional<std::int32_t> ReadWhole(const toml::node& node, const std::string& what,
                                      Faults* faults) {
  // A number with a fraction part, even 60.0, is no TOML integer and gets the fault at the end.
  if (const toml::value<std::int64_t>* integer = node.as_integer()) {
    std::int64_t number = integer->get();
    // The parser hands over 64 bits, so the range is checked before the cast; 2147483648 would
    // otherwise change its value without a word.
    if (number >= std::numeric_limits<std::int32_t>::min() &&
        number <= std::numeric_limits<std::int32_t>::max())
      return static_cast<std::int32_t>(number);
    faults->Add(node.source(), what + " " + std::to_string(number) +
                                   " is outside -2147483648 to 2147483647");
    return std::nullopt;
  }
  faults->Add(node.source(), what + " must be a whole number, such as 60");
  return std::nullopt;
}

// A string of the text, or a fault at its place.
std::optional<std::string> ReadString(const toml::node& node, const std::string& what,
                                      Faults* faults) {
  if (const toml::value<std::string>* text = node.as_string()) {
    // The documents end a text at its first NUL: what follows would never be read.
    if (text->get().find('\0') != std::string::npos) {
      faults->Add(node.source(), what + " holds a NUL character");
      return std::nullopt;
    }
    return text->get();
  }
  // Reached for any node that is no string, such as a bare number.
  faults->Add(node.source(), what + " must be a text in quotes");
  return std::nullopt;
}

// The tables of an array of tables ([[threshold]], [[rule]]), or a fault when name is another thing.
std::vector<const toml::table*> Tables(const toml::table& top, const char* name, Faults* faults) {
  // The pointers refer into the parsed document, so they are good only as long as the parse result
  // that top belongs to.
  std::vector<const toml::table*> tables;
  const toml::node* node = top.get(name);
  // A missing array is no fault: a configuration may have no thresholds or no rules.
  if (node == nullptr) return tables;
  const toml::array* array = node->as_array();
  if (array != nullptr) {
    for (const toml::node& element : *array) {
      if (const toml::table* table = element.as_table()) {
        tables.push_back(table);
      } else {
        faults->Add(element.source(), std::string("each ") + name + " must be a table: [[" +
                                          name + "]]");
      }
    }
    return tables;
  }
  // A single-bracket [rule] table ends up here, since it is a table and not an array.
  faults->Add(node->source(), std::string(name) + " must be written as [[" + name + "]] tables");
  return tables;
}

// Where a table of an array stands, for faults about a field it lacks: its header line.
const toml::source_region& Place(const toml::table& table) { return table.source(); }

// Checks each field on its own and carries on after a fault, so that one reading reports all that
// is wrong with the table. Only a table without faults in its known fields reaches the
// configuration; seen is shared by all thresholds of a text and maps a statistic to the line where
// it first stood.
void ReadThreshold(const toml::table& table, std::map<std::string, std::uint32_t>* seen,
                   ConfigurationText* configuration, Faults* faults) {
  CheckFields(table, kThresholdFields, " in [[threshold]] (statistic, operator, value)", faults);
  ThresholdText threshold{};
  bool whole = true;
  const toml::node* statistic = table.get("statistic");
  const toml::node* op = table.get("operator");
  const toml::node* value = table.get("value");
  // One fault at the header covers all missing fields; those that are present are still checked
  // below.
  if (statistic == nullptr || op == nullptr || value == nullptr) {
    faults->Add(Place(table), "[[threshold]] needs statistic, operator and value");
    whole = false;
  }
  if (statistic != nullptr) {
    std::optional<std::string> name = ReadString(*statistic, "statistic", faults);
    if (!name) {
      whole = false;
    } else if (!FindStatistic(*name)) {
      faults->Add(statistic->source(), "unknown statistic " + Quote(*name) +
                                           ": none of the catalogue in marlow.toml(5)");
      whole = false;
    } else if (auto [it, added] = seen->emplace(*name, statistic->source().begin.line); !added) {
      // The emplace in the condition kept the earlier entry, so its line can be named. A statistic
      // is entered as soon as its name is known, so a repeat is reported even if the first table
      // failed on another field.
      faults->Add(statistic->source(), "statistic " + Quote(*name) +
                                           " already has a threshold, at line " +
                                           std::to_string(it->second));
      whole = false;
    } else {
      threshold.statistic = *name;
    }
  }
  if (op != nullptr) {
    std::optional<std::string> text = ReadString(*op, "operator", faults);
    if (!text) {
      whole = false;
    } else if (*text != "<" && *text != ">") {
      faults->Add(op->source(), "operator " + Quote(*text) + " is neither \"<\" nor \">\"");
      whole = false;
    } else {
      // The text is exactly "<" or ">" at this point, so its first character is all of it.
      threshold.op = (*text)[0];
    }
  }
  if (value != nullptr) {
    std::optional<std::int32_t> number = ReadWhole(*value, "value", faults);
    if (!number) whole = false;
    else threshold.value = *number;
  }
  if (whole) configuration->thresholds.push_back(threshold);
}

// Works for both row types through their name member. The result points into the constant table
// and needs no release; null means that no row has exactly this name.
template <typename Row, std::size_t N>
const Row* FindRow(const Row (&rows)[N], std::string_view name) {
  for (const Row& row : rows)
    if (name == row.name) return &row;
  return nullptr;
}

// Works like ReadThreshold: a fault in one field does not stop the checks of the others, and only
// a rule that passes them all is added. Arguments may be left out and then stay empty.
void ReadRule(const toml::table& table, ConfigurationText* configuration, Faults* faults) {
  CheckFields(table, kRuleFields, " in [[rule]] (event, severity, command, arguments)", faults);
  RuleText rule{};
  bool whole = true;
  const toml::node* event = table.get("event");
  const toml::node* severity = table.get("severity");
  const toml::node* command = table.get("command");
  const toml::node* arguments = table.get("arguments");
  if (event == nullptr || severity == nullptr || command == nullptr) {
    faults->Add(Place(table), "[[rule]] needs event, severity and command");
    whole = false;
  }
  if (event != nullptr) {
    std::optional<std::string> name = ReadString(*event, "event", faults);
    const EventRow* row = name ? FindRow(kEvents, *name) : nullptr;
    if (row != nullptr) {
      rule.eventType = row->letter;
    } else {
      // Without a name ReadString has already reported the fault; a second one at the same place
      // would only repeat it.
      if (name) {
        faults->Add(event->source(), "event " + Quote(*name) +
                                         " is none of Comm/Net, Mail, Replication, Resource, Server");
      }
      whole = false;
    }
  }
  if (severity != nullptr) {
    std::optional<std::string> name = ReadString(*severity, "severity", faults);
    const SeverityRow* row = name ? FindRow(kSeverities, *name) : nullptr;
    if (row != nullptr) {
      rule.severityClass = row->severityClass;
    } else {
      if (name) {
        faults->Add(severity->source(), "severity " + Quote(*name) +
                                            " is neither \"abnormal\" nor \"normal\"");
      }
      whole = false;
    }
  }
  if (command != nullptr) {
    std::optional<std::string> text = ReadString(*command, "command", faults);
    if (!text) {
      whole = false;
    } else if (text->size() > kCommandLimit) {
      // The limits count bytes, not characters, so a letter of two UTF-8 bytes takes two of the
      // 79.
      faults->Add(command->source(), "command is " + std::to_string(text->size()) +
                                         " bytes long; a rule holds at most 79");
      whole = false;
    } else if (IsOneOf(*text, kBuiltInMethods)) {
      faults->Add(command->source(), "command " + Quote(*text) +
                                         " is a method the server carries out itself; the task "
                                         "would pass the rule over");
      whole = false;
    } else {
      rule.command = *text;
    }
  }
  if (arguments != nullptr) {
    std::optional<std::string> text = ReadString(*arguments, "arguments", faults);
    if (!text) {
      whole = false;
    } else if (text->size() > kArgumentsLimit) {
      faults->Add(arguments->source(), "arguments are " + std::to_string(text->size()) +
                                           " bytes long; a rule holds at most 199");
      whole = false;
    } else if (DocumentArguments(*text).size() > kItemTextLimit) {
      // Each "/" takes a "=" behind it in the document, which holds 255 bytes.
      faults->Add(arguments->source(), "arguments with their " +
                                           std::to_string(std::count(text->begin(), text->end(), '/')) +
                                           " \"/\" take more than the 255 bytes a document holds");
      // The check on 199 bytes alone is not enough: 199 bytes with 57 slashes grow to 256 in the
      // document, one too many, while 56 slashes just fit.
      whole = false;
    } else {
      rule.arguments = *text;
    }
  }
  if (whole) configuration->rules.push_back(rule);
}

// Lowest byte first: 0x0102 in two bytes gives 02 01. At most 8 bytes may be asked for, because a
// shift by 64 bits is undefined.
void PutLittleEndian(std::string* out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) *out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The quirks that the task's own load shows and the text cannot: nothing but the two operators.
bool Writable(const ThresholdText& threshold) {
  return (threshold.op == '<' || threshold.op == '>') && IsUtf8(threshold.statistic);
}

const char* EventName(char letter) {
  for (const EventRow& row : kEvents)
    if (row.letter == letter) return row.name;
  // Null makes WriteConfigurationText put a comment in place of the rule. EventCode answers an
  // unknown letter with '0' instead, a code that no row has.
  return nullptr;
}

const char* SeverityName(char severityClass) {
  for (const SeverityRow& row : kSeverities)
    if (row.severityClass == severityClass) return row.name;
  return nullptr;
}

char EventCode(char letter) {
  for (const EventRow& row : kEvents)
    if (row.letter == letter) return row.code;
  return '0';
}

char SeverityCode(char severityClass) {
  for (const SeverityRow& row : kSeverities)
    if (row.severityClass == severityClass) return row.code;
  return '0';
}

// A comment's text: one line, control characters escaped.
std::string CommentText(const std::string& text) { return Quote(text, true); }

}  // namespace

// Checks the whole text and returns true only when no fault was found. After false the
// configuration may be partly filled, even with values that were reported, so callers have to go
// by the result. Both pointers must be valid, and whatever they held before is dropped.
bool ReadConfigurationText(std::string_view text, ConfigurationText* configuration,
                           std::vector<TextError>* errors) {
  errors->clear();
  *configuration = ConfigurationText{};
  Faults faults{errors};
  toml::parse_result parsed = toml::parse(text);
  // A syntax error leaves no table to look at, so it is the only fault reported for such a text.
  if (!parsed) {
    const toml::parse_error& error = parsed.error();
    faults.Add(error.source(), std::string(error.description()));
    return false;
  }
  const toml::table& top = parsed.table();
  CheckFields(top, kTopFields, " (version, interval, [[threshold]], [[rule]])", &faults);

  toml::source_region start{};
  start.begin = {1, 1};
  const toml::node* version = top.get("version");
  if (version == nullptr) {
    faults.Add(start, "missing field \"version\": 3 or 4, the server's platform version");
  } else if (std::optional<std::int32_t> number = ReadWhole(*version, "version", &faults)) {
    if (*number != 3 && *number != 4)
      faults.Add(version->source(), "version " + std::to_string(*number) + " is neither 3 nor 4");
    // Stored even when it was just reported, since the interval check below depends on it. Version
    // 5, for example, gets its one fault here and none for a missing interval.
    configuration->version = *number;
  }

  const toml::node* interval = top.get("interval");
  if (interval != nullptr) {
    if (std::optional<std::int32_t> number = ReadWhole(*interval, "interval", &faults)) {
      if (*number <= 0) {
        faults.Add(interval->source(), "interval " + std::to_string(*number) +
                                           ": the task never passes on an interval below 1");
      }
      configuration->interval = *number;
    }
  } else if (configuration->version == 3) {
    // Only version 3 insists on the field; otherwise the default below fills it in.
    faults.Add(start, "missing field \"interval\": on version 3 the task never passes without one");
  } else {
    configuration->interval = kVersion4Interval;
  }

  std::map<std::string, std::uint32_t> seen;
  for (const toml::table* table : Tables(top, "threshold", &faults))
    ReadThreshold(*table, &seen, configuration, &faults);
  std::vector<const toml::table*> rules = Tables(top, "rule", &faults);
  for (std::size_t i = 0; i < rules.size(); ++i) {
    // Equality, not "at least", gives one fault for the whole surplus, at the 31st rule. The rules
    // from there on are still read, so their own faults show as well.
    if (i == static_cast<std::size_t>(kForwardRows)) {
      faults.Add(Place(*rules[i]), "more than 30 rules: the task holds 30 and passes over the rest");
    }
    ReadRule(*rules[i], configuration, &faults);
  }

  // Faults are found by kind, thresholds before rules, whatever their order in the text; sorting
  // puts them in reading order. Being stable, it keeps faults at the same place as found: at the
  // 31st rule's header, the surplus comes before a missing field.
  std::stable_sort(errors->begin(), errors->end(), [](const TextError& a, const TextError& b) {
    return a.line != b.line ? a.line < b.line : a.column < b.column;
  });
  return errors->empty();
}

// What the text cannot express becomes a comment at the place where it would have stood, so
// nothing is dropped silently. Version and interval are written as they are, without the checks
// that ReadConfigurationText makes.
std::string WriteConfigurationText(const ConfigurationText& configuration,
                                   const TextRemarks& remarks) {
  std::string text;
  for (const std::string& line : remarks.header) text += "# " + CommentText(line) + "\n";
  if (!remarks.header.empty()) text += "\n";
  // These two must come before the first [[threshold]] or [[rule]]: in TOML a key after such a
  // header belongs to that table.
  text += "version = " + std::to_string(configuration.version) + "\n";
  text += "interval = " + std::to_string(configuration.interval) + "\n";
  for (const ThresholdText& threshold : configuration.thresholds) {
    if (!Writable(threshold)) {
      text += "\n# Not written: the threshold of \"" + CommentText(threshold.statistic) +
              "\" has the operator \"" + CommentText(std::string(1, threshold.op)) +
              "\", which never raises or clears an alarm.\n";
      continue;
    }
    text += "\n[[threshold]]\n";
    text += "statistic = " + Quote(threshold.statistic) + "\n";
    // Needs no escaping, because Writable has let through only "<" and ">".
    text += "operator = \"" + std::string(1, threshold.op) + "\"\n";
    text += "value = " + std::to_string(threshold.value) + "\n";
  }
  for (std::size_t i = 0; i < configuration.rules.size(); ++i) {
    const RuleText& rule = configuration.rules[i];
    const char* event = EventName(rule.eventType);
    const char* severity = SeverityName(rule.severityClass);
    if (event == nullptr || severity == nullptr || !IsUtf8(rule.command) ||
        !IsUtf8(rule.arguments)) {
      // The number counts from 1 over all rules, those not written included, so it matches the
      // rule's position in the configuration.
      text += "\n# Not written: rule " + std::to_string(i + 1) + " (" +
              CommentText(rule.command) +
              ") holds bytes that are not UTF-8, or an event or severity the text cannot name.\n";
      continue;
    }
    text += "\n[[rule]]\n";
    text += std::string("event = \"") + event + "\"\n";
    text += std::string("severity = \"") + severity + "\"\n";
    text += "command = " + Quote(rule.command) + "\n";
    text += "arguments = " + Quote(rule.arguments);
    // Remarks go with rules by index; the list may be shorter than the rules, and an empty entry
    // adds nothing.
    if (i < remarks.arguments.size() && !remarks.arguments[i].empty())
      text += "   # " + CommentText(remarks.arguments[i]);
    text += "\n";
  }
  if (!remarks.trailer.empty()) text += "\n";
  for (const std::string& line : remarks.trailer) text += "# " + CommentText(line) + "\n";
  return text;
}

// Takes the loaded model back into the form the writer uses. It goes by each entry's active flag
// alone and does not look at the facility's monitored flag, as PrintConfiguration does.
ConfigurationText ConfigurationFromModel() {
  ConfigurationText configuration;
  configuration.version = PlatformVersion;
  configuration.interval = MonitorInterval;
  for (int i = 0; i < kFacilityCount; ++i) {
    const ThresholdTable& table = FacilityThresholds[i];
    for (int j = 0; j < table.count; ++j) {
      const ThresholdEntry& entry = table.entries[j];
      if (entry.active == 0) continue;
      // Joins facility and statistic with a dot, the form that FindStatistic takes apart again.
      configuration.thresholds.push_back(
          {std::string(FacilityTable[i].name) + "." + entry.statName, entry.op, entry.threshold});
    }
  }
  // The list may not be there at all, in which case the configuration simply has no rules.
  for (std::int32_t i = 0; ForwardList != nullptr && i < ForwardCount; ++i) {
    const ForwardEntry& row = ForwardList[i];
    configuration.rules.push_back({row.eventType, row.severityClass, row.command, row.arguments});
  }
  return configuration;
}

// The value is a two-byte type followed by the bare bytes, with neither length nor terminator; its
// end is the end of the string.
std::string TextValue(std::string_view text) {
  std::string value;
  PutLittleEndian(&value, kItemText, 2);
  return value.append(text);
}

std::string NumberValue(double number) {
  std::string value;
  PutLittleEndian(&value, kItemNumber, 2);
  // The eight bytes are the double's own bit pattern, lowest byte first: 60 is 0x404E000000000000
  // and ends in 4E 40. With the type in front the value is 10 bytes long.
  PutLittleEndian(&value, std::bit_cast<std::uint64_t>(number), 8);
  return value;
}

// Builds one document per threshold and then one per rule, each in the order of the configuration.
// Items are read by position, so their order matters as much as their names; any version but 4
// gets the layout of version 3.
std::vector<DocumentItems> ConfigurationDocuments(const ConfigurationText& configuration) {
  bool version4 = configuration.version == 4;
  std::vector<DocumentItems> documents;
  for (const ThresholdText& threshold : configuration.thresholds) {
    DocumentItems items = {{"Form", TextValue("Statistic Monitor")},
                           {"LayoutCheck", TextValue("1")},
                           {"Server", TextValue("*")},
                           {"Statistic", TextValue(threshold.statistic)}};
    // Version 4 reads the operator one item later than version 3, and the threshold after it.
    if (version4) items.push_back({"Unused", TextValue("")});
    // Item 5 on version 3, item 6 on version 4.
    items.push_back({"Operator", TextValue(std::string(1, threshold.op))});
    items.push_back({"Threshold", NumberValue(threshold.value)});
    documents.push_back(std::move(items));
  }
  for (const RuleText& rule : configuration.rules) {
    DocumentItems items = {{"Form", TextValue("Event")},
                           {"LayoutCheck", TextValue("1")},
                           {"Server", TextValue("*")},
                           {"Type", TextValue(std::string(1, EventCode(rule.eventType)))},
                           {"Severity", TextValue(std::string(1, SeverityCode(rule.severityClass)))},
                           {"Method", TextValue(rule.command)}};
    // Version 4 reads the arguments at item 10.
    if (version4) {
      items.push_back({"SendTo", TextValue("")});
      items.push_back({"Database", TextValue("")});
      items.push_back({"Filter", TextValue("")});
    }
    // On version 3 this is item 7, right behind the method; the three empty items above move it to
    // 10.
    items.push_back({"Arguments", TextValue(DocumentArguments(rule.arguments))});
    documents.push_back(std::move(items));
  }
  return documents;
}

DocumentItems ServerDocument(std::int32_t interval) {
  DocumentItems items = {{"Form", TextValue("Server")}, {"LayoutCheck", TextValue("1")}};
  // Items 3 to 24 are not read; item 25 is.
  for (std::uint32_t position = 3; position < kIntervalPosition; ++position)
    items.push_back({"Field" + std::to_string(position), TextValue("")});
  // Two items above and 22 empty ones from the loop put this at 25. The 32-bit interval fits a
  // double exactly.
  items.push_back({"Interval", NumberValue(interval)});
  return items;
}

std::string DocumentArguments(const std::string& arguments) {
  std::string text;
  // A text that already starts with "CN=" gets a second one in front, so "CN=Hub/Corp" becomes
  // "CN=CN=Hub/=Corp". Comparing from position 0 is fine for texts shorter than three characters,
  // the empty one included.
  if (arguments.compare(0, 3, "CN=") == 0) text = "CN=";
  for (char c : arguments) {
    text += c;
    // "Hub/Corp" becomes "Hub/=Corp"; each slash adds one byte, which ReadRule counts by calling
    // this function before it accepts the arguments.
    if (c == '/') text += '=';
  }
  return text;
}
