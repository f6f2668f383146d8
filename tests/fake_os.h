// What the fake runtime asks of the operating system: one file per system (fake_os_posix.cc,
// fake_os_windows.cc), so that the fake itself stays the same everywhere.
#ifndef MARLOW_TESTS_FAKE_OS_H_
#define MARLOW_TESTS_FAKE_OS_H_

#include <string>
#include <vector>

#include "startup/nnotes.h"

namespace fake {

// Checks a file on the disk by the runtime's rules for ReadWholeFile (there, not a link, a
// regular file, and the process's own where ownOnly is set): 0 with its modification time in
// seconds since the epoch, or the runtime's status for why not.
Status CheckDiskFile(const char* path, int ownOnly, double* modified);

// Runs commandLine through the system's command interpreter with the NAME=value entries of
// environment added to the process's own; true when it ended with exit status 0.
bool RunShell(const char* commandLine, const std::vector<std::string>& environment);

}  // namespace fake

#endif  // MARLOW_TESTS_FAKE_OS_H_
