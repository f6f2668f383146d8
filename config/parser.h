// The configuration document parser: reads Statistic Monitor, Event and Server documents by item position.
#ifndef MARLOW_CONFIG_PARSER_H_
#define MARLOW_CONFIG_PARSER_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "startup/nnotes.h"

struct ThresholdEntry;

// What the first item of a document said it is.
enum class DocumentKind : std::uint8_t {
  kNone = 0,
  kStatisticMonitor = 1,
  kEvent = 2,
  kServer = 3,
};

constexpr int kTextSize = 256;      // a text item's data, read into this many bytes with its terminator
constexpr int kNameSize = 80;       // the first item's name, compared in this many bytes
constexpr int kCommandSize = 80;    // ForwardEntry.command
constexpr int kArgumentsSize = 200; // ForwardEntry.arguments

// The parser's state across the items of one document. The pending fields carry the values
// of a document until its last item stores them.
struct ParserState {
  std::uint32_t itemCount;             // position of the current item, from 1
  std::int32_t keepGoing;              // 0 once the document is passed over
  DocumentKind documentKind;
  char pendingFacility[kTextSize];     // as long as the text they come from: never cut
  char pendingStatName[kTextSize];
  char pendingOperator;
  char pendingEventType;
  char pendingSeverity;                // 'G', 'B', or 0 before a document set it
  char pendingCommand[kCommandSize];
  // Which document this is, for the diagnostics on standard error.
  const char* databaseName;
  NoteId noteId;
  std::int32_t configurationOnly;      // 1: its database holds configuration documents only
  std::int32_t stored;                 // 1 once the document stored a threshold, rule or interval
};

// Hears why the configuration passes a document over or reads it otherwise than written: the
// document's database, note id (0 when the finding concerns the configuration as a whole),
// Form, and the reason in a few words.
using ReasonSink = void (*)(const char* database, NoteId note, const char* form,
                            const char* reason);

// Null unless a tool asks why (marlowctl check). While it is set, it hears the reasons instead of
// the lines the programs write about single documents; the load's own log stays as it is.
extern ReasonSink ConfigurationReasons;

// Null unless a tool shows what a rule's document says (marlowctl export): hears the argument
// text of each rule as its document holds it, before the shortening, as the rule is stored.
using ArgumentsSink = void (*)(const char* text);
extern ArgumentsSink RuleArgumentsRead;

// Null unless a tool asks what became of each document (marlowctl apply, which keeps the
// documents the task passes over): hears, as each document ends, its database, note id, kind,
// and whether it stored anything into the model.
using OutcomeSink = void (*)(const char* database, NoteId note, DocumentKind kind, bool stored);
extern OutcomeSink DocumentsRead;

// The document a threshold or a forwarding rule was stored from, so that a finding about it can
// name that document; known only for what a load stored while a reason sink was set.
struct DocumentOrigin {
  const char* database;   // kept, not copied: the loader's name of the database
  NoteId note;
};

// Where entry, or ForwardList row, was stored from in this load; false when that is not known.
bool ThresholdOrigin(const ThresholdEntry* entry, DocumentOrigin* origin);
bool RuleOrigin(int row, DocumentOrigin* origin);

// Forgets every origin: a load starts with none.
void ForgetOrigins();

// Written by BeginDocument and ScanItem; one load at a time.
extern ParserState Parser;

// Readies the parser for the next document: itemCount 0, keepGoing 1, documentKind none;
// databaseName (kept, not copied) and note name the document in diagnostics. In a database that
// holds configuration documents only, a document of another form is a finding of its own; the
// directory holds people, connections and more, which are passed over without a word.
void BeginDocument(const char* databaseName, NoteId note, bool configurationOnly = false);

// Closes the document that ScanItem has read: a Statistic Monitor or Event document that ended
// before the item that stores it is a finding. DocumentsRead hears what became of it.
void EndDocument();

// Called by ScanNoteItems once per item, in stored order; always answers 0.
Status ScanItem(std::uint16_t spare, std::uint16_t itemFlags, const char* name,
                std::uint16_t nameLength, const void* value, std::uint32_t valueLength,
                void* parameter);

// Activates statName of facility with op and threshold and marks the facility monitored;
// does nothing when the model does not list the facility or the statistic.
void StoreThreshold(const char* facility, const char* statName, char op, std::int32_t threshold);

// The first 8 bytes at data as a little-endian IEEE 754 double.
double ReadNumber(const void* data);

// A text of a document as diagnostics quote it: in quotes, one line of plain characters
// (control characters shown as "?"), shortened past 40 of them.
std::string Quoted(std::string_view text);

// The whole number of an item value (type word and data), truncated toward zero and held to the
// 32-bit range; false when the data hold fewer than 8 bytes or are not a number.
bool ReadWholeNumber(const void* value, std::uint32_t valueLength, std::int32_t* number);

// The short form of a hierarchical name: a leading "CN=" dropped, and behind each "/" the text
// up to and including the next "=" dropped. Never longer than text.
std::string ConvertArguments(const char* text);

#endif  // MARLOW_CONFIG_PARSER_H_
