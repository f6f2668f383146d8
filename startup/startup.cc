// Runs a program's routine inside the runtime and shows a failure in the runtime's own words.
#include "startup/startup.h"

#include <cstdio>

namespace {

constexpr Status kHiddenBit = 0x8000;  // a status with this bit set is never shown
constexpr std::uint16_t kTextLimit = 255;

}  // namespace

void ShowMessage(const char* text) {
  std::printf("\r\n%s\r\n\r\n", text);
  std::fflush(stdout);
}

int RunWithRuntime(int argc, char** argv, MainRoutine entry, ProgramRoutine routine) {
  char text[kTextLimit + 1];

  Status status = InitRuntime(argc, argv);
  if (status != 0) {
    LoadErrorText(status, text, kTextLimit);
    if ((status & kHiddenBit) == 0) ShowMessage(text);
    // Without a runtime there is nothing to end; a failed start is a failure like any other.
    return -1;
  }

  status = RegisterMainRoutine(entry, argc, argv, 0, 0);
  if (status == 0) {
    status = routine(argc, argv);
    if (status != 0 && (status & kHiddenBit) == 0) {
      LoadStatusText(status, text, kTextLimit);
      ShowMessage(text);
    }
  }

  TermRuntime();
  return status == 0 ? 0 : -1;
}
