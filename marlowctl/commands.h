// The commands of marlowctl, each a main routine of its own.
#ifndef MARLOW_MARLOWCTL_COMMANDS_H_
#define MARLOW_MARLOWCTL_COMMANDS_H_

#include <string>

// marlowctl status [--json]: the task's state as a monitoring plugin reports it; answers 0, 2 or 3
// (64 on a usage error). argv holds the arguments after "status".
int StatusCommand(int argc, char** argv);

// What marlowctl status says of the state file at path, as text or as JSON, into *out; answers
// its exit status (0, 2 or 3). settingProblem, when not empty, is why there is no path to read.
int StatusReport(const std::string& path, const std::string& settingProblem, bool json,
                 std::string* out);

// marlowctl check: every document the configuration passes over or reads otherwise than written;
// answers 0 or 1 (64 on a usage error). argv holds the arguments after "check".
int CheckCommand(int argc, char** argv);

// marlowctl check FILE: checks a configuration text without a data directory; answers 0 or 1,
// every fault on standard error as FILE:LINE:COLUMN: what.
int CheckTextCommand(const char* path);

// marlowctl reload: the running marlowd of the data directory reads its configuration afresh
// (SIGHUP); answers 0 once its new run has made its first pass, 1 when it did not, or 64.
int ReloadCommand(int argc, char** argv);

// marlowctl apply [--dry-run] [--init] FILE: checks the text and writes the configuration
// databases of the data directory from it (a dry run says what would change); answers 0, 1 or 64.
int ApplyCommand(int argc, char** argv);

// marlowctl export: prints the data directory's configuration as a text; answers 0, 1 or 64.
int ExportCommand(int argc, char** argv);

#endif  // MARLOW_MARLOWCTL_COMMANDS_H_
