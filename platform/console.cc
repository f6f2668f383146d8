// The runtime's own lines on the console: formatted, one line each, written through the system's
// console (console_*.cc).
#include <cstdarg>
#include <cstdio>
#include <new>
#include <string>

#include "platform/internal.h"

namespace nnotes {

std::string OneLine(std::string_view text) {
  std::string line;
  line.reserve(text.size());
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte == '\n') {
      line += "\\n";
    } else if (byte < 0x20 || byte == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", byte);
      line += escape;
    } else {
      line += c;
    }
  }
  return line;
}

std::string Formatted(const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  int length = std::vsnprintf(nullptr, 0, format, again);
  va_end(again);
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

void SayOnConsole(const char* format, ...) {
  va_list args;
  va_start(args, format);
  try {
    WriteConsole(stderr, OneLine(Formatted(format, args)) + "\n");
  } catch (const std::bad_alloc&) {
    // A line of the runtime's own is a courtesy; without memory it is left out.
  }
  va_end(args);
}

}  // namespace nnotes
