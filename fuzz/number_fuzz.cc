// Fuzz target of the runtime's number formatting: a double, or an INTEGER of the statistics
// store, is formatted as a statistic's value and read back. A formatted number reads back to
// the same number, is plain decimal and fits the value text with its terminator; otherwise it
// is refused, and then it truly does not fit (or is not finite) and the outputs are untouched.
//
// Input: a mode byte (bit 0: 0 a double handed to FormatStatistic, 1 an INTEGER stored and
// traversed), the value text's size, the name text's size, then 8 bytes little-endian: the
// double's bits or the integer. Missing bytes are 0.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/property.h"
#include "startup/nnotes.h"
#include "tests/testdata.h"

namespace {

constexpr const char* kFacility = "Fuzz";
constexpr const char* kDoubleName = "Value";
constexpr const char* kIntegerName = "Integer";
constexpr std::uint16_t kRoomyValueSize = 1000;   // more than any plain decimal of a double
constexpr unsigned char kUntouched = 0xA5;

// The data directory with its store and the statement that writes the integer; made by Start.
testdata::TempDir* dataDirectory = nullptr;
sqlite3* store = nullptr;
sqlite3_stmt* setInteger = nullptr;

void Stop() {
  sqlite3_finalize(setInteger);
  sqlite3_close_v2(store);
  setInteger = nullptr;
  store = nullptr;
  TermRuntime();
  delete dataDirectory;
  dataDirectory = nullptr;
}

void Start() {
  dataDirectory = new testdata::TempDir();
  SetCleanup(Stop);
  std::string path = dataDirectory->File("stats.db");
  testdata::CreateStatisticsStore(path);
  setenv("NNOTES_DATA", dataDirectory->path().c_str(), 1);
  setenv("NNOTES_HOST_STATS", "0", 1);
  unsetenv("NNOTES_FAIL");
  REQUIRE(InitRuntime(0, nullptr) == 0, "the runtime does not start");
  // Nothing of the store needs to outlive the run: no syncing, the journal in memory.
  REQUIRE(sqlite3_open_v2(path.c_str(), &store, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
              sqlite3_exec(store, "PRAGMA synchronous=OFF; PRAGMA journal_mode=MEMORY", nullptr,
                           nullptr, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(store,
                                 "INSERT OR REPLACE INTO statistic (facility, name, value) "
                                 "VALUES ('Fuzz', 'Integer', ?1)",
                                 -1, &setInteger, nullptr) == SQLITE_OK,
          sqlite3_errmsg(store));
}

// One formatting: the outputs lie in buffers exactly as large as their sizes, filled with
// kUntouched first, so that a write past either is a write past its allocation.
struct Formatted {
  Status status = 0;
  std::uint16_t valueSize = 0;
  std::uint16_t nameSize = 0;
  std::unique_ptr<char[]> valueText;
  std::unique_ptr<char[]> nameText;
};

Formatted Format(const char* name, std::uint16_t valueType, const void* value,
                 std::uint16_t valueSize, std::uint16_t nameSize) {
  Formatted out;
  out.valueSize = valueSize;
  out.nameSize = nameSize;
  out.valueText.reset(new char[valueSize]);
  out.nameText.reset(new char[nameSize]);
  std::memset(out.valueText.get(), kUntouched, valueSize);
  std::memset(out.nameText.get(), kUntouched, nameSize);
  out.status = FormatStatistic(kFacility, name, valueType, value, out.nameText.get(), nameSize,
                               out.valueText.get(), valueSize);
  return out;
}

bool IsUntouched(const char* text, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i)
    if (static_cast<unsigned char>(text[i]) != kUntouched) return false;
  return true;
}

// "-"? digits, then "." and digits or nothing.
bool IsPlainDecimal(std::string_view text) {
  std::size_t at = text.starts_with('-') ? 1 : 0;
  std::size_t digits = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at, ++digits;
  if (digits == 0) return false;
  if (at == text.size()) return true;
  if (text[at] != '.' || ++at == text.size()) return false;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  return at == text.size();
}

// The value text of a formatting that succeeded; fails unless terminated within its size, in
// plain decimal. The name text must be the statistic's full name, cut to its size.
std::string_view FormattedText(const Formatted& out, const char* name, const std::string& shown) {
  REQUIRE(out.valueSize > 0 && std::memchr(out.valueText.get(), 0, out.valueSize) != nullptr,
          shown + ": value text not terminated within " + std::to_string(out.valueSize));
  std::string_view text(out.valueText.get());
  REQUIRE(IsPlainDecimal(text), shown + " gave \"" + Shown(text) + "\"");
  if (out.nameSize > 0) {
    std::string full = std::string(kFacility) + "." + name;
    REQUIRE(std::memchr(out.nameText.get(), 0, out.nameSize) != nullptr &&
                full.starts_with(std::string_view(out.nameText.get())) &&
                std::strlen(out.nameText.get()) == std::min<std::size_t>(full.size(), out.nameSize - 1u),
            shown + ": name text \"" + Shown(std::string_view(out.nameText.get(), out.nameSize)) + "\"");
  }
  return text;
}

// A refusal leaves both outputs as they were.
void CheckRefusal(const Formatted& out, const std::string& shown) {
  REQUIRE(IsUntouched(out.valueText.get(), out.valueSize) &&
              IsUntouched(out.nameText.get(), out.nameSize),
          shown + ": refused, yet an output was written");
}

void CheckDouble(double number, std::uint16_t valueSize, std::uint16_t nameSize) {
  char shownNumber[64];
  std::to_chars_result r = std::to_chars(shownNumber, shownNumber + sizeof shownNumber, number);
  std::string shown = std::string(shownNumber, r.ptr) + " in " + std::to_string(valueSize);
  Formatted out = Format(kDoubleName, kValueNumber, &number, valueSize, nameSize);
  if (out.status != 0) {
    CheckRefusal(out, shown);
    if (!std::isfinite(number)) return;
    Formatted roomy = Format(kDoubleName, kValueNumber, &number, kRoomyValueSize, nameSize);
    REQUIRE(roomy.status == 0, shown + ": refused even in " + std::to_string(kRoomyValueSize));
    std::string_view text = FormattedText(roomy, kDoubleName, shown);
    REQUIRE(text.size() >= valueSize, shown + ": refused, yet \"" + std::string(text) + "\" fits");
    return;
  }
  REQUIRE(std::isfinite(number), shown + ": formatted");
  std::string_view text = FormattedText(out, kDoubleName, shown);
  double read = 0;
  std::from_chars_result back = std::from_chars(text.data(), text.data() + text.size(), read);
  REQUIRE(back.ec == std::errc() && back.ptr == text.data() + text.size() && read == number,
          shown + " gave \"" + std::string(text) + "\"");
}

// What the traversal hands the routine, formatted there as the task formats it.
struct Traversed {
  int calls = 0;
  std::uint16_t valueSize = 0;
  std::uint16_t nameSize = 0;
  Formatted out;
};

Status FormatTraversed(void* context, const char*, const char* name, std::uint16_t valueType,
                       const void* value) {
  Traversed* traversed = static_cast<Traversed*>(context);
  ++traversed->calls;
  traversed->out = Format(name, valueType, value, traversed->valueSize, traversed->nameSize);
  return 0;
}

void CheckInteger(std::int64_t number, std::uint16_t valueSize, std::uint16_t nameSize) {
  std::string digits = std::to_string(number);
  std::string shown = "stored " + digits + " in " + std::to_string(valueSize);
  sqlite3_reset(setInteger);
  sqlite3_bind_int64(setInteger, 1, number);
  REQUIRE(sqlite3_step(setInteger) == SQLITE_DONE, sqlite3_errmsg(store));

  Traversed traversed;
  traversed.valueSize = valueSize;
  traversed.nameSize = nameSize;
  REQUIRE(TraverseStatistics(kFacility, kIntegerName, FormatTraversed, &traversed) == 0 &&
              traversed.calls == 1,
          shown + ": not traversed once");
  const Formatted& out = traversed.out;
  if (out.status != 0) {
    CheckRefusal(out, shown);
    REQUIRE(digits.size() >= valueSize, shown + ": refused, yet it fits");
    return;
  }
  std::string_view text = FormattedText(out, kIntegerName, shown);
  // Every digit: the whole part reads back to the integer, and a fraction holds only zeros.
  std::string_view whole = text.substr(0, text.find('.'));
  std::int64_t read = 0;
  std::from_chars_result back = std::from_chars(whole.data(), whole.data() + whole.size(), read);
  REQUIRE(back.ec == std::errc() && back.ptr == whole.data() + whole.size() && read == number &&
              text.find_first_not_of('0', whole.size() + 1) == std::string_view::npos,
          shown + " gave \"" + std::string(text) + "\"");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (dataDirectory == nullptr) Start();
  std::uint8_t bytes[11] = {};
  std::memcpy(bytes, data, std::min(size, sizeof bytes));
  std::uint64_t bits = 0;
  for (int i = 10; i >= 3; --i) bits = bits << 8 | bytes[i];
  if ((bytes[0] & 1) == 0) {
    CheckDouble(std::bit_cast<double>(bits), bytes[1], bytes[2]);
  } else {
    CheckInteger(std::bit_cast<std::int64_t>(bits), bytes[1], bytes[2]);
  }
  return 0;
}
