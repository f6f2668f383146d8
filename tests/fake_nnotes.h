// A scripted stand-in for the runtime: linked in place of nnotes, it records every call
// with its arguments and answers what a test scripts.
#ifndef MARLOW_TESTS_FAKE_NNOTES_H_
#define MARLOW_TESTS_FAKE_NNOTES_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "startup/nnotes.h"

namespace fake {

// An item as ScanNoteItems hands it over: its name and its value (type word and data).
struct Item {
  std::string name;
  std::string value;
};

std::string Text(std::string_view text);   // a text value: type word 0x0001 and the bytes
std::string Number(double number);         // a number value: type word 0x0002 and 8 bytes

// A document's items with the item at position (counted from 1) replaced, or only the first
// count of them.
inline std::vector<Item> With(std::vector<Item> items, std::size_t position, const Item& item) {
  items.at(position - 1) = item;
  return items;
}
inline std::vector<Item> Take(std::vector<Item> items, std::size_t count) {
  items.resize(count);
  return items;
}

struct Note {
  NoteId id;
  std::uint16_t noteClass = kNoteClassDocument;
  std::vector<Item> items;
};

struct Database {
  std::string name;            // opened by exactly this name
  std::uint16_t build = 0;
  std::vector<Note> notes;     // visited in this order by SearchDatabase
};

struct Statistic {
  std::string facility;
  std::string name;
  std::uint16_t valueType = kValueNumber;
  std::string text;            // for kValueText
  double number = 0;           // for kValueNumber
};

// What GetServerName answers.
constexpr const char* kServerName = "fakehost";

// A command that RunCommand ran: its line and the extra environment entries it was given.
struct Command {
  std::string line;
  std::vector<std::string> environment;
};

// Forgets every call, script, database, statistic and command.
void Reset();

// Every call so far, one line each: the operation's name and its telling arguments,
// for example "OpenDatabase NAMES.NSF", "LogMessage 13064 Assuming Notes Version 4",
// "SetTaskStatus 13059", "TraverseStatistics Mem", "TermTask 0x0000".
const std::vector<std::string>& Calls();
std::string CallsText();   // the calls joined with line feeds

// Records a call of a test's own stand-in routine among the runtime's calls.
void RecordCall(const std::string& line);

// Makes operation answer status: on every call (nth 0) or only on its nth call, counted from 1.
void Fail(const std::string& operation, Status status, int nth = 0);

void AddDatabase(Database database);
void SetStatistics(std::vector<Statistic> statistics);   // visited in the given order per facility

// Answers of ShouldTaskStop and HasIntervalElapsed, in order; once a list runs out,
// ShouldTaskStop answers 1 and HasIntervalElapsed answers 0.
void ScriptStops(std::vector<int> answers);
void ScriptIntervals(std::vector<int> answers);
// What ShouldTaskRestart answers (0 until set).
void ScriptRestart(int answer);

// What LogMessage logged, each entry formatted, entries as they stand one after another.
const std::string& Log();

// The commands run so far, in order. RunCommand records "RunCommand <line>" among the calls
// and, unless scripted to fail, really runs the line through /bin/sh -c with the entries added
// to the environment, waiting for its end, so that tests can look at what it did.
const std::vector<Command>& Commands();

// QuoteCommandWord leaves the word as it is, as the runtime does on POSIX; it is a rule, not an
// action, so it is not recorded among the calls, but Fail makes it fail.

// The command names that FindCommand does not find; it finds every other. FindCommand records
// "FindCommand <name>" among the calls.
void SetMissingCommands(std::vector<std::string> names);

// What GetIntervalUnit answers, in milliseconds (1000 until set).
void SetIntervalUnit(std::uint32_t milliseconds);

// The content that ReplaceFile last gave path, and how many times it did ("" and 0 for none).
// ReplaceFile records "ReplaceFile <path>" among the calls.
std::string FileContent(const std::string& path);
int FileWrites(const std::string& path);
// How many times TouchFile marked path ("TouchFile <path>" among the calls); it answers
// kStatusNoSuchFile for a path that ReplaceFile never gave. ReadWholeFile answers what
// ReplaceFile last gave a path, else it reads the disk as the runtime does.
int FileTouches(const std::string& path);
// Puts content in path's place as someone else would: no write of the task's is counted, and
// TouchFile answers kStatusNotAsWritten for path until ReplaceFile writes it again.
void SpoilFile(const std::string& path, const std::string& content);
// What SetTaskDownFile last left for path ("SetTaskDownFile <path>" among the calls); "" for none.
std::string DownFile(const std::string& path);

// Databases and documents opened and not yet closed.
int OpenHandles();

}  // namespace fake

#endif  // MARLOW_TESTS_FAKE_NNOTES_H_
