// Forwarding an event: expands the command line's placeholders and runs it through the command processor.
#include "monitor/forward.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "startup/nnotes.h"

const char* const TemplateNames[] = {"StatName", "Value", nullptr};

namespace {

// A growing output text on the heap; data is nullptr until the first allocation.
struct OutputText {
  char* data;
  std::size_t length;
  std::size_t capacity;   // bytes of data, the terminator's included
};

// Makes room for extra more characters and the terminator; false when memory ran out.
bool Reserve(OutputText* out, std::size_t extra) {
  std::size_t needed = out->length + extra + 1;
  if (needed <= out->capacity) return true;
  std::size_t capacity = out->capacity == 0 ? 64 : out->capacity;
  while (capacity < needed) capacity *= 2;
  char* data = new (std::nothrow) char[capacity];
  if (data == nullptr) return false;
  if (out->length > 0) std::memcpy(data, out->data, out->length);
  delete[] out->data;
  out->data = data;
  out->capacity = capacity;
  return true;
}

bool Append(OutputText* out, const char* text, std::size_t count) {
  if (!Reserve(out, count)) return false;
  std::memcpy(out->data + out->length, text, count);
  out->length += count;
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsNameCharacter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsDigit(c); }

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The position of the name of count characters at name among names, or -1; an empty name is never known.
int FindName(const char* const* names, const char* name, std::size_t count) {
  if (count == 0) return -1;
  for (int i = 0; names[i] != nullptr; ++i) {
    const char* candidate = names[i];
    if (std::strlen(candidate) != count) continue;
    std::size_t k = 0;
    while (k < count && UpperAscii(candidate[k]) == UpperAscii(name[k])) ++k;
    if (k == count) return i;
  }
  return -1;
}

// Keeps the characters of a value that cannot change what a command processor does with the line.
bool IsSafeValueCharacter(char c) {
  if (static_cast<unsigned char>(c) >= 0x80 || IsNameCharacter(c)) return true;
  return std::strchr(" .,:/_+-=@", c) != nullptr;
}

// A new[] copy of value holding only its safe characters, or nullptr when memory ran out; room
// for two characters at least, so that an empty result can still be made a word.
char* FilterValue(const char* value) {
  char* filtered = new (std::nothrow) char[std::strlen(value) + 2];
  if (filtered == nullptr) return nullptr;
  std::size_t length = 0;
  for (const char* p = value; *p != '\0'; ++p)
    if (IsSafeValueCharacter(*p)) filtered[length++] = *p;
  filtered[length] = '\0';
  return filtered;
}

// Whether text is a number in plain decimal: digits with at most one "." among or beside them.
bool IsPlainNumber(const char* text) {
  bool digits = false, point = false;
  for (const char* p = text; *p != '\0'; ++p) {
    if (IsDigit(*p)) {
      digits = true;
    } else if (*p == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  return digits;
}

// Makes a filtered value one non-empty word that no command can take for an option: every
// blank becomes "_", and leading "-" go, but for one "-" before a number ("-5", "-.5"); what
// is left empty becomes "_", so that the words after it keep their places. value has room for
// its own length and at least one character.
void MakeOneWord(char* value) {
  for (char* p = value; *p != '\0'; ++p)
    if (*p == ' ') *p = '_';
  char* start = value;
  while (*start == '-') ++start;
  if (start != value && IsPlainNumber(start)) --start;
  if (start != value) std::memmove(value, start, std::strlen(start) + 1);
  if (value[0] == '\0') std::strcpy(value, "_");
}

// A new[] copy of word made one word of the command line that the system's command processor
// reads as data (QuoteCommandWord), or nullptr with *status set when it cannot be made so or
// memory ran out. Quoting takes at most eight characters for one and three more in all.
char* QuoteWord(const char* word, Status* status) {
  std::size_t size = std::strlen(word) * 8 + 4;
  char* quoted = new (std::nothrow) char[size];
  if (quoted == nullptr) {
    *status = kStatusNoMemory;
    return nullptr;
  }
  *status = QuoteCommandWord(word, quoted, static_cast<std::uint32_t>(size));
  if (*status == 0) return quoted;
  delete[] quoted;
  return nullptr;
}

}  // namespace

char* ExpandTemplate(const char* text, const char* const* names, const char* const* values) {
  OutputText out{nullptr, 0, 0};
  // Room for the text as it stands; values may grow it later.
  if (!Reserve(&out, std::strlen(text))) return nullptr;

  const char* p = text;
  while (*p != '\0') {
    if (*p != '{') {
      if (!Append(&out, p, 1)) goto failed;
      ++p;
      continue;
    }
    const char* start = p;
    if (p[1] == '{') {
      if (!Append(&out, "{", 1)) goto failed;
      p += 2;
      continue;
    }
    const char* name = p + 1;
    const char* end = name;
    while (IsNameCharacter(*end)) ++end;
    if (*end == '\0') {
      // An unclosed placeholder at the end of the text stands as written.
      if (!Append(&out, start, static_cast<std::size_t>(end - start))) goto failed;
      break;
    }
    int position = *end == '}' ? FindName(names, name, static_cast<std::size_t>(end - name)) : -1;
    if (position >= 0) {
      if (!Append(&out, values[position], std::strlen(values[position]))) goto failed;
      p = end + 1;
    } else {
      // Not a known placeholder: copy it and scan on at the character that ended the name,
      // so that a "{" there may open a placeholder of its own.
      if (!Append(&out, start, static_cast<std::size_t>(end - start))) goto failed;
      p = end;
    }
  }
  out.data[out.length] = '\0';
  return out.data;

failed:
  delete[] out.data;
  return nullptr;
}

Status RunForwardCommand(const char* eventText, const char* valueText, const char* command,
                         const char* arguments, const char* const* environment) {
  // The statistic's name and value come from outside the task and must not be able to change
  // what the administrator's command does: they are inserted only after every character that
  // a command processor could read as syntax (quotes, "$", "`", ";", "|", "&", redirections,
  // brackets, ...) has been removed. The value, which any writer of the statistics store
  // chooses, is also made one non-empty word that cannot read as an option, so that it can
  // neither add arguments nor take one away. Numbers, names and dates pass unchanged. The
  // command line itself is the administrator's and runs as written.
  // Last, the system's command processor has its own reading of what is left (on Windows a
  // batch file splits "1,5" in two): the runtime makes each value one word of data for it.
  Status status = kStatusNoMemory;
  char* line = nullptr;
  char* expanded = nullptr;
  char* quotedEvent = nullptr;
  char* quotedValue = nullptr;
  char* safeEvent = FilterValue(eventText);
  char* safeValue = FilterValue(valueText);
  if (safeEvent != nullptr && safeValue != nullptr) {
    MakeOneWord(safeValue);
    quotedEvent = QuoteWord(safeEvent, &status);
    if (quotedEvent != nullptr) quotedValue = QuoteWord(safeValue, &status);
  }
  if (quotedValue != nullptr) {
    status = kStatusNoMemory;
    std::size_t commandLength = std::strlen(command);
    std::size_t argumentsLength = std::strlen(arguments);
    line = new (std::nothrow) char[commandLength + 1 + argumentsLength + 1];
    if (line != nullptr) {
      std::memcpy(line, command, commandLength);
      line[commandLength] = ' ';
      std::memcpy(line + commandLength + 1, arguments, argumentsLength + 1);
      const char* const values[] = {quotedEvent, quotedValue};
      expanded = ExpandTemplate(line, TemplateNames, values);
      if (expanded != nullptr) status = RunCommand(expanded, environment);
    }
  }
  delete[] expanded;
  delete[] line;
  delete[] quotedValue;
  delete[] quotedEvent;
  delete[] safeValue;
  delete[] safeEvent;
  return status;
}
