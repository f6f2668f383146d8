// The event configuration as a text administrators write and keep: TOML with named fields, and
// its mapping to the configuration documents and back.
#ifndef MARLOW_CONFIG_TEXT_H_
#define MARLOW_CONFIG_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/parser.h"
#include "config/tuning.h"
#include "startup/nnotes.h"

// One threshold: a statistic of the catalogue, '<' or '>', a 32-bit whole number.
struct ThresholdText {
  std::string statistic;    // "Disk.C.Free": facility, ".", the name within the facility
  char op;
  std::int32_t value;        // what the threshold document holds: value in the statistic's unit
  std::uint32_t line = 0;   // where its table begins in the text read; 0 when not read
  // Its tuning; the defaults tune nothing. amount is value as written with a unit (not present
  // for a plain number); a share's document holds ShareDocumentThreshold.
  std::int32_t forPasses = 1;
  std::int32_t clearFor = 1;
  Amount amount = {};
  Amount warning = {};
  Amount clear = {};
};

// Whether a threshold has a tuning of its own, which a document of the tuning form keeps.
bool IsTuned(const ThresholdText& threshold);
// Whether two thresholds have the same tuning.
bool SameTuning(const ThresholdText& a, const ThresholdText& b);

// One forwarding rule, as the task runs it: the arguments after the hierarchical-name
// shortening, so that what is written is what runs.
struct RuleText {
  char eventType;           // 'C', 'M', 'R', 'E' or 'S', as ForwardEntry
  char severityClass;       // 'G' normal, 'B' abnormal, 'W' warning (a rule of the tuning)
  std::string command;
  std::string arguments;
  std::uint32_t line = 0;   // where its table begins in the text read; 0 when not read
};

// A whole configuration: what the task reads, in the order it reads it.
struct ConfigurationText {
  std::int32_t version = 4;      // 3: everything in NAMES.NSF; 4: in EVENTS4.NSF
  std::int32_t interval = 900;
  std::vector<ThresholdText> thresholds;
  std::vector<RuleText> rules;
};

// One fault of a text, where it stands (line and column from 1).
struct TextError {
  std::uint32_t line;
  std::uint32_t column;
  std::string what;
};

// Reads a configuration text. Answers true when it holds no fault; otherwise errors lists every
// fault found, in the order of the text, and configuration is not to be used. Each threshold and
// rule read knows the line of its table.
bool ReadConfigurationText(std::string_view text, ConfigurationText* configuration,
                           std::vector<TextError>* errors);

// Remarks that go with a written text: comments above everything, and per rule a comment beside
// its arguments (none when empty), indexed like the rules.
struct TextRemarks {
  std::vector<std::string> header;
  std::vector<std::string> arguments;
  std::vector<std::string> trailer;   // documents the task passes over, with the reason
};

// The text of a configuration, which ReadConfigurationText reads back to the same. What the text
// cannot say (an interval below 1, an operator other than '<' or '>', bytes that are not UTF-8,
// a control character, an empty command) is written as a comment that says why, and listed in
// unwritten when given.
std::string WriteConfigurationText(const ConfigurationText& configuration,
                                   const TextRemarks& remarks,
                                   std::vector<std::string>* unwritten = nullptr);

// The configuration that the model holds after a load, with the tuning read after it:
// thresholds in the order of the catalogue (the order of every pass), rules in the order of the
// forward list, then the warning rules.
ConfigurationText ConfigurationFromModel();

// A text item value, and a number item value (type word and an 8-byte little-endian double).
std::string TextValue(std::string_view text);
std::string NumberValue(double number);

// The configuration documents of a configuration in the item layout of its version: its
// Statistic Monitor documents, then its Event documents, in order; then the tuning's documents,
// one per tuned threshold and one per warning rule.
std::vector<DocumentItems> ConfigurationDocuments(const ConfigurationText& configuration);

// The line of the table of the text that each of ConfigurationDocuments' documents comes from.
std::vector<std::uint32_t> DocumentLines(const ConfigurationText& configuration);

// A Server document in the layout both versions read, with its interval at item 25.
DocumentItems ServerDocument(std::int32_t interval);

// Hands one document's items to the configuration's parser, as the task's load does with each
// document of database (its name, for findings): the parser then stores what the document says
// into the model, and tells the sinks that are set.
void ReadDocument(const char* database, NoteId note, const DocumentItems& items,
                  bool configurationOnly);

// One threshold, and one rule, on one line as people read them, whatever bytes they hold:
// "Mail.Dead > 10"; event = "Mail", severity = "abnormal", command = "echo", arguments = "x".
std::string DescribeThreshold(const ThresholdText& threshold);
std::string DescribeRule(const RuleText& rule);

// The argument text a document holds so that the hierarchical-name shortening gives arguments
// back unchanged: a "=" after every "/", and a "CN=" before a text that begins with one.
std::string DocumentArguments(const std::string& arguments);

#endif  // MARLOW_CONFIG_TEXT_H_
