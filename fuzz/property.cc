// Reporting a failed property of a fuzz target, and the target's cleanup on every way out.
#include "fuzz/property.h"

#include <cstdio>
#include <cstdlib>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MARLOW_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer by this macro, Clang by the feature test above.
#define MARLOW_FUZZ_ASAN 1
#endif
#ifdef MARLOW_FUZZ_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

void (*registeredCleanup)() = nullptr;   // SetCleanup; run at most once by RunCleanup

void RunCleanup() {
  void (*cleanup)() = registeredCleanup;
  // Cleared before the call, so that a cleanup that itself fails a property, or a later exit hook,
  // finds null and does not run it again.
  registeredCleanup = nullptr;
  if (cleanup != nullptr) cleanup();
}

}  // namespace

void PropertyFailed(const char* property, const std::string& detail) {
  std::fprintf(stderr, "property failed: %s\n  %s\n", property, detail.c_str());
  std::fflush(stderr);
  // abort runs no atexit handlers, so the cleanup has to be called here.
  RunCleanup();
  std::abort();
}

void SetCleanup(void (*cleanup)()) {
  registeredCleanup = cleanup;
  std::atexit(RunCleanup);
#ifdef MARLOW_FUZZ_ASAN
  __sanitizer_set_death_callback(RunCleanup);
#endif
}

std::string Shown(std::string_view text) {
  std::string shown;
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    // The backslash is escaped too, which keeps the output unambiguous: a newline shows as \x0A,
    // those four characters typed out as \x5Cx0A.
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      shown += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      shown += escaped;
    }
  }
  return shown;
}
