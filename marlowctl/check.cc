// marlowctl check: loads the configuration as marlist does and names every document that it
// passes over or reads otherwise than written, with the reason the configuration code gives;
// then what the rules leave undone, and what this machine cannot supply or run.
#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <string>

#include "config/loader.h"
#include "config/model.h"
#include "config/tuning.h"
#include "config/parser.h"
#include "marlowctl/commands.h"
#include "monitor/evaluate.h"
#include "startup/nnotes.h"

namespace {

constexpr int kClean = 0;
constexpr int kFound = 1;        // something was found, or the configuration cannot be read
constexpr int kUsageError = 64;
constexpr std::uint16_t kTextLimit = 255;
constexpr const char* kUsage = "usage: marlowctl check [FILE]\n";

// Written by PrintFinding and PrintWarning; read by CheckCommand.
int Findings = 0;
int Warnings = 0;

// Marks a finding about this machine rather than the documents: the same configuration may be
// sound on the server it is meant for.
constexpr const char* kMachine = "warning about this machine: ";

// One line per finding: database, note id (none for the configuration as a whole), Form and
// reason (the reason alone for one about no database); each line goes out at once, between whatever else the load writes.
void PrintFinding(const char* database, NoteId note, const char* form, const char* reason) {
  ++Findings;
  if (database[0] != '\0') {
    std::fputs(database, stdout);
    if (note != 0) std::printf(" note %#010lx", static_cast<unsigned long>(note));
    if (form[0] != '\0') std::printf(", Form \"%s\"", form);
    std::fputs(": ", stdout);
  }
  std::printf("%s\n", reason);
  std::fflush(stdout);
}

void PrintWarning(const DocumentOrigin& origin, const char* form, const std::string& reason) {
  --Findings;
  ++Warnings;
  PrintFinding(origin.database, origin.note, form, (kMachine + reason).c_str());
}

// The runtime's text of status.
std::string StatusText(Status status) {
  char text[kTextLimit + 1];
  LoadStatusText(status, text, sizeof text);
  return text;
}

// The statistics that a pass would compare now, marked in seen: the traversal of every
// monitored facility, through the runtime, as marlowd makes it.
Status MarkThreshold(void* seen, const char* facility, const char* name, std::uint16_t,
                     const void*) {
  if (ThresholdEntry* entry = FindThreshold(facility, name); entry != nullptr)
    static_cast<std::set<const ThresholdEntry*>*>(seen)->insert(entry);
  return 0;
}

// A threshold compared with "<" or ">" whose statistic nothing supplies now: neither the
// host's figures nor the store have it, so it is never compared. A facility that cannot be
// traversed is said once, and its thresholds are not judged.
void WarnUnsupplied() {
  std::set<const ThresholdEntry*> seen;
  for (int i = 0; i < kFacilityCount; ++i) {
    const FacilityEntry& facility = FacilityTable[i];
    if (facility.monitored == 0) continue;
    Status status = TraverseStatistics(facility.name, nullptr, MarkThreshold, &seen);
    if (status != 0) {
      PrintWarning({"", 0}, "",
                   std::string("the statistics of ") + facility.name + " cannot be read now: " +
                       StatusText(status));
      continue;
    }
    const ThresholdTable& table = FacilityThresholds[i];
    for (int j = 0; j < table.count; ++j) {
      const ThresholdEntry& entry = table.entries[j];
      if (entry.active == 0 || (entry.op != '<' && entry.op != '>') || seen.count(&entry) != 0)
        continue;
      DocumentOrigin origin;
      if (!ThresholdOrigin(&entry, &origin)) continue;
      PrintWarning(origin, "Statistic Monitor",
                   std::string("nothing supplies ") + facility.name + "." + entry.statName +
                       " now, neither the host's figures nor the statistics store, so it is "
                       "never compared");
    }
  }
}

// A rule whose command cannot run: the first word of its method is neither an executable path
// nor found on PATH (a typo such as "loger"). A command the runtime cannot look for now is not
// taken as found: the warning says so instead.
void WarnUnrunnable() {
  for (int row = 0; row < ForwardCount; ++row) {
    std::string command = ForwardList[row].command;
    std::string word = command.substr(0, command.find_first_of(" \t"));
    int found = 1;
    DocumentOrigin origin;
    Status status = FindCommand(word.c_str(), &found);
    if ((status == 0 && found != 0) || !RuleOrigin(row, &origin)) continue;
    PrintWarning(origin, "Event",
                 status != 0 ? "the command \"" + word + "\" cannot be looked for now: " +
                                   StatusText(status)
                             : "the command \"" + word +
                                   "\" is neither an executable path nor found on PATH, so the "
                                   "rule cannot run");
  }
}

// A rule whose command line the command processor would let a value turn into commands (the
// runtime says where: a variable expanded before the line is parsed).
void WarnExpansion() {
  for (int row = 0; row < ForwardCount; ++row) {
    std::string line = std::string(ForwardList[row].command) + " " + ForwardList[row].arguments;
    char why[kTextLimit + 1];
    DocumentOrigin origin;
    if (CheckCommandLine(line.c_str(), why, sizeof why) != 0 || why[0] == '\0' ||
        !RuleOrigin(row, &origin))
      continue;
    PrintWarning(origin, "Event", why);
  }
}

int Fail(const char* why) {
  std::fprintf(stderr, "marlowctl check: %s\n", why);
  std::fflush(stderr);
  return kFound;
}

}  // namespace

int CheckCommand(int argc, char** argv) {
  // 1. The command takes no arguments.
  if (argc == 1 && (std::strcmp(argv[0], "--help") == 0 || std::strcmp(argv[0], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return kClean;
  }
  // A configuration text is checked on its own, without a data directory.
  if (argc == 1 && argv[0][0] != '-') return CheckTextCommand(argv[0]);
  if (argc > 0) {
    std::fprintf(stderr, "marlowctl check: unexpected argument '%s'\n%s", argv[0], kUsage);
    return kUsageError;
  }

  // 2. The runtime, as marlist starts it; no task, so a running marlowd is no hindrance.
  Status status = InitRuntime(argc, argv);
  if (status != 0) {
    char text[kTextLimit + 1];
    LoadErrorText(status, text, sizeof text);
    return Fail(text);
  }

  // 3. The forwarding list, zero-filled, as the programs allocate it.
  ForwardList = new (std::nothrow) ForwardEntry[kForwardRows]();
  if (ForwardList == nullptr) {
    TermRuntime();
    return Fail("cannot get memory");
  }

  // 4. The load, telling us why for every document it passes over or reads otherwise.
  Findings = 0;
  Warnings = 0;
  ConfigurationReasons = PrintFinding;
  bool loaded = LoadConfiguration() == 0 && LoadTuning() == 0;
  ConfigurationReasons = nullptr;

  // 5. What the rules leave undone, and what this machine cannot do of what is configured.
  if (loaded) {
    ExplainRules(PrintFinding);
    WarnUnsupplied();
    WarnUnrunnable();
    WarnExpansion();
  }

  // 6. Free the list and end the runtime.
  delete[] ForwardList;
  ForwardList = nullptr;
  TermRuntime();

  // 7. How many; the load has logged why it could not read the configuration.
  if (!loaded) return Fail("the configuration cannot be read");
  std::printf("%d finding%s", Findings, Findings == 1 ? "" : "s");
  if (Warnings > 0)
    std::printf(", %d warning%s about this machine", Warnings, Warnings == 1 ? "" : "s");
  std::printf("\n");
  std::fflush(stdout);
  return Findings == 0 && Warnings == 0 ? kClean : kFound;
}
