// Reads the configuration documents item by item and fills the model by item position.
#include "config/parser.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "config/model.h"
#include "config/tuning.h"
#include "startup/messages.h"

// Written by BeginDocument (itemCount, keepGoing, documentKind, which document of which
// database) and by ScanItem (everything else); lives for the whole load.
ParserState Parser = {0, 0, DocumentKind::kNone, {}, {}, 0, 0, 0, {}, "", 0, 0, 0};

// Set and cleared by the tool that asks why; null in the programs.
ReasonSink ConfigurationReasons = nullptr;
ArgumentsSink RuleArgumentsRead = nullptr;
OutcomeSink DocumentsRead = nullptr;

namespace {

// Where the stored thresholds and rules came from; written by StoreThreshold and HandleEvent
// while a reason sink is set, cleared by ForgetOrigins.
struct ThresholdOriginEntry {
  const ThresholdEntry* entry;
  DocumentOrigin origin;
};
std::vector<ThresholdOriginEntry> thresholdOrigins;
DocumentOrigin ruleOrigins[kForwardRows];

constexpr std::uint32_t kTypeWordSize = 2;   // every value opens with its type word
constexpr std::uint32_t kNumberSize = 8;

// Only these positions reach the handlers of the three kinds.
constexpr std::uint32_t kFirstValuePosition = 4;
constexpr std::uint32_t kLastValuePosition = 10;
constexpr std::uint32_t kIntervalPosition = 25;

// Event type codes of position 4: the rule's letter, or the name of a type we do not forward.
struct EventTypeRow {
  char code;
  char letter;              // 0: not forwarded
  const char* unsupported;  // logged when not forwarded
};

constexpr EventTypeRow kEventTypes[] = {
    {'1', 'C', nullptr}, {'2', 0, "Security"}, {'3', 'M', nullptr}, {'4', 'R', nullptr},
    {'5', 'E', nullptr}, {'6', 0, "Misc"},     {'7', 'S', nullptr}, {'8', 0, "Statistic"},
};

// Notification methods that the server carries out itself; such an event is not ours.
constexpr const char* kBuiltInMethods[] = {"Mail", "Log", "PAGE", "Relay"};

bool IsVersion4() { return PlatformVersion == 4; }

// Reads an item value's data as text into text (kTextSize bytes, zero-filled first). A value
// shorter than its type word is an empty text. Longer data are cut at kTextSize - 1 bytes;
// answers true when that cut lost part of the text, so callers that must never act on a cut
// text can refuse it.
bool ReadText(const void* value, std::uint32_t valueLength, char* text) {
  std::memset(text, 0, kTextSize);
  if (valueLength <= kTypeWordSize) return false;
  const char* data = static_cast<const char*>(value) + kTypeWordSize;
  std::uint32_t length = valueLength - kTypeWordSize;
  std::uint32_t kept = std::min<std::uint32_t>(length, kTextSize - 1);
  std::memcpy(text, data, kept);
  return length > kept && std::memchr(data, 0, kept) == nullptr && data[kept] != '\0';
}

// A name of kNameSize bytes or more cannot be "Form"; a name is never read past nameLength.
bool IsFormName(const char* name, std::uint16_t nameLength) {
  if (nameLength >= kNameSize) return false;
  return nameLength == 4 && std::memcmp(name, "Form", 4) == 0;
}

// Copies text into a field of size bytes, terminated; the caller has checked that it fits.
void CopyText(char* field, std::size_t size, const char* text) {
  std::size_t length = std::min(std::strlen(text), size - 1);
  std::memcpy(field, text, length);
  std::memset(field + length, 0, size - length);
}

// The type word that opens an item value of at least kTypeWordSize bytes (little-endian).
unsigned TypeWord(const void* value) {
  const unsigned char* bytes = static_cast<const unsigned char*>(value);
  return bytes[0] | bytes[1] << 8;
}

// The names of the document kinds, as diagnostics call them.
const char* const kKindNames[] = {"", "Statistic Monitor", "Event", "Server"};

// A text as diagnostics show it: kept to one line of plain characters, whatever the text
// holds, and shortened past 40 of them.
std::string Shown(std::string_view text) {
  constexpr std::size_t kShown = 40;
  std::string shown;
  for (std::size_t i = 0; i < text.size() && i < kShown; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    shown += c < 0x20 || c == 0x7F ? '?' : text[i];
  }
  if (text.size() > kShown) shown += "...";
  return shown;
}

}  // namespace

std::string Quoted(std::string_view text) { return "\"" + Shown(text) + "\""; }

namespace {

// The configuration's form that text names in other letter case, or null: forms are compared
// byte for byte, so such a document is passed over with the directory's other documents.
const char* FormInOtherCase(const char* text) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (int kind = 1; kind < static_cast<int>(std::size(kKindNames)); ++kind) {
    const char* form = kKindNames[kind];
    std::size_t i = 0;
    while (form[i] != '\0' && lower(form[i]) == lower(text[i])) ++i;
    if (form[i] == '\0' && text[i] == '\0') return form;
  }
  return nullptr;
}

// Whether a tool asks why.
bool Explaining() { return ConfigurationReasons != nullptr; }

// Notes the current document as the one entry is stored from, replacing an earlier one. Without
// the memory to note it the origin stays unknown, and only the findings about it go unsaid.
void RememberOrigin(const ThresholdEntry* entry) {
  DocumentOrigin origin = {Parser.databaseName, Parser.noteId};
  for (ThresholdOriginEntry& known : thresholdOrigins) {
    if (known.entry != entry) continue;
    known.origin = origin;
    return;
  }
  try {
    thresholdOrigins.push_back({entry, origin});
  } catch (const std::bad_alloc&) {
  }
}

// Tells the reason sink, when one is set, about the current document; form names the document
// where its kind cannot.
void Explain(const std::string& reason, const char* form = nullptr) {
  if (!Explaining()) return;
  if (form == nullptr) form = kKindNames[static_cast<int>(Parser.documentKind)];
  ConfigurationReasons(Parser.databaseName, Parser.noteId, form, reason.c_str());
}

// Passes the current document over with one line on standard error that names it; a reason
// sink hears why instead.
void SkipDocument(const std::string& why) {
  Parser.keepGoing = 0;
  if (Explaining()) {
    Explain(why + "; passed over");
    return;
  }
  std::fprintf(stderr, "Error: %s note %#010lx in %s skipped: %s.\n",
               kKindNames[static_cast<int>(Parser.documentKind)],
               static_cast<unsigned long>(Parser.noteId), Parser.databaseName, why.c_str());
  std::fflush(stderr);
}

// Passes the current document over as the programs always have, without a line of their own;
// only a reason sink hears why.
void DropDocument(const std::string& why) {
  Parser.keepGoing = 0;
  Explain(why + "; passed over");
}

// Passes an Event document over with the message id logs; a reason sink hears why instead.
void SkipEvent(MessageId id, const char* argument, const std::string& why) {
  Parser.keepGoing = 0;
  if (Explaining()) {
    Explain(why + "; passed over");
    return;
  }
  LogMessage(id, 0, argument);
}

// A code read by its first character only: said when the text holds more than that.
void ExplainFirstCharacter(const char* what, const char* text) {
  if (Explaining() && text[0] != '\0' && text[1] != '\0')
    Explain(std::string(what) + " " + Quoted(text) + " is read as " + Quoted({text, 1}));
}

// What an item that should hold a number holds instead, in a few words: its type, and the
// start of its text when it is one.
std::string DescribeValue(const void* value, std::uint32_t valueLength, const char* text) {
  if (valueLength < kTypeWordSize) return "an empty value";
  unsigned type = TypeWord(value);
  if (type != kItemText) {
    char described[32];
    std::snprintf(described, sizeof described, "a value of type 0x%04X", type);
    return described;
  }
  return "a text (" + Quoted(text) + ")";
}

// Whether an item value is a text: its type word says so, or it is too short to hold one, which
// reads as an empty text.
bool IsText(const void* value, std::uint32_t valueLength) {
  return valueLength < kTypeWordSize || TypeWord(value) == kItemText;
}

// What an item that should hold a text holds instead: a number, with the number, or a value of
// another type.
std::string DescribeNonText(const void* value, std::uint32_t valueLength) {
  if (TypeWord(value) == kItemNumber && valueLength >= kTypeWordSize + kNumberSize) {
    char shown[32];
    double number = ReadNumber(static_cast<const char*>(value) + kTypeWordSize);
    auto result = std::to_chars(shown, shown + sizeof shown, number);
    return "a number (" + std::string(shown, result.ptr) + ")";
  }
  char described[32];
  std::snprintf(described, sizeof described, "a value of type 0x%04X", TypeWord(value));
  return described;
}

// The whole number of the item at a number position. An item of another type, or a number
// item too short to hold a number, passes the document over, said so: read as a number, its
// bytes would give a made-up value. A number item that is not a number gives none and leaves
// the model as it was.
bool ReadNumberItem(std::uint32_t position, const void* value, std::uint32_t valueLength,
                    const char* text, std::int32_t* number) {
  if (valueLength < kTypeWordSize || TypeWord(value) != kItemNumber) {
    SkipDocument("item " + std::to_string(position) + " is " +
                 DescribeValue(value, valueLength, text) + ", not a number");
    return false;
  }
  if (valueLength < kTypeWordSize + kNumberSize) {
    SkipDocument("item " + std::to_string(position) + " is a number item of " +
                 std::to_string(valueLength - kTypeWordSize) +
                 " bytes, too short to hold a number");
    return false;
  }
  if (ReadWholeNumber(value, valueLength, number)) return true;
  // Not a number (NaN): the programs have always passed over it without a word.
  if (Explaining()) DropDocument("item " + std::to_string(position) + " holds no number (NaN)");
  return false;
}

// A number item read as a whole number otherwise than written (a fraction cut, a number
// beyond the 32-bit range held to its end) is said with what it is read as.
void ExplainWholeNumber(const char* what, const void* value, std::int32_t number) {
  if (!Explaining()) return;
  double written = ReadNumber(static_cast<const char*>(value) + kTypeWordSize);
  if (written == static_cast<double>(number)) return;
  char shown[32];
  auto result = std::to_chars(shown, shown + sizeof shown, written);
  Explain(std::string(what) + " " + std::string(shown, result.ptr) + " is read as " +
          std::to_string(number));
}

// The positions that differ between the versions.
std::uint32_t OperatorPosition() { return IsVersion4() ? 6 : 5; }
std::uint32_t ThresholdPosition() { return IsVersion4() ? 7 : 6; }
std::uint32_t ArgumentsPosition() { return IsVersion4() ? 10 : 7; }

void HandleStatisticMonitor(std::uint32_t position, const char* text, const void* value,
                            std::uint32_t valueLength) {
  if (position == 4) {
    // Without a "." there is no facility to take; the monitor stores nothing.
    const char* dot = std::strchr(text, '.');
    if (dot == nullptr) {
      DropDocument("statistic " + Quoted(text) + " has no \".\" between facility and name");
      return;
    }
    // Both parts come from a text of at most kTextSize - 1 bytes and fit their fields whole;
    // a part longer than any name of the model then simply matches nothing.
    std::size_t facilityLength = static_cast<std::size_t>(dot - text);
    std::memcpy(Parser.pendingFacility, text, facilityLength);
    Parser.pendingFacility[facilityLength] = '\0';
    CopyText(Parser.pendingStatName, sizeof Parser.pendingStatName, dot + 1);
  } else if (position == OperatorPosition()) {
    Parser.pendingOperator = text[0];
    if (text[0] == '<' || text[0] == '>') {
      ExplainFirstCharacter("operator", text);
    } else if (Explaining()) {
      Explain((text[0] == '\0' ? std::string("operator is empty")
                               : "operator " + Quoted(text) + " is read as " + Quoted({text, 1})) +
              ", which never raises or clears an alarm");
    }
  } else if (position == ThresholdPosition()) {
    std::int32_t threshold;
    if (!ReadNumberItem(position, value, valueLength, text, &threshold)) return;
    ExplainWholeNumber("threshold", value, threshold);
    StoreThreshold(Parser.pendingFacility, Parser.pendingStatName, Parser.pendingOperator,
                   threshold);
  }
}

void HandleEvent(std::uint32_t position, const char* text, bool cut) {
  if (position == 4) {
    for (const EventTypeRow& row : kEventTypes) {
      if (row.code != text[0]) continue;
      if (row.letter != 0) {
        Parser.pendingEventType = row.letter;
        ExplainFirstCharacter("event type", text);
        return;
      }
      SkipEvent(kMsgUnsupportedEvent, row.unsupported,
                std::string("event type ") + row.code + " (" + row.unsupported +
                    ") is not forwarded");
      return;
    }
    DropDocument("event type " + Quoted(text) + " is none of 1 to 8");
  } else if (position == 5) {
    // An unknown severity passes the document over: keeping an earlier document's class
    // would attach this rule to the wrong direction of its events.
    if (text[0] == '5') {
      Parser.pendingSeverity = 'G';
    } else if (text[0] >= '1' && text[0] <= '6') {
      Parser.pendingSeverity = 'B';
    } else {
      DropDocument("severity " + Quoted(text) + " is none of 1 to 6");
      return;
    }
    ExplainFirstCharacter("severity", text);
  } else if (position == 6) {
    for (const char* method : kBuiltInMethods) {
      if (std::strcmp(text, method) == 0) {
        SkipEvent(kMsgBuiltInEvent, text,
                  "method " + Quoted(text) + " is built in: the server carries it out itself");
        return;
      }
    }
    // A cut command could run another program than the one configured: never cut it.
    if (cut || std::strlen(text) > kCommandSize - 1) {
      SkipDocument("its method is longer than 79 characters");
      return;
    }
    CopyText(Parser.pendingCommand, sizeof Parser.pendingCommand, text);
  } else if (position == ArgumentsPosition()) {
    // The same holds for the arguments: a rule runs with all of them or not at all, also
    // when the text item itself was longer than we read.
    if (cut) {
      SkipDocument("its arguments are longer than 255 characters");
      return;
    }
    std::string arguments = ConvertArguments(text);
    if (arguments.size() > kArgumentsSize - 1) {
      SkipDocument("its arguments are longer than 199 characters");
      return;
    }
    // A rule beyond the last row is dropped, and said so, rather than written past the list.
    if (ForwardCount >= kForwardRows) {
      SkipDocument("the forward list already holds 30 rules");
      return;
    }
    ForwardEntry& row = ForwardList[ForwardCount];
    row.eventType = Parser.pendingEventType;
    row.severityClass = Parser.pendingSeverity;
    CopyText(row.command, sizeof row.command, Parser.pendingCommand);
    CopyText(row.arguments, sizeof row.arguments, arguments.c_str());
    if (Explaining()) ruleOrigins[ForwardCount] = {Parser.databaseName, Parser.noteId};
    ++ForwardCount;
    Parser.stored = 1;
    if (RuleArgumentsRead != nullptr) RuleArgumentsRead(text);
  }
}

void HandleServer(std::uint32_t position, const char* text, const void* value,
                  std::uint32_t valueLength) {
  if (position != kIntervalPosition) return;
  std::int32_t interval;
  if (ReadNumberItem(position, value, valueLength, text, &interval)) {
    MonitorInterval = interval;
    Parser.stored = 1;
  }
}

// Whether the current document's kind reads a text at position.
bool IsTextPosition(std::uint32_t position) {
  switch (Parser.documentKind) {
    case DocumentKind::kStatisticMonitor:
      return position == 4 || position == OperatorPosition();
    case DocumentKind::kEvent:
      return (position >= 4 && position <= 6) || position == ArgumentsPosition();
    default:
      return false;
  }
}

// What one document carries: cleared at its first item, so nothing of one document can reach
// a rule or threshold of the next.
void ClearPending() {
  std::memset(Parser.pendingFacility, 0, sizeof Parser.pendingFacility);
  std::memset(Parser.pendingStatName, 0, sizeof Parser.pendingStatName);
  Parser.pendingOperator = 0;
  Parser.pendingEventType = 0;
  Parser.pendingSeverity = 0;
  std::memset(Parser.pendingCommand, 0, sizeof Parser.pendingCommand);
}

}  // namespace

void BeginDocument(const char* databaseName, NoteId note, bool configurationOnly) {
  Parser.itemCount = 0;
  Parser.keepGoing = 1;
  Parser.documentKind = DocumentKind::kNone;
  Parser.databaseName = databaseName != nullptr ? databaseName : "";
  Parser.noteId = note;
  Parser.configurationOnly = configurationOnly ? 1 : 0;
  Parser.stored = 0;
}

void EndDocument() {
  if (DocumentsRead != nullptr)
    DocumentsRead(Parser.databaseName, Parser.noteId, Parser.documentKind, Parser.stored != 0);
  if (Parser.keepGoing == 0 || !Explaining()) return;
  const char* what;
  std::uint32_t storedAt;
  if (Parser.documentKind == DocumentKind::kStatisticMonitor) {
    what = "its threshold";
    storedAt = ThresholdPosition();
  } else if (Parser.documentKind == DocumentKind::kEvent) {
    what = "its arguments";
    storedAt = ArgumentsPosition();
  } else {
    return;
  }
  if (Parser.itemCount >= storedAt) return;
  DropDocument("it ends at item " + std::to_string(Parser.itemCount) + ", before " + what +
               " at item " + std::to_string(storedAt));
}

Status ScanItem(std::uint16_t, std::uint16_t, const char* name, std::uint16_t nameLength,
                const void* value, std::uint32_t valueLength, void*) {
  if (Parser.keepGoing == 0) return 0;
  // Nothing behind position 25 is read; stop counting there so the count never wraps.
  if (Parser.itemCount > kIntervalPosition) return 0;
  ++Parser.itemCount;
  std::uint32_t position = Parser.itemCount;

  if (position == 1) {
    ClearPending();
    if (!IsFormName(name, nameLength)) {
      Parser.keepGoing = 0;
      if (Parser.configurationOnly != 0 && Explaining())
        Explain("its first item is " + Quoted({name, nameLength}) + ", not \"Form\"; passed over",
                "");
      return 0;
    }
  }

  char text[kTextSize];
  bool cut = ReadText(value, valueLength, text);
  // Only a text is read as one; a number or a value of another type has none.
  if (!IsText(value, valueLength)) {
    std::memset(text, 0, kTextSize);
    cut = false;
  }

  if (position == 1) {
    if (std::strcmp(text, "Statistic Monitor") == 0) {
      Parser.documentKind = DocumentKind::kStatisticMonitor;
    } else if (std::strcmp(text, "Event") == 0) {
      Parser.documentKind = DocumentKind::kEvent;
    } else if (std::strcmp(text, "Server") == 0) {
      Parser.documentKind = DocumentKind::kServer;
    } else {
      Parser.keepGoing = 0;
      // The tuning of thresholds lives beside the configuration; its own reader tells of it.
      if (IsTuningForm(text)) return 0;
      if (Parser.configurationOnly != 0 && Explaining()) {
        Explain("no form of the configuration; passed over", Shown(text).c_str());
      } else if (const char* form = FormInOtherCase(text); form != nullptr && Explaining()) {
        // The directory's other documents go unsaid, but this one was surely meant as ours.
        Explain(std::string("differs from the form \"") + form +
                    "\" only in letter case; passed over",
                Shown(text).c_str());
      }
    }
    return 0;
  }
  if (position == 2) {
    if (!IsText(value, valueLength)) {
      DropDocument("item 2 is " + DescribeNonText(value, valueLength) + ", not a text");
    } else if (text[0] != '1' && text[0] != '0') {
      DropDocument("item 2 " + Quoted(text) + " begins with neither \"0\" nor \"1\"");
    }
    return 0;
  }
  if ((position < kFirstValuePosition || position > kLastValuePosition) &&
      position != kIntervalPosition) {
    return 0;
  }
  // A text position read by its type word, as a number position is: a number's bytes read as a
  // text would hand made-up characters to a rule's command line.
  if (IsTextPosition(position) && !IsText(value, valueLength)) {
    SkipDocument("item " + std::to_string(position) + " is " +
                 DescribeNonText(value, valueLength) + ", not a text");
    return 0;
  }

  switch (Parser.documentKind) {
    case DocumentKind::kStatisticMonitor:
      HandleStatisticMonitor(position, text, value, valueLength);
      break;
    case DocumentKind::kEvent:
      HandleEvent(position, text, cut);
      break;
    case DocumentKind::kServer:
      HandleServer(position, text, value, valueLength);
      break;
    case DocumentKind::kNone:
      break;
  }
  return 0;
}

void StoreThreshold(const char* facility, const char* statName, char op, std::int32_t threshold) {
  for (int i = 0; i < kFacilityCount; ++i) {
    if (std::strcmp(FacilityTable[i].name, facility) != 0) continue;
    const ThresholdTable& table = FacilityThresholds[i];
    for (int j = 0; j < table.count; ++j) {
      ThresholdEntry& entry = table.entries[j];
      if (std::strcmp(entry.statName, statName) != 0) continue;
      if (entry.active != 0 && Explaining()) {
        Explain(std::string(facility) + "." + statName +
                " has a threshold from an earlier document, which this one replaces");
      }
      if (Explaining()) RememberOrigin(&entry);
      entry.active = 1;
      entry.op = op;
      entry.threshold = threshold;
      FacilityTable[i].monitored = 1;
      Parser.stored = 1;
      return;
    }
    break;
  }
  if (Explaining()) {
    Explain("statistic " + Quoted(std::string(facility) + "." + statName) +
            " is none that can carry a threshold; passed over");
  }
}

double ReadNumber(const void* data) {
  // Assembled byte by byte: the value layout is little-endian whatever the host is.
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  std::uint64_t bits = 0;
  for (int i = kNumberSize - 1; i >= 0; --i) bits = (bits << 8) | bytes[i];
  return std::bit_cast<double>(bits);
}

bool ReadWholeNumber(const void* value, std::uint32_t valueLength, std::int32_t* number) {
  // Fewer than 8 data bytes, or no number at all, give no value rather than a guess.
  if (valueLength < kTypeWordSize + kNumberSize) return false;
  double read = ReadNumber(static_cast<const char*>(value) + kTypeWordSize);
  if (std::isnan(read)) return false;
  // Beyond the 32-bit range the nearest end stands in; converting it as it is would be undefined.
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  if (read >= 2147483648.0) {
    *number = kMax;
  } else if (read <= -2147483649.0) {
    *number = kMin;
  } else {
    *number = static_cast<std::int32_t>(read);   // truncates toward zero
  }
  return true;
}

std::string ConvertArguments(const char* text) {
  std::string converted;
  const char* p = text;
  if (std::strncmp(p, "CN=", 3) == 0) p += 3;
  while (*p != '\0') {
    char c = *p++;
    converted += c;
    if (c != '/') continue;
    // The next "=" may stand behind a further "/"; everything up to it is dropped all the same.
    const char* equals = std::strchr(p, '=');
    if (equals != nullptr) p = equals + 1;
  }
  return converted;
}

bool ThresholdOrigin(const ThresholdEntry* entry, DocumentOrigin* origin) {
  for (const ThresholdOriginEntry& known : thresholdOrigins) {
    if (known.entry != entry) continue;
    *origin = known.origin;
    return true;
  }
  return false;
}

bool RuleOrigin(int row, DocumentOrigin* origin) {
  if (row < 0 || row >= kForwardRows || ruleOrigins[row].database == nullptr) return false;
  *origin = ruleOrigins[row];
  return true;
}

void ForgetOrigins() {
  thresholdOrigins.clear();
  for (DocumentOrigin& origin : ruleOrigins) origin = {nullptr, 0};
}
