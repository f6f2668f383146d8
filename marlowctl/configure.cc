// marlowctl apply, export and check FILE: the configuration text, checked, written into the
// configuration databases, and read back out of them.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "config/loader.h"
#include "config/model.h"
#include "config/parser.h"
#include "config/text.h"
#include "marlowctl/commands.h"
#include "startup/nnotes.h"

namespace {

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsageError = 64;
constexpr std::uint16_t kTextLimit = 255;

constexpr const char* kDirectoryDatabase = "NAMES.NSF";
constexpr const char* kEventDatabase = "EVENTS4.NSF";
// Builds that give each version to a new directory database (118 and below read as version 3).
constexpr std::uint16_t kLastVersion3Build = 118;
constexpr std::uint16_t kVersion3Build = 100;
constexpr std::uint16_t kVersion4Build = 166;
constexpr std::uint32_t kIntervalPosition = 25;

constexpr const char* kApplyUsage = "usage: marlowctl apply [--dry-run] FILE\n";
constexpr const char* kExportUsage = "usage: marlowctl export\n";
constexpr const char* kRestartHint =
    "marlowd reads its configuration at start: reload it to use this one "
    "(systemctl reload marlowd, or kill -HUP its process).\n";

// A document as a database holds it.
struct StoredNote {
  NoteId id;
  std::uint16_t noteClass;
  DocumentItems items;
};

// A database as it is read, or as it is to be written.
struct StoredDatabase {
  bool exists = false;
  bool hasBuild = false;
  std::uint16_t build = 0;
  std::vector<StoredNote> notes;
};

// Written by the routines of ReadDatabase while its search runs.
DbHandle ReadingDb = 0;
StoredDatabase* Reading = nullptr;
// Written by the sinks while export's load runs.
std::vector<std::string> Findings;
std::vector<std::string> OriginalArguments;

bool IsHelp(int argc, char** argv) {
  return argc == 1 && (std::strcmp(argv[0], "--help") == 0 || std::strcmp(argv[0], "-h") == 0);
}

std::string StatusText(Status status) {
  char text[kTextLimit + 1];
  LoadErrorText(status, text, sizeof text);
  return text;
}

int Fail(const char* command, const std::string& why) {
  std::fprintf(stderr, "marlowctl %s: %s\n", command, why.c_str());
  std::fflush(stderr);
  return kFailed;
}

// Reads the whole file at path into text; false when it cannot be read.
bool ReadTextFile(const std::string& path, std::string* text) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  if (!file || !(content << file.rdbuf())) {
    // An empty file reads as nothing, which is no failure.
    if (file && file.peek() == std::ifstream::traits_type::eof()) {
      text->clear();
      return true;
    }
    return false;
  }
  *text = content.str();
  return true;
}

// Reads and checks the text at path; prints each fault as FILE:LINE:COLUMN: what.
bool ReadChecked(const char* command, const std::string& path, ConfigurationText* configuration) {
  std::string text;
  if (!ReadTextFile(path, &text)) {
    Fail(command, path + " cannot be read");
    return false;
  }
  std::vector<TextError> errors;
  if (ReadConfigurationText(text, configuration, &errors)) return true;
  for (const TextError& error : errors)
    std::fprintf(stderr, "%s:%u:%u: %s\n", path.c_str(), error.line, error.column,
                 error.what.c_str());
  std::fflush(stderr);
  return false;
}

Status KeepItem(std::uint16_t, std::uint16_t, const char* name, std::uint16_t nameLength,
                const void* value, std::uint32_t valueLength, void* param) {
  static_cast<StoredNote*>(param)->items.push_back(
      {std::string(name, nameLength), std::string(static_cast<const char*>(value), valueLength)});
  return 0;
}

Status KeepNote(void*, const void* match, const void*) {
  const unsigned char* id = static_cast<const unsigned char*>(match) + kMatchNoteIdOffset;
  StoredNote note{static_cast<NoteId>(id[0]) | static_cast<NoteId>(id[1]) << 8 |
                      static_cast<NoteId>(id[2]) << 16 | static_cast<NoteId>(id[3]) << 24,
                  static_cast<std::uint16_t>(id[4] | id[5] << 8), {}};
  NoteHandle handle;
  if (Status status = OpenNote(ReadingDb, note.id, 0, &handle)) return status;
  Status status = ScanNoteItems(handle, KeepItem, &note);
  Status closed = CloseNote(handle);
  if (status == 0) status = closed;
  if (status == 0) Reading->notes.push_back(std::move(note));
  return status;
}

// Reads every note of the database name, of every class, with its build number. A missing
// database is no failure: it is one to be made.
Status ReadDatabase(const char* name, StoredDatabase* database) {
  *database = StoredDatabase{};
  Status status = CheckDatabaseFile(name);
  if (status == kStatusNoDatabaseFile) return 0;
  if (status != 0) return status;
  status = OpenDatabase(name, &ReadingDb);
  if (status != 0) return status;
  database->exists = true;
  database->hasBuild = GetDatabaseBuild(ReadingDb, &database->build) == 0;
  Reading = database;
  status = SearchDatabase(ReadingDb, nullptr, nullptr, 0, 0xFFFF, nullptr, KeepNote, nullptr,
                          nullptr);
  Reading = nullptr;
  CloseDatabase(ReadingDb);
  return status;
}

// The text of a text item value; empty for anything else.
std::string ItemText(const DocumentItem& item) {
  if (item.value.size() < 2 || item.value[0] != 1 || item.value[1] != 0) return {};
  return item.value.substr(2);
}

// The form of a document as the parser tells it: the text of a first item named "Form".
std::string FormOf(const StoredNote& note) {
  if (note.items.empty() || note.items[0].name != "Form") return {};
  return ItemText(note.items[0]);
}

bool IsMonitorOrEvent(const StoredNote& note) {
  std::string form = FormOf(note);
  return form == "Statistic Monitor" || form == "Event";
}

// Whether the parser reads this Server document's interval: its item 2 begins with 0 or 1.
bool IsReadServer(const StoredNote& note) {
  if (FormOf(note) != "Server" || note.items.size() < 2) return false;
  std::string second = ItemText(note.items[1]);
  return !second.empty() && (second[0] == '0' || second[0] == '1');
}

// Appends documents after the notes already there, with ids above theirs.
bool AppendDocuments(StoredDatabase* database, std::vector<DocumentItems> documents) {
  NoteId last = 0;
  for (const StoredNote& note : database->notes) last = std::max(last, note.id);
  for (DocumentItems& items : documents) {
    if (last == 0xFFFFFFFFu) return false;
    database->notes.push_back({++last, kNoteClassDocument, std::move(items)});
  }
  return true;
}

// Sets item 25 of a Server document to the interval, with empty texts before it where the
// document is shorter.
void SetInterval(StoredNote* note, std::int32_t interval) {
  while (note->items.size() < kIntervalPosition)
    note->items.push_back({"Field" + std::to_string(note->items.size() + 1), TextValue("")});
  note->items[kIntervalPosition - 1] = {"Interval", NumberValue(interval)};
}

// The build a directory database keeps for version: its own where that gives the version.
std::uint16_t BuildFor(const StoredDatabase& names, std::int32_t version) {
  if (names.hasBuild && (names.build > kLastVersion3Build) == (version == 4)) return names.build;
  return version == 4 ? kVersion4Build : kVersion3Build;
}

bool SameNotes(const StoredDatabase& a, const StoredDatabase& b) {
  if (a.exists != b.exists || a.hasBuild != b.hasBuild || a.build != b.build ||
      a.notes.size() != b.notes.size())
    return false;
  for (std::size_t i = 0; i < a.notes.size(); ++i) {
    const StoredNote& x = a.notes[i];
    const StoredNote& y = b.notes[i];
    if (x.id != y.id || x.noteClass != y.noteClass || x.items.size() != y.items.size()) return false;
    for (std::size_t j = 0; j < x.items.size(); ++j)
      if (x.items[j].name != y.items[j].name || x.items[j].value != y.items[j].value) return false;
  }
  return true;
}

Status Write(const char* name, const StoredDatabase& database) {
  std::vector<std::vector<ItemRecord>> items;
  std::vector<NoteRecord> notes;
  items.reserve(database.notes.size());
  for (const StoredNote& note : database.notes) {
    std::vector<ItemRecord>& records = items.emplace_back();
    for (const DocumentItem& item : note.items) {
      records.push_back({item.name.data(), static_cast<std::uint16_t>(item.name.size()),
                         item.value.data(), static_cast<std::uint32_t>(item.value.size())});
    }
    notes.push_back({note.id, note.noteClass, records.data(),
                     static_cast<std::uint32_t>(records.size())});
  }
  return WriteDatabase(name, database.build, notes.data(), static_cast<std::uint32_t>(notes.size()));
}

// The configuration the data directory holds now, as the task would read it; empty where it
// cannot be read.
ConfigurationText CurrentConfiguration(bool* readable) {
  ResetConfiguration();
  ForwardList = new (std::nothrow) ForwardEntry[kForwardRows]();
  if (ForwardList == nullptr) {
    *readable = false;
    return {};
  }
  LoadLogging = 0;
  *readable = LoadConfiguration() == 0;
  LoadLogging = 1;
  ConfigurationText current = ConfigurationFromModel();
  delete[] ForwardList;
  ForwardList = nullptr;
  return current;
}

std::string Describe(const ThresholdText& threshold) {
  return threshold.statistic + " " + threshold.op + " " + std::to_string(threshold.value);
}

std::string Describe(const RuleText& rule) {
  ConfigurationText one;
  one.rules.push_back(rule);
  // The rule's own lines of its text, joined.
  std::string text = WriteConfigurationText(one, {});
  std::string described;
  std::istringstream lines(text.substr(text.find("[[rule]]") + 9));
  std::string line;
  while (std::getline(lines, line)) described += (described.empty() ? "" : ", ") + line;
  return described;
}

bool SameRule(const RuleText& a, const RuleText& b) {
  return a.eventType == b.eventType && a.severityClass == b.severityClass &&
         a.command == b.command && a.arguments == b.arguments;
}

// Says what changes between the configuration now and the new one; answers how many changes.
int PrintChanges(const ConfigurationText& now, const ConfigurationText& next) {
  int changes = 0;
  auto say = [&](const std::string& line) {
    std::printf("%s\n", line.c_str());
    ++changes;
  };
  if (now.version != next.version)
    say("version: " + std::to_string(now.version) + " -> " + std::to_string(next.version));
  if (now.interval != next.interval)
    say("interval: " + std::to_string(now.interval) + " -> " + std::to_string(next.interval));
  for (const ThresholdText& threshold : next.thresholds) {
    auto old = std::find_if(now.thresholds.begin(), now.thresholds.end(),
                            [&](const ThresholdText& t) { return t.statistic == threshold.statistic; });
    if (old == now.thresholds.end()) {
      say("threshold added: " + Describe(threshold));
    } else if (old->op != threshold.op || old->value != threshold.value) {
      say("threshold changed: " + Describe(*old) + " -> " + Describe(threshold));
    }
  }
  for (const ThresholdText& threshold : now.thresholds) {
    if (std::none_of(next.thresholds.begin(), next.thresholds.end(),
                     [&](const ThresholdText& t) { return t.statistic == threshold.statistic; }))
      say("threshold removed: " + Describe(threshold));
  }
  // Rules have no name: each one the new list lacks is removed, each one it adds is added,
  // counted as often as it stands there.
  std::vector<RuleText> left = now.rules;
  std::vector<RuleText> added;
  for (const RuleText& rule : next.rules) {
    auto same = std::find_if(left.begin(), left.end(), [&](const RuleText& r) { return SameRule(r, rule); });
    if (same != left.end()) left.erase(same);
    else added.push_back(rule);
  }
  for (const RuleText& rule : left) say("rule removed: " + Describe(rule));
  for (const RuleText& rule : added) say("rule added: " + Describe(rule));
  if (changes == 0 && now.rules.size() == next.rules.size()) {
    for (std::size_t i = 0; i < now.rules.size(); ++i)
      if (!SameRule(now.rules[i], next.rules[i])) {
        say("rules: the same rules in another order");
        break;
      }
  }
  std::fflush(stdout);
  return changes;
}

void KeepFinding(const char* database, NoteId note, const char* form, const char* reason) {
  char line[512];
  if (note != 0) {
    std::snprintf(line, sizeof line, "%s note %#010lx%s%s%s: %s", database,
                  static_cast<unsigned long>(note), form[0] != '\0' ? ", Form \"" : "", form,
                  form[0] != '\0' ? "\"" : "", reason);
  } else {
    std::snprintf(line, sizeof line, "%s%s%s%s: %s", database, form[0] != '\0' ? ", Form \"" : "",
                  form, form[0] != '\0' ? "\"" : "", reason);
  }
  Findings.push_back(line);
}

void KeepArguments(const char* text) { OriginalArguments.push_back(text); }

// A database the task would read through a link, or that is no regular file, is refused.
bool Refused(const char* command, const char* name) {
  Status status = CheckDatabaseFile(name);
  if (status == 0 || status == kStatusNoDatabaseFile) return false;
  Fail(command, std::string(name) + ": " + StatusText(status));
  return true;
}

// The databases the configuration goes into, composed from those there now: their documents
// that are not configuration documents are kept, the configuration's replace the rest.
bool Compose(const ConfigurationText& configuration, const StoredDatabase& names,
             const StoredDatabase& events, StoredDatabase* newNames, StoredDatabase* newEvents) {
  bool version4 = configuration.version == 4;
  *newNames = names;
  newNames->exists = true;
  newNames->hasBuild = true;
  newNames->build = BuildFor(names, configuration.version);
  std::erase_if(newNames->notes, IsMonitorOrEvent);
  std::vector<DocumentItems> documents = ConfigurationDocuments(configuration);
  if (version4) {
    // The directory's Server documents are the servers' own; version 4 does not read their
    // interval, and they stay as they are.
    *newEvents = events;
    newEvents->exists = true;
    if (!events.hasBuild) {
      newEvents->hasBuild = true;
      newEvents->build = newNames->build;
    }
    std::erase_if(newEvents->notes, [](const StoredNote& note) {
      return IsMonitorOrEvent(note) || FormOf(note) == "Server";
    });
    documents.push_back(ServerDocument(configuration.interval));
    return AppendDocuments(newEvents, std::move(documents));
  }
  // Version 3 reads the interval from the directory's Server documents: each one gets it, and
  // a directory without one that is read gets one.
  bool serverRead = false;
  for (StoredNote& note : newNames->notes) {
    if (FormOf(note) != "Server") continue;
    SetInterval(&note, configuration.interval);
    serverRead = serverRead || IsReadServer(note);
  }
  if (!serverRead) documents.push_back(ServerDocument(configuration.interval));
  return AppendDocuments(newNames, std::move(documents));
}

}  // namespace

int ApplyCommand(int argc, char** argv) {
  // 1. The arguments: --dry-run and the file.
  if (IsHelp(argc, argv)) {
    std::fputs(kApplyUsage, stdout);
    return kDone;
  }
  bool dryRun = argc == 2 && std::strcmp(argv[0], "--dry-run") == 0;
  if (argc != 1 + (dryRun ? 1 : 0) || argv[argc - 1][0] == '\0' ||
      (!dryRun && argv[0][0] == '-' && argv[0][1] != '\0')) {
    std::fputs(kApplyUsage, stderr);
    return kUsageError;
  }
  std::string path = argv[argc - 1];

  // 2. The text, checked whole before anything is read or written.
  ConfigurationText configuration;
  if (!ReadChecked("apply", path, &configuration)) return kFailed;

  // 3. The runtime, as marlist starts it.
  if (Status status = InitRuntime(0, argv)) return Fail("apply", StatusText(status));

  // 4. What the directory holds now; a link or a non-regular file where a database goes stops it.
  int result = kFailed;
  StoredDatabase names, events, newNames, newEvents;
  bool readable = false;
  bool wroteEvents = false;
  ConfigurationText current;
  Status status = 0;
  if (Refused("apply", kDirectoryDatabase) || Refused("apply", kEventDatabase)) goto end;
  current = CurrentConfiguration(&readable);
  status = ReadDatabase(kDirectoryDatabase, &names);
  if (status == 0 && configuration.version == 4) status = ReadDatabase(kEventDatabase, &events);
  if (status != 0) {
    Fail("apply", "the configuration databases cannot be read: " + StatusText(status));
    goto end;
  }
  if (!readable) {
    // Nothing is read now: everything the text holds is new.
    current = ConfigurationText{};
    current.version = configuration.version;
    current.interval = 0;
  }

  // 5. The new databases.
  if (!Compose(configuration, names, events, &newNames, &newEvents)) {
    Fail("apply", "no note id is left for the configuration documents");
    goto end;
  }

  // 6. What changes; a dry run stops here.
  if (dryRun) {
    if (PrintChanges(current, configuration) == 0) std::puts("no change");
    result = kDone;
    goto end;
  }

  // 7. The event database first, so that a directory that says version 4 finds it complete.
  //    When the directory then cannot be written, the event database gets its old documents
  //    back, so that a failed apply leaves the configuration as it was.
  wroteEvents = configuration.version == 4 && !SameNotes(events, newEvents);
  if (wroteEvents) {
    status = Write(kEventDatabase, newEvents);
    if (status != 0) {
      Fail("apply", std::string(kEventDatabase) + " cannot be written: " + StatusText(status));
      goto end;
    }
  }
  if (!SameNotes(names, newNames)) {
    status = Write(kDirectoryDatabase, newNames);
    if (status != 0) {
      Fail("apply", std::string(kDirectoryDatabase) + " cannot be written: " + StatusText(status));
      if (wroteEvents && events.exists && Write(kEventDatabase, events) != 0)
        Fail("apply", std::string(kEventDatabase) + " holds the new configuration, " +
                          kDirectoryDatabase + " the old one");
      goto end;
    }
  }

  // 8. What changed, and how the task comes to read it.
  if (PrintChanges(current, configuration) == 0) {
    std::puts("no change");
  } else {
    std::fputs(kRestartHint, stdout);
  }
  std::fflush(stdout);
  result = kDone;
end:
  TermRuntime();
  return result;
}

int ExportCommand(int argc, char** argv) {
  // 1. The command takes no arguments.
  if (IsHelp(argc, argv)) {
    std::fputs(kExportUsage, stdout);
    return kDone;
  }
  if (argc > 0) {
    std::fprintf(stderr, "marlowctl export: unexpected argument '%s'\n%s", argv[0], kExportUsage);
    return kUsageError;
  }

  // 2. The runtime; databases reached through a link, or that are no regular files, are refused.
  if (Status status = InitRuntime(0, argv)) return Fail("export", StatusText(status));
  if (Refused("export", kDirectoryDatabase) || Refused("export", kEventDatabase)) {
    TermRuntime();
    return kFailed;
  }

  // 3. The load, as the task reads it, telling why for every document passed over or read
  //    otherwise, and what each rule's document holds.
  ForwardList = new (std::nothrow) ForwardEntry[kForwardRows]();
  if (ForwardList == nullptr) {
    TermRuntime();
    return Fail("export", "cannot get memory");
  }
  Findings.clear();
  OriginalArguments.clear();
  ConfigurationReasons = KeepFinding;
  RuleArgumentsRead = KeepArguments;
  LoadLogging = 0;
  bool loaded = LoadConfiguration() == 0;
  LoadLogging = 1;
  RuleArgumentsRead = nullptr;
  ConfigurationReasons = nullptr;
  ConfigurationText configuration = ConfigurationFromModel();
  delete[] ForwardList;
  ForwardList = nullptr;
  Status names = CheckDatabaseFile(kDirectoryDatabase);
  TermRuntime();
  if (!loaded) {
    return Fail("export", names == kStatusNoDatabaseFile
                              ? "there is no NAMES.NSF in the data directory"
                              : "the configuration cannot be read (marlist tells why)");
  }

  // 4. The text, with the remarks that say what the task does otherwise than written.
  TextRemarks remarks;
  remarks.header.push_back("The event configuration as marlowd reads it (marlowctl export).");
  if (configuration.version == 4 && DirectoryInterval != 0 &&
      DirectoryInterval != configuration.interval) {
    remarks.header.push_back("NAMES.NSF's Server document sets the interval " +
                             std::to_string(DirectoryInterval) +
                             ", which version 4 does not read.");
  }
  for (std::size_t i = 0; i < configuration.rules.size(); ++i) {
    // Said where the task reads the document's text otherwise, unless apply wrote it so.
    const std::string original = i < OriginalArguments.size() ? OriginalArguments[i] : "";
    const std::string& arguments = configuration.rules[i].arguments;
    remarks.arguments.push_back(
        original != arguments && original != DocumentArguments(arguments)
            ? "the document holds " + original
            : "");
  }
  if (!Findings.empty()) {
    remarks.trailer.push_back("Passed over, or read otherwise than written:");
    remarks.trailer.insert(remarks.trailer.end(), Findings.begin(), Findings.end());
  }
  std::fputs(WriteConfigurationText(configuration, remarks).c_str(), stdout);
  std::fflush(stdout);
  return kDone;
}

int CheckTextCommand(const char* path) {
  ConfigurationText configuration;
  if (!ReadChecked("check", path, &configuration)) return kFailed;
  std::printf("%s: %zu threshold%s, %zu rule%s, interval %d, version %d\n", path,
              configuration.thresholds.size(), configuration.thresholds.size() == 1 ? "" : "s",
              configuration.rules.size(), configuration.rules.size() == 1 ? "" : "s",
              configuration.interval, configuration.version);
  return kDone;
}
