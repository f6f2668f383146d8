// Failpoints: the NNOTES_FAIL list that makes chosen operations answer a chosen status.
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/internal.h"

namespace nnotes {
namespace {

// Every operation that answers a status, so every one that a failpoint may name.
constexpr const char* kOperations[] = {
    "InitRuntime",       "RegisterMainRoutine", "InitTask",         "GetTaskModule",
    "TermTask",          "LogMessage",          "SetTaskStatus",    "PublishStatistic",
    "TraverseStatistics", "FormatStatistic",    "OpenDatabase",     "CloseDatabase",
    "GetDatabaseBuild",  "SearchDatabase",      "GetNoteInfo",      "OpenNote",
    "ScanNoteItems",     "CloseNote",           "RunCommand",       "GetServerName",
    "TouchFile",         "ReadWholeFile",       "FindCommand",
    "WriteDatabase",     "CheckDatabaseFile",
    "GetIntervalUnit",   "ReplaceFile",         "SetTaskDownFile",  "ReadInputFile",
    "LockDatabases",     "ReloadTask",          "QuoteCommandWord", "CheckCommandLine",
};
constexpr int kOperationCount = sizeof(kOperations) / sizeof(kOperations[0]);

constexpr std::uint64_t kMaxStatus = 0xFFFF;
constexpr std::uint64_t kMaxCall = 0x7FFFFFFF;

struct FailpointEntry {
  int operation;        // index into kOperations
  std::uint64_t call;   // the failing call, counted from 1; 0: every call
  Status status;
};

// Written by LoadFailpoints and ClearFailpoints (InitRuntime, TermRuntime); read by Failpoint.
std::vector<FailpointEntry> armed;
// Calls of each operation since the failpoints were armed; written by Failpoint.
std::uint64_t callCounts[kOperationCount];

int FindOperation(const char* name, std::size_t length) {
  for (int i = 0; i < kOperationCount; ++i)
    if (std::strlen(kOperations[i]) == length && std::memcmp(kOperations[i], name, length) == 0)
      return i;
  return -1;
}

// Reads a whole number in [1, limit] from [text, end): decimal, or hexadecimal after "0x"
// when hex is allowed. Anything else, an empty number included, is refused.
bool ParseNumber(const char* text, const char* end, bool hex, std::uint64_t limit,
                 std::uint64_t* number) {
  int base = 10;
  if (hex && end - text > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text += 2;
  }
  if (text == end) return false;
  std::uint64_t value = 0;
  for (; text < end; ++text) {
    int digit;
    char c = *text;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return false;
    value = value * base + digit;
    // Stop before the value can wrap: any overlong number is out of range anyway.
    if (value > limit) return false;
  }
  if (value == 0) return false;
  *number = value;
  return true;
}

// Parses one "Operation=status" or "Operation#N=status" item of [text, end).
bool ParseEntry(const char* text, const char* end, FailpointEntry* entry) {
  const char* equals = static_cast<const char*>(std::memchr(text, '=', end - text));
  if (equals == nullptr) return false;
  const char* hash = static_cast<const char*>(std::memchr(text, '#', equals - text));
  const char* nameEnd = hash != nullptr ? hash : equals;
  entry->operation = FindOperation(text, nameEnd - text);
  if (entry->operation < 0) return false;
  entry->call = 0;
  if (hash != nullptr && !ParseNumber(hash + 1, equals, false, kMaxCall, &entry->call))
    return false;
  std::uint64_t status;
  if (!ParseNumber(equals + 1, end, true, kMaxStatus, &status)) return false;
  entry->status = static_cast<Status>(status);
  return true;
}

}  // namespace

Status LoadFailpoints(const char* list) {
  ClearFailpoints();
  if (list == nullptr || *list == '\0') return 0;
  std::vector<FailpointEntry> entries;
  const char* text = list;
  for (;;) {
    const char* comma = std::strchr(text, ',');
    const char* end = comma != nullptr ? comma : text + std::strlen(text);
    FailpointEntry entry;
    if (!ParseEntry(text, end, &entry)) return kBadSetting;
    entries.push_back(entry);
    if (comma == nullptr) break;
    text = comma + 1;
  }
  armed.swap(entries);
  return 0;
}

void ClearFailpoints() {
  armed.clear();
  armed.shrink_to_fit();
  for (std::uint64_t& count : callCounts) count = 0;
}

Status Failpoint(const char* operation) {
  int index = FindOperation(operation, std::strlen(operation));
  if (index < 0) return 0;
  std::uint64_t call = ++callCounts[index];
  // The first entry in list order that matches this call decides.
  for (const FailpointEntry& entry : armed)
    if (entry.operation == index && (entry.call == 0 || entry.call == call)) return entry.status;
  return 0;
}

}  // namespace nnotes
