// Loads the event configuration: the directory database, then on version 4 the event database.
#include "config/loader.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/model.h"
#include "config/parser.h"
#include "startup/messages.h"

// Set by the tool that prints what it loaded; read by LoadConfiguration.
std::int32_t LoadLogging = 1;
// Written by LoadConfiguration after the directory's search.
std::int32_t DirectoryInterval = 0;

namespace {

// Written by LoadConfiguration; read by ScanNote while a search runs.
DbHandle OpenDb = 0;               // the one database open at a time
const char* OpenDbName = "";       // its file name, for the parser's diagnostics
bool OpenDbConfigurationOnly = false;   // it holds configuration documents only
std::uint16_t BuildNumber = 0;     // the directory database's, as the runtime gave it

constexpr const char* kDirectoryDatabase = "NAMES.NSF";
constexpr const char* kEventDatabase = "EVENTS4.NSF";
constexpr const char* kDirectoryView = "Servers";
constexpr std::uint16_t kLastVersion3Build = 118;
constexpr std::int32_t kVersion4Interval = 900;
constexpr int kClassNameSize = 68;
constexpr std::size_t kMatchCopySize = 54;   // the part of the match record we keep

// Names of the note classes, tried in this order; the first that shares a bit names the note.
struct NoteClassRow {
  std::uint16_t mask;
  const char* name;
};

constexpr NoteClassRow NoteClassTable[] = {
    {0x0001, "Document"},
    {0x0002, "Help-About"},
    {0x0004, "Form"},
    {0x0008, "View"},
    {0x0010, "Icon"},
    {0x0020, "Design Collection"},
    {0x0040, "ACL"},
    {0x0080, "Help index"},
    {0x0100, "Help-Using"},
    {0x0200, "Macro"},
    {0x0400, "Shared Field"},
    {0x0800, "Replication Formula"},
};

// Logs as LogMessage does, unless a tool has turned the load's log off.
template <typename... Arguments>
void Say(MessageId id, Status status, Arguments... arguments) {
  if (LoadLogging != 0) LogMessage(id, status, arguments...);
}

Status SearchOpenDatabase(const char* viewTitle) {
  return SearchDatabase(OpenDb, nullptr, viewTitle, 0, kNoteClassDocument, nullptr, ScanNote,
                        nullptr, nullptr);
}

}  // namespace

std::int32_t LoadConfiguration() {
  ForgetOrigins();
  if (OpenDatabase(kDirectoryDatabase, &OpenDb) != 0) {
    Say(kMsgNoNames, 0);
    return -1;
  }
  OpenDbName = kDirectoryDatabase;
  OpenDbConfigurationOnly = false;

  // The version is settled before any document is read, so that both databases are read
  // with the item positions of one version.
  Status status = GetDatabaseBuild(OpenDb, &BuildNumber);
  if (status != 0) {
    // The status goes out as the number it is, never as a negative one.
    Say(kMsgBuildError, 0, static_cast<std::int32_t>(static_cast<std::uint32_t>(status)));
  } else if (BuildNumber > kLastVersion3Build) {
    PlatformVersion = 4;
  }
  Say(kMsgAssumingVersion, 0, PlatformVersion);

  if (SearchOpenDatabase(kDirectoryView) != 0) {
    Say(kMsgNamesSearchError, 0);
    CloseDatabase(OpenDb);
    return -1;
  }

  DirectoryInterval = MonitorInterval;
  if (PlatformVersion == 4) {
    // Version 4 keeps its interval in the event database; the directory's does not count.
    MonitorInterval = kVersion4Interval;
    CloseDatabase(OpenDb);
    if (OpenDatabase(kEventDatabase, &OpenDb) != 0) {
      Say(kMsgNoEvents, 0, kEventDatabase);
      Say(kMsgNoEventsHint, 0);
      return -1;
    }
    OpenDbName = kEventDatabase;
    OpenDbConfigurationOnly = true;
    if (SearchOpenDatabase(nullptr) != 0) {
      Say(kMsgEventsSearchError, 0);
      CloseDatabase(OpenDb);
      return -1;
    }
  }

  CloseDatabase(OpenDb);
  // The task would wait for ever without passing; its Server documents live in this database.
  if (MonitorInterval <= 0 && ConfigurationReasons != nullptr) {
    std::string reason = "the interval is " + std::to_string(MonitorInterval) +
                         ", so the task never passes; item 25 of a Server document sets it";
    ConfigurationReasons(OpenDbName, 0, "Server", reason.c_str());
  }
  return 0;
}

Status ScanNote(void*, const void* match, const void*) {
  unsigned char record[kMatchCopySize];
  std::memcpy(record, match, kMatchCopySize);
  // The note id is stored little-endian at byte 16 of the record.
  const unsigned char* id = record + kMatchNoteIdOffset;
  NoteId note = static_cast<NoteId>(id[0]) | static_cast<NoteId>(id[1]) << 8 |
                static_cast<NoteId>(id[2]) << 16 | static_cast<NoteId>(id[3]) << 24;

  char className[kClassNameSize];
  Status status = LookupNoteClass(OpenDb, note, className, kClassNameSize);
  if (status != 0) return status;

  NoteHandle handle;
  status = OpenNote(OpenDb, note, 0, &handle);
  if (status != 0) {
    std::fprintf(stderr, "Error: unable to open %s note.\n", className);
    std::fflush(stderr);
    return status;
  }

  BeginDocument(OpenDbName, note, OpenDbConfigurationOnly);
  // A failed item scan leaves the model as far as it got; the document is closed all the same.
  ScanNoteItems(handle, ScanItem, nullptr);
  EndDocument();

  status = CloseNote(handle);
  if (status != 0) {
    std::fprintf(stderr, "Error: unable to close note.\n");
    std::fflush(stderr);
    return status;
  }
  return 0;
}

Status LookupNoteClass(DbHandle database, NoteId note, char* nameBuffer, int bufferSize) {
  unsigned char originator[28];
  unsigned char modified[8];
  std::uint16_t noteClass = 0;
  Status status = GetNoteInfo(database, note, originator, modified, &noteClass);
  if (status != 0) {
    std::fprintf(stderr, "Error: unable to get info re: note %#010lx\n",
                 static_cast<unsigned long>(note));
    std::fflush(stderr);
    return status;
  }

  const char* name = "Unrecognized Class";
  for (const NoteClassRow& row : NoteClassTable) {
    if ((row.mask & noteClass) != 0) {
      name = row.name;
      break;
    }
  }

  // Bounded by the buffer and always terminated; the rest of the buffer is zero.
  if (bufferSize > 0) {
    std::size_t size = static_cast<std::size_t>(bufferSize);
    std::size_t length = std::strlen(name);
    if (length > size - 1) length = size - 1;
    std::memcpy(nameBuffer, name, length);
    std::memset(nameBuffer + length, 0, size - length);
  }
  return 0;
}
