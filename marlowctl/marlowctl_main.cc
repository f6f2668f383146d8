// Entry point of marlowctl, the administrator's tool beside marlowd: runs one of its commands.
#include <cstdio>
#include <cstring>

#include "marlowctl/commands.h"

namespace {

constexpr int kUsageError = 64;   // the command line was wrong (sysexits' EX_USAGE)

// The commands, one row each.
struct CommandEntry {
  const char* name;
  // Takes only what follows the command's name, so argv[0] is the first argument, not a program
  // name; the result becomes marlowctl's exit status.
  int (*routine)(int argc, char** argv);
  const char* summary;
};

// Rows are listed in this order by the usage text; a name longer than eight characters would push
// its summary out of the column.
const CommandEntry kCommands[] = {
    {"status", StatusCommand, "what marlowd raises now, as a monitoring plugin reports it"},
    {"check", CheckCommand, "every document the configuration passes over or reads otherwise"},
    {"apply", ApplyCommand, "check a configuration text and write the databases from it"},
    {"export", ExportCommand, "print the configuration as a text that apply takes"},
    {"reload", ReloadCommand, "have marlowd read its configuration afresh, and wait for its pass"},
};

void PrintUsage(std::FILE* stream) {
  std::fputs("usage: marlowctl [--help | --version] COMMAND [ARGUMENTS]\n\ncommands:\n", stream);
  for (const CommandEntry& command : kCommands)
    std::fprintf(stream, "  %-8s %s\n", command.name, command.summary);
  std::fputs("\n'marlowctl COMMAND --help' tells more of each; see marlowctl(8).\n", stream);
}

}  // namespace

int main(int argc, char** argv) {
  // Must come first: without a command, argv[1] is the null pointer that ends argv, which strcmp
  // may not read.
  if (argc < 2) {
    PrintUsage(stderr);
    return kUsageError;
  }
  const char* first = argv[1];
  if (std::strcmp(first, "--help") == 0 || std::strcmp(first, "-h") == 0) {
    PrintUsage(stdout);
    return 0;
  }
  if (std::strcmp(first, "--version") == 0) {
    std::puts("marlowctl 1.0");
    return 0;
  }
  // Names must match exactly. "marlowctl status --json" has argc 3, so StatusCommand gets argc 1
  // and argv[0] "--json"; a bare "marlowctl status" gives it argc 0.
  for (const CommandEntry& command : kCommands)
    if (std::strcmp(first, command.name) == 0) return command.routine(argc - 2, argv + 2);
  // An unrecognised option such as "-x" ends up here too.
  std::fprintf(stderr, "marlowctl: unknown command '%s'\n", first);
  PrintUsage(stderr);
  return kUsageError;
}
