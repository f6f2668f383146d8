// Loading the event configuration from the directory database and the event database.
#ifndef MARLOW_CONFIG_LOADER_H_
#define MARLOW_CONFIG_LOADER_H_

#include <cstdint>

#include "startup/nnotes.h"

// 0 while a tool prints something else on standard output (marlowctl export): the load then logs
// nothing, and the tool tells why it could not read the configuration. 1 in the programs.
extern std::int32_t LoadLogging;

// The interval that the directory's Server documents set (0 when none did), which a version 4
// load replaces by 900; kept so that a tool can say so.
extern std::int32_t DirectoryInterval;

// Fills the configuration model; 0 when every search completed, -1 after logging why not.
std::int32_t LoadConfiguration();

// Called by the search once per document: opens it and hands its items to the parser.
Status ScanNote(void* parameter, const void* match, const void* summary);

// Names the note's class in nameBuffer (bufferSize bytes, the rest zero-filled).
Status LookupNoteClass(DbHandle database, NoteId note, char* nameBuffer, int bufferSize);

#endif  // MARLOW_CONFIG_LOADER_H_
