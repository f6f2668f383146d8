// Reads the tunings of thresholds and the warning rules, and the units their values are written in.
#include "config/tuning.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>

#include "config/parser.h"

namespace {

constexpr const char* kDirectoryDatabase = "NAMES.NSF";
constexpr const char* kEventDatabase = "EVENTS4.NSF";
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
// Above this a number with its unit could overflow on the way to KiB (a TiB is 2^30 KiB); no
// figure comes near it, as a threshold holds at most 2^31 of its unit.
constexpr std::int64_t kLargestAmount = std::int64_t{1} << 32;

// The units, as written after the number, and what one of each is in MiB (0: no size).
struct UnitRow {
  const char* name;
  AmountUnit unit;
  std::int64_t kibPerUnit;   // KiB in one unit, so that KiB itself is exact
};
constexpr UnitRow kUnits[] = {
    {"KiB", AmountUnit::kKiB, 1},
    {"MiB", AmountUnit::kMiB, 1024},
    {"GiB", AmountUnit::kGiB, 1024 * 1024},
    {"TiB", AmountUnit::kTiB, 1024 * 1024 * 1024},
    {"%", AmountUnit::kPercent, 0},
};

// The statistics whose figures are sizes in MiB (the host's memory and drives), besides the
// drives' Free and Size, which ShareBase's drive letters give.
constexpr const char* kSizeStatistics[] = {
    "Mem.Allocated", "Mem.Allocated.Process", "Mem.Allocated.Shared", "Mem.Free",
    "Mem.SwapFile.Size", "Disk.Swapdisk.Free",
};
// The drive letters the Disk table has Free and Size of.
constexpr const char kDriveLetters[] = "CDEFGHIJKLM";

// Event type codes of a warning rule's document, as an Event document gives them.
struct EventCodeRow {
  char code;
  char letter;
};
constexpr EventCodeRow kEventCodes[] = {{'1', 'C'}, {'3', 'M'}, {'4', 'R'}, {'5', 'E'}, {'7', 'S'}};

constexpr int kThresholdRows = 5 + 1 + 5 + 7 + 23 + 49;

}  // namespace

// Written by ReadTuningDocument and ResetTuning; read by the task, the state file and the tools.
ThresholdTuning TuningTable[kThresholdRows];
int TuningCount = 0;
WarningRule WarningList[kForwardRows];
int WarningCount = 0;
bool TuningInUse = false;

namespace {

// Which database the running load reads; for findings.
struct TuningSearch {
  DbHandle database;
  const char* name;
};

// "C" of "C.Free" when the statistic is a drive letter's Free or Size ("Free" or "Size" in
// kind); empty otherwise.
std::string_view DriveOf(std::string_view statName, const char* kind) {
  if (statName.size() != 6 || statName[1] != '.' || statName.substr(2) != kind) return {};
  if (std::strchr(kDriveLetters, statName[0]) == nullptr || statName[0] == '\0') return {};
  return statName.substr(0, 1);
}

// The active entry of statistic ("Facility.Name") and its facility; nullptr when none.
ThresholdEntry* ActiveEntry(std::string_view statistic, const char** facility) {
  std::size_t dot = statistic.find('.');
  if (dot == std::string_view::npos) return nullptr;
  for (int i = 0; i < kFacilityCount; ++i) {
    if (statistic.substr(0, dot) != FacilityTable[i].name) continue;
    const ThresholdTable& table = FacilityThresholds[i];
    for (int j = 0; j < table.count; ++j) {
      if (table.entries[j].active != 0 && statistic.substr(dot + 1) == table.entries[j].statName) {
        *facility = FacilityTable[i].name;
        return &table.entries[j];
      }
    }
  }
  return nullptr;
}

// The catalogue's own text of a Disk statistic name, which lives as long as the program.
const char* DiskName(std::string_view statName) {
  for (const ThresholdEntry& entry : DiskTable)
    if (statName == entry.statName) return entry.statName;
  return nullptr;
}

bool IsText(const DocumentItem& item) {
  return item.value.size() >= 2 && item.value[0] == static_cast<char>(kItemText) && item.value[1] == 0;
}

// The item of the document named name, or nullptr.
const DocumentItem* Item(const DocumentItems& items, const char* name) {
  for (const DocumentItem& item : items)
    if (item.name == name) return &item;
  return nullptr;
}

// A text item's text up to its first zero byte; false when the item is there and no text.
bool TextOf(const DocumentItems& items, const char* name, std::string* text) {
  text->clear();
  const DocumentItem* item = Item(items, name);
  if (item == nullptr) return true;
  if (!IsText(*item)) return false;
  *text = item->value.substr(2);
  text->resize(std::strlen(text->c_str()));
  return true;
}

// A number item as a whole number from 1 to kMostPasses; 1 when the item is not there.
bool PassesOf(const DocumentItems& items, const char* name, std::int32_t* passes) {
  *passes = 1;
  const DocumentItem* item = Item(items, name);
  if (item == nullptr) return true;
  std::int32_t number = 0;
  if (!ReadWholeNumber(item->value.data(), static_cast<std::uint32_t>(item->value.size()), &number))
    return false;
  *passes = number;
  return number >= 1 && number <= kMostPasses;
}

// Says what became of a document: to the reason sink when one is set, else on standard error.
void Tell(const char* database, NoteId note, const char* form, const std::string& reason) {
  if (ConfigurationReasons != nullptr) {
    ConfigurationReasons(database, note, form, reason.c_str());
    return;
  }
  std::fprintf(stderr, "Error: %s note %#010lx in %s skipped: %s.\n", form,
               static_cast<unsigned long>(note), database, reason.c_str());
  std::fflush(stderr);
}

// The amount of an item, or a fault; an empty text or no item is no amount.
bool AmountOf(const DocumentItems& items, const char* name, Amount* amount, std::string* why) {
  *amount = Amount{};
  std::string text;
  if (!TextOf(items, name, &text)) {
    *why = std::string("its ") + name + " is no text";
    return false;
  }
  if (text.empty()) return true;
  if (!ReadAmount(text, amount, why)) {
    *why = std::string("its ") + name + " " + *why;
    return false;
  }
  return true;
}

void ReadTuning(const char* database, NoteId note, const DocumentItems& items) {
  std::string statistic, why;
  if (!TextOf(items, "Statistic", &statistic)) statistic.clear();
  const char* facility = nullptr;
  ThresholdEntry* entry = ActiveEntry(statistic, &facility);
  if (entry == nullptr) {
    Tell(database, note, kTuningForm,
         "no threshold of " + Quoted(statistic) + " is configured, so there is nothing to tune; passed over");
    return;
  }
  if (entry->op != '<' && entry->op != '>') {
    Tell(database, note, kTuningForm,
         "the threshold of " + Quoted(statistic) + " compares nothing; passed over");
    return;
  }
  ThresholdTuning tuning{entry, facility, 1, 1, {}, {}, {}, nullptr};
  if (!PassesOf(items, "For", &tuning.forPasses) || !PassesOf(items, "ClearFor", &tuning.clearFor)) {
    Tell(database, note, kTuningForm,
         "its For or ClearFor is no whole number from 1 to " + std::to_string(kMostPasses) +
             "; passed over");
    return;
  }
  if (!AmountOf(items, "Value", &tuning.value, &why) ||
      !AmountOf(items, "Warning", &tuning.warning, &why) ||
      !AmountOf(items, "Clear", &tuning.clear, &why)) {
    Tell(database, note, kTuningForm, why + "; passed over");
    return;
  }
  // The threshold document is what the task compares against; a value written with a unit
  // beside it must say the same, or one of the two was changed by hand since.
  Amount value = tuning.value;
  if (!value.present) {
    value = {true, entry->threshold, AmountUnit::kPlain};
  } else {
    std::int64_t number = 0;
    bool agrees = value.unit == AmountUnit::kPercent
                      ? entry->threshold == ShareDocumentThreshold(entry->op)
                      : AmountInUnit(value, &number) && number == entry->threshold;
    if (!agrees) {
      Tell(database, note, kTuningForm,
           "its Value \"" + AmountText(value) + "\" does not agree with the threshold " +
               std::to_string(entry->threshold) + " of the Statistic Monitor document; passed over");
      return;
    }
  }
  why = TuningFault(statistic, entry->op, value, tuning.warning, tuning.clear, tuning.forPasses,
                    tuning.clearFor);
  if (!why.empty()) {
    Tell(database, note, kTuningForm, why + "; passed over");
    return;
  }
  if (value.unit == AmountUnit::kPercent) tuning.shareBase = DiskName(ShareBase(statistic).substr(5));
  // A later document for the same threshold replaces the earlier, as a Statistic Monitor does;
  // said where the findings are asked for, as the parser says it of those.
  for (int i = 0; i < TuningCount; ++i) {
    if (TuningTable[i].entry == entry) {
      if (ConfigurationReasons != nullptr)
        Tell(database, note, kTuningForm,
             "the threshold of " + Quoted(statistic) +
                 " has a tuning from an earlier document, which this one replaces");
      TuningTable[i] = tuning;
      return;
    }
  }
  if (TuningCount < static_cast<int>(std::size(TuningTable))) TuningTable[TuningCount++] = tuning;
}

void ReadWarningRule(const char* database, NoteId note, const DocumentItems& items) {
  std::string type, command, arguments;
  if (!TextOf(items, "Type", &type) || !TextOf(items, "Method", &command) ||
      !TextOf(items, "Arguments", &arguments)) {
    Tell(database, note, kWarningRuleForm, "its Type, Method or Arguments is no text; passed over");
    return;
  }
  char letter = 0;
  for (const EventCodeRow& row : kEventCodes)
    if (type.size() == 1 && type[0] == row.code) letter = row.letter;
  if (letter == 0) {
    Tell(database, note, kWarningRuleForm, "its Type " + Quoted(type) + " is no event type; passed over");
    return;
  }
  if (command.find_first_not_of(" \t") == std::string::npos ||
      command.size() >= sizeof WarningList[0].command ||
      arguments.size() >= sizeof WarningList[0].arguments) {
    Tell(database, note, kWarningRuleForm,
         "its Method is empty or longer than 79 bytes, or its Arguments longer than 199; passed over");
    return;
  }
  if (WarningCount == kForwardRows) {
    Tell(database, note, kWarningRuleForm, "more than 30 warning rules; passed over");
    return;
  }
  WarningRule& rule = WarningList[WarningCount++];
  rule.eventType = letter;
  std::snprintf(rule.command, sizeof rule.command, "%s", command.c_str());
  std::snprintf(rule.arguments, sizeof rule.arguments, "%s", arguments.c_str());
}

Status KeepItem(std::uint16_t, std::uint16_t, const char* name, std::uint16_t nameLength,
                const void* value, std::uint32_t valueLength, void* parameter) {
  static_cast<DocumentItems*>(parameter)->push_back(
      {std::string(name, nameLength), std::string(static_cast<const char*>(value), valueLength)});
  return 0;
}

Status ReadNote(void* parameter, const void* match, const void*) {
  const TuningSearch* search = static_cast<const TuningSearch*>(parameter);
  const unsigned char* id = static_cast<const unsigned char*>(match) + kMatchNoteIdOffset;
  NoteId note = static_cast<NoteId>(id[0]) | static_cast<NoteId>(id[1]) << 8 |
                static_cast<NoteId>(id[2]) << 16 | static_cast<NoteId>(id[3]) << 24;
  NoteHandle handle;
  Status status = OpenNote(search->database, note, 0, &handle);
  if (status != 0) return status;
  DocumentItems items;
  status = ScanNoteItems(handle, KeepItem, &items);
  Status closed = CloseNote(handle);
  if (status == 0) status = closed;
  if (status == 0) ReadTuningDocument(search->name, note, items);
  return status;
}

}  // namespace

bool IsTuningForm(std::string_view form) { return form == kTuningForm || form == kWarningRuleForm; }

bool ReadAmount(std::string_view text, Amount* amount, std::string* why) {
  *amount = Amount{};
  std::size_t at = 0;
  auto blanks = [&] {
    while (at < text.size() && text[at] == ' ') ++at;
  };
  blanks();
  bool negative = at < text.size() && text[at] == '-';
  if (negative) ++at;
  std::size_t digits = at;
  std::int64_t number = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    number = number * 10 + (text[at] - '0');
    if (number > kLargestAmount) {
      *why = Quoted(text) + " is too large";
      return false;
    }
  }
  if (at == digits) {
    *why = Quoted(text) + " is no whole number, with KiB, MiB, GiB, TiB or % perhaps";
    return false;
  }
  if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
    *why = Quoted(text) + " is no whole number; give a fraction in a smaller unit (1536 MiB, "
           "not 1.5 GiB)";
    return false;
  }
  blanks();
  std::string_view unit = text.substr(at);
  while (!unit.empty() && unit.back() == ' ') unit.remove_suffix(1);
  amount->number = negative ? -number : number;
  amount->present = true;
  if (unit.empty()) return true;
  for (const UnitRow& row : kUnits) {
    if (unit != row.name) continue;
    if (negative) {
      *why = Quoted(text) + " is below 0, which no size or share is";
      return false;
    }
    amount->unit = row.unit;
    return true;
  }
  *why = Quoted(text) + " has the unit " + Quoted(unit) +
         ", none of KiB, MiB, GiB, TiB or %";
  return false;
}

std::string AmountText(const Amount& amount) {
  std::string text = std::to_string(amount.number);
  for (const UnitRow& row : kUnits)
    if (row.unit == amount.unit) return text + " " + row.name;
  return text;
}

bool IsSizeStatistic(std::string_view statistic) {
  for (const char* name : kSizeStatistics)
    if (statistic == name) return true;
  if (statistic.substr(0, 5) != "Disk.") return false;
  return !DriveOf(statistic.substr(5), "Free").empty() || !DriveOf(statistic.substr(5), "Size").empty();
}

std::string ShareBase(std::string_view statistic) {
  if (statistic.substr(0, 5) != "Disk.") return {};
  std::string_view drive = DriveOf(statistic.substr(5), "Free");
  return drive.empty() ? std::string() : "Disk." + std::string(drive) + ".Size";
}

bool AmountInUnit(const Amount& amount, std::int64_t* number) {
  for (const UnitRow& row : kUnits) {
    if (row.unit != amount.unit) continue;
    if (row.kibPerUnit == 0) return false;
    std::int64_t kib = amount.number * row.kibPerUnit;
    if (kib % 1024 != 0) return false;
    *number = kib / 1024;
    return true;
  }
  *number = amount.number;
  return true;
}

std::int32_t ShareDocumentThreshold(char op) {
  return op == '<' ? static_cast<std::int32_t>(kInt32Min) : static_cast<std::int32_t>(kInt32Max);
}

std::string TuningFault(std::string_view statistic, char op, const Amount& value,
                        const Amount& warning, const Amount& clear, std::int64_t forPasses,
                        std::int64_t clearFor) {
  for (std::int64_t passes : {forPasses, clearFor}) {
    if (passes < 1 || passes > kMostPasses)
      return "for and clear_for are passes from 1 to " + std::to_string(kMostPasses);
  }
  bool share = value.unit == AmountUnit::kPercent;
  struct Named {
    const char* name;
    const Amount* amount;
    std::int64_t number;   // in the statistic's unit, or the share in %
  };
  Named amounts[] = {{"value", &value, 0}, {"warning", &warning, 0}, {"clear", &clear, 0}};
  for (Named& named : amounts) {
    const Amount& amount = *named.amount;
    if (!amount.present) continue;
    std::string shown = std::string(named.name) + " \"" + AmountText(amount) + "\"";
    if (amount.unit == AmountUnit::kPercent) {
      if (ShareBase(statistic).empty())
        return shown + ": a share in % is said only of a drive's free space, Disk.C.Free to Disk.M.Free";
      if (amount.number > 100) return shown + " is more than the whole drive";
    } else if (amount.unit != AmountUnit::kPlain && !IsSizeStatistic(statistic)) {
      return shown + ": " + std::string(statistic) +
             " is no size, so its value takes no unit; write the number alone";
    }
    if ((amount.unit == AmountUnit::kPercent) != share)
      return shown + ": value, warning and clear are all shares in %, or none is";
    if (!share && !AmountInUnit(amount, &named.number))
      return shown + " is no whole number of MiB, the unit of " + std::string(statistic);
    if (share) named.number = amount.number;
    if (named.number < kInt32Min || named.number > kInt32Max)
      return shown + " is outside -2147483648 to 2147483647 " + (share ? "%" : "in its unit");
  }
  // Beyond: a is further than b on the crossed side of op.
  auto beyond = [op](std::int64_t a, std::int64_t b) { return op == '>' ? a > b : a < b; };
  const char* side = op == '>' ? "below" : "above";
  if (warning.present && !beyond(amounts[0].number, amounts[1].number))
    return "warning \"" + AmountText(warning) + "\" must lie " + side + " value \"" +
           AmountText(value) + "\": it is the level before it";
  if (clear.present && beyond(amounts[2].number, amounts[0].number))
    return "clear \"" + AmountText(clear) + "\" must lie on the normal side of value \"" +
           AmountText(value) + "\" (" + side + " it, or at it)";
  if (clear.present && warning.present && beyond(amounts[2].number, amounts[1].number))
    return "clear \"" + AmountText(clear) + "\" must lie on the normal side of warning \"" +
           AmountText(warning) + "\" (" + side + " it, or at it)";
  return {};
}

void ResetTuning() {
  TuningCount = 0;
  WarningCount = 0;
  TuningInUse = false;
}

const ThresholdTuning* FindTuning(const ThresholdEntry* entry) {
  for (int i = 0; i < TuningCount; ++i)
    if (TuningTable[i].entry == entry) return &TuningTable[i];
  return nullptr;
}

void ReadTuningDocument(const char* database, NoteId note, const DocumentItems& items) {
  if (items.empty() || items[0].name != "Form" || !IsText(items[0])) return;
  std::string form = items[0].value.substr(2);
  if (!IsTuningForm(form)) return;
  TuningInUse = true;
  if (form == kTuningForm) {
    ReadTuning(database, note, items);
  } else {
    ReadWarningRule(database, note, items);
  }
}

std::int32_t LoadTuning() {
  ResetTuning();
  TuningSearch search{0, PlatformVersion == 4 ? kEventDatabase : kDirectoryDatabase};
  Status status = OpenDatabase(search.name, &search.database);
  if (status == 0) {
    status = SearchDatabase(search.database, nullptr, nullptr, 0, kNoteClassDocument, nullptr,
                            ReadNote, &search, nullptr);
    CloseDatabase(search.database);
  }
  if (status == 0) return 0;
  // Half a tuning would page on what it was meant to hold back: none is used.
  ResetTuning();
  std::fprintf(stderr, "marlowd: the tuning of thresholds in %s cannot be read (status %#06x); "
                       "every threshold compares as its document says\n",
               search.name, static_cast<unsigned>(status));
  std::fflush(stderr);
  return -1;
}
