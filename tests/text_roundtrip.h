// The round trip of a configuration text through its documents: the documents that apply writes,
// loaded by the programs' own loader from the fake runtime, read back as a configuration.
#ifndef MARLOW_TESTS_TEXT_ROUNDTRIP_H_
#define MARLOW_TESTS_TEXT_ROUNDTRIP_H_

#include <string>
#include <utility>

#include "config/loader.h"
#include "config/model.h"
#include "config/text.h"
#include "config/tuning.h"
#include "tests/fake_nnotes.h"

inline bool operator==(const ThresholdText& a, const ThresholdText& b) {
  return a.statistic == b.statistic && a.op == b.op && a.value == b.value && SameTuning(a, b);
}
inline bool operator==(const RuleText& a, const RuleText& b) {
  return a.eventType == b.eventType && a.severityClass == b.severityClass &&
         a.command == b.command && a.arguments == b.arguments;
}
inline bool operator==(const ConfigurationText& a, const ConfigurationText& b) {
  return a.version == b.version && a.interval == b.interval && a.thresholds == b.thresholds &&
         a.rules == b.rules;
}

namespace roundtrip {

// The fake runtime's document for a list of items, with its id.
inline fake::Note Note(NoteId id, const DocumentItems& items) {
  fake::Note note{id, kNoteClassDocument, {}};
  for (const DocumentItem& item : items) note.items.push_back({item.name, item.value});
  return note;
}

// Lays the configuration's documents out as apply does on an empty directory, loads them as the
// programs do, and answers what the model then holds. ForwardList must be allocated.
inline ConfigurationText ThroughDocuments(const ConfigurationText& configuration) {
  fake::Reset();
  ResetConfiguration();
  bool version4 = configuration.version == 4;
  fake::Database names{"NAMES.NSF", static_cast<std::uint16_t>(version4 ? 166 : 100), {}};
  fake::Database events{"EVENTS4.NSF", 166, {}};
  fake::Database& target = version4 ? events : names;
  NoteId id = 0;
  for (const DocumentItems& items : ConfigurationDocuments(configuration))
    target.notes.push_back(Note(++id, items));
  target.notes.push_back(Note(++id, ServerDocument(configuration.interval)));
  fake::AddDatabase(std::move(names));
  if (version4) fake::AddDatabase(std::move(events));
  LoadLogging = 0;
  std::int32_t loaded = LoadConfiguration();
  if (loaded == 0) loaded = LoadTuning();
  LoadLogging = 1;
  ConfigurationText read = ConfigurationFromModel();
  if (loaded != 0) read.version = -1;   // no configuration: never equal to one
  return read;
}

}  // namespace roundtrip

#endif  // MARLOW_TESTS_TEXT_ROUNDTRIP_H_
