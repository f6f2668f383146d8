// The runtime's status texts and their lookups.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/internal.h"

namespace nnotes {
namespace {

// Turns a status code into an English text in a buffer the caller owns. The two exported functions
// at the end take the same path: the code, less its flag bits, is looked up in a constant table,
// and the text found, or one made up from the number, goes out through the bounded copy. The code
// here changes no shared state, so calls need no order.
constexpr Status kStatusCodeMask = 0x3FFF;   // the two high bits are flags, not part of the code

struct StatusEntry {
  // Holds no flag bits: the lookup masks only the status it is given, so an entry with a flag set
  // would never match.
  Status status;
  const char* text;
};

constexpr StatusEntry kStatusTable[] = {
    {kNoDataDirectory, "The data directory does not exist"},
    {kNoDatabaseFile, "The database file does not exist"},
    {kNotADatabase, "The file is not a database, or it is damaged"},
    {kNameHasPath, "A database name may not contain a path"},
    {kNoBuildNumber, "The database holds no build number"},
    {kNoSuchNote, "The document does not exist"},
    {kInvalidHandle, "Invalid handle"},
    {kNoMemory, "Insufficient memory"},
    {kTaskRunning, "The task is already running"},
    {kStoreUnreadable, "The statistics store cannot be read"},
    {kNotStarted, "The runtime is not started"},
    {kBadSetting, "Invalid runtime setting"},
    {kCommandFailed & kStatusCodeMask, "The command failed"},
    {kNotWritten, "The file cannot be written"},
    {kNoSuchFile, "The file does not exist"},
    {kNotRegularFile, "The file is not a regular file"},
    {kFileTooLarge, "The file is too large"},
    {kNotOwnFile, "The file belongs to another user"},
    {kNotReadable, "The file cannot be read"},
    {kNotAsWritten, "The file is not the one this process left"},
    {kAccessDenied, "Permission denied"},
    {kNotPermitted, "Operation not permitted"},
    {kNoSpace, "No space left on device"},
    {kQuotaExceeded, "Disk quota exceeded"},
    {kReadOnlyFileSystem, "Read-only file system"},
    {kIsDirectory, "Is a directory"},
    {kIoError, "Input/output error"},
    {kIsDevice, "Is a device, neither a file nor a pipe"},
    {kAttributesNotSupported,
     "The new file cannot take the old one's access control list or extended attributes: "
     "Operation not supported"},
    {kAttributesNotPermitted,
     "The new file cannot take the old one's access control list or extended attributes: "
     "Operation not permitted"},
    {kTaskNotRunning, "The task is not running"},
    {kTaskEnded, "The task ended before its new run made a pass"},
    {kTaskNotPassed, "The task's new run has made no pass yet"},
    {kDatabasesLocked, "Another process is writing the databases"},
    {kDatabaseInUse,
     "Another process keeps a transaction open on the database, whose write-ahead log it holds"},
    {kNoReloadInPlace,
     "The task runs from a console, not as the service of its own name, and reloads in place only as one: "
     "restart it to read its configuration"},
};

// Copies the text of status into text, at most size - 1 characters, always terminated.
std::uint16_t CopyStatusText(Status status, char* text, std::uint16_t size) {
  // A linear search where the first match wins, so a second entry for the same code would never be
  // reached.
  for (const StatusEntry& entry : kStatusTable)
    if (entry.status == (status & kStatusCodeMask)) return CopyBounded(entry.text, text, size);
  char unknown[32];
  // Prints the status unmasked, so its flags stay visible. Even eight hex digits make 25
  // characters and the terminator, which fit in the 32 bytes.
  std::snprintf(unknown, sizeof unknown, "Unknown status 0x%04X", static_cast<unsigned>(status));
  return CopyBounded(unknown, text, size);
}

}  // namespace

// Answers the characters copied, without the terminator: "Invalid handle" into a size of 8 leaves
// "Invalid" and answers 7. A text cut short is not reported as such.
std::uint16_t CopyBounded(std::string_view text, char* out, std::uint16_t size) {
  // Must come before the subtraction below: with a size of 0, size - 1u would wrap to a huge
  // limit.
  if (out == nullptr || size == 0) return 0;
  std::size_t length = std::min<std::size_t>(text.size(), size - 1u);
  std::memcpy(out, text.data(), length);
  out[length] = '\0';
  // The cast loses nothing, as length is at most 65534.
  return static_cast<std::uint16_t>(length);
}

}  // namespace nnotes

std::uint16_t LoadErrorText(Status status, char* text, std::uint16_t size) {
  return nnotes::CopyStatusText(status, text, size);
}

std::uint16_t LoadStatusText(Status status, char* text, std::uint16_t size) {
  return nnotes::CopyStatusText(status, text, size);
}
