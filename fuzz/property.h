// What the fuzz targets share: a failed property ends the run, so that the input is kept.
#ifndef MARLOW_FUZZ_PROPERTY_H_
#define MARLOW_FUZZ_PROPERTY_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The entry point of every target, called once per input by libFuzzer or by the replay driver.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// Says on standard error which property failed and what shows it, runs the cleanup and aborts:
// libFuzzer then keeps the input as a reproducer, and a replay fails.
[[noreturn]] void PropertyFailed(const char* property, const std::string& detail);

// Called once when a run ends, also after a failed property or a fault a sanitizer found:
// removes what the target made outside its memory.
void SetCleanup(void (*cleanup)());

// text in one line of printable ASCII: other bytes as \xNN.
std::string Shown(std::string_view text);

#define REQUIRE(condition, detail)                              \
  do {                                                          \
    if (!(condition)) PropertyFailed(#condition, (detail));     \
  } while (0)

#endif  // MARLOW_FUZZ_PROPERTY_H_
