// Loading the event configuration from the directory database and the event database.
#ifndef MARLOW_CONFIG_LOADER_H_
#define MARLOW_CONFIG_LOADER_H_

#include <cstdint>

#include "startup/nnotes.h"

// Fills the configuration model; 0 when every search completed, -1 after logging why not.
std::int32_t LoadConfiguration();

// Called by the search once per document: opens it and hands its items to the parser.
Status ScanNote(void* parameter, const void* match, const void* summary);

// Names the note's class in nameBuffer (bufferSize bytes, the rest zero-filled).
Status LookupNoteClass(DbHandle database, NoteId note, char* nameBuffer, int bufferSize);

#endif  // MARLOW_CONFIG_LOADER_H_
