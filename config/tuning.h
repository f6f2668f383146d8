// Thresholds as administrators tune them: passes a change must stand, a clear level, a warning
// level with rules of its own, and values in units. Kept in documents of their own forms, which
// the configuration's load passes over, and read after it by a reader of their own.
#ifndef MARLOW_CONFIG_TUNING_H_
#define MARLOW_CONFIG_TUNING_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/model.h"
#include "startup/nnotes.h"

// One item of a document, as it is written and as the runtime hands it over: its name and its
// value (type word and data).
struct DocumentItem {
  std::string name;
  std::string value;
};
using DocumentItems = std::vector<DocumentItem>;

// The forms of the two kinds of document: one threshold's tuning, and one warning rule.
constexpr const char* kTuningForm = "Threshold Tuning";
constexpr const char* kWarningRuleForm = "Warning Event";

// Whether form (a document's Form text) is one of the two.
bool IsTuningForm(std::string_view form);

// The unit a value is written in: the statistic's own (a plain number), a size, or a share of
// the drive.
enum class AmountUnit : std::uint8_t { kPlain, kKiB, kMiB, kGiB, kTiB, kPercent };

// A value of a threshold as written: "10 GiB", "10 %", or a plain number.
struct Amount {
  bool present = false;
  std::int64_t number = 0;
  AmountUnit unit = AmountUnit::kPlain;
};

// Reads "N", "N KiB", "N MiB", "N GiB", "N TiB" or "N %" (blanks around the unit optional);
// false with why when text is none of them.
bool ReadAmount(std::string_view text, Amount* amount, std::string* why);

// The text of an amount, as ReadAmount reads it back: "10 GiB", "10 %", "-5".
std::string AmountText(const Amount& amount);

// Whether the catalogue's statistic (facility "." name) gives its figures in MiB, so that a
// size in a unit can be said of it; and the drive size statistic ("Disk.C.Size") of which a
// share can be said of it, or "" when none.
bool IsSizeStatistic(std::string_view statistic);
std::string ShareBase(std::string_view statistic);

// The amount in the statistic's unit (MiB for a size; the number itself when plain); false
// when it is a share (known only at a pass) or is no whole number of MiB.
bool AmountInUnit(const Amount& amount, std::int64_t* number);

// What the threshold document of a share holds: a bound the statistic never crosses, so that
// the threshold's document alone raises nothing.
std::int32_t ShareDocumentThreshold(char op);

// Checks the tuning of one threshold of statistic with op: units the statistic has, one kind
// (sizes or shares) throughout, a warning before value on the same side, clear on the normal
// side of value and warning, passes from 1 to kMostPasses. Answers "" or the first fault.
constexpr std::int32_t kMostPasses = 100000;
std::string TuningFault(std::string_view statistic, char op, const Amount& value,
                        const Amount& warning, const Amount& clear, std::int64_t forPasses,
                        std::int64_t clearFor);

// One threshold's tuning as the task uses it.
struct ThresholdTuning {
  ThresholdEntry* entry;          // the active threshold it tunes
  const char* facility;           // FacilityTable's name
  std::int32_t forPasses;         // passes a change to a higher level must stand
  std::int32_t clearFor;          // passes a change to a lower level must stand
  Amount value;                   // the threshold with its unit; not present: entry's threshold
  Amount warning;
  Amount clear;
  const char* shareBase;          // "C.Size" for a share of drive C; nullptr otherwise
};

// One warning rule: run command with arguments when a statistic of the event type enters its
// warning level. The arguments run as written.
struct WarningRule {
  char eventType;                 // 'C', 'M', 'R', 'E' or 'S', as ForwardEntry
  char command[80];
  char arguments[200];
};

// The tunings and warning rules the last load read; written by the reader, read by the task
// and the tools. TuningInUse is true once an extension document was read at all: without one,
// everything behaves as before.
extern ThresholdTuning TuningTable[];
extern int TuningCount;
extern WarningRule WarningList[kForwardRows];
extern int WarningCount;
extern bool TuningInUse;

// Forgets every tuning and warning rule.
void ResetTuning();

// The tuning of entry, or nullptr.
const ThresholdTuning* FindTuning(const ThresholdEntry* entry);

// Reads one document's items as the task reads them: a tuning or warning rule is stored, any
// other form passed over without a word. What is passed over or read otherwise is told to
// ConfigurationReasons when that is set, else written to standard error. The thresholds must be
// loaded first.
void ReadTuningDocument(const char* database, NoteId note, const DocumentItems& items);

// Reads the tunings of the configuration just loaded: from EVENTS4.NSF on version 4, from
// NAMES.NSF on version 3. Answers 0, or -1 after saying on standard error why not.
std::int32_t LoadTuning();

#endif  // MARLOW_CONFIG_TUNING_H_
