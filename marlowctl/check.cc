// marlowctl check: loads the configuration as marlist does and names every document that it
// passes over or reads otherwise than written, with the reason the configuration code gives.
#include <cstdio>
#include <cstring>
#include <new>

#include "config/loader.h"
#include "config/model.h"
#include "config/parser.h"
#include "marlowctl/commands.h"
#include "startup/nnotes.h"

namespace {

constexpr int kClean = 0;
constexpr int kFound = 1;        // something was found, or the configuration cannot be read
constexpr int kUsageError = 64;
constexpr std::uint16_t kTextLimit = 255;
constexpr const char* kUsage = "usage: marlowctl check [FILE]\n";

// Written by PrintFinding while the configuration loads; read by CheckCommand.
int Findings = 0;

// One line per finding: database, note id (none for the configuration as a whole), Form and
// reason; each line goes out at once, between whatever else the load writes.
void PrintFinding(const char* database, NoteId note, const char* form, const char* reason) {
  ++Findings;
  std::fputs(database, stdout);
  if (note != 0) std::printf(" note %#010lx", static_cast<unsigned long>(note));
  if (form[0] != '\0') std::printf(", Form \"%s\"", form);
  std::printf(": %s\n", reason);
  std::fflush(stdout);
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
  ConfigurationReasons = PrintFinding;
  bool loaded = LoadConfiguration() == 0;
  ConfigurationReasons = nullptr;

  // 5. Free the list and end the runtime.
  delete[] ForwardList;
  ForwardList = nullptr;
  TermRuntime();

  // 6. How many; the load has logged why it could not read the configuration.
  if (!loaded) return Fail("the configuration cannot be read");
  std::printf("%d finding%s\n", Findings, Findings == 1 ? "" : "s");
  std::fflush(stdout);
  return Findings == 0 ? kClean : kFound;
}
