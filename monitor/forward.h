// Forwarding an event to an outside command: placeholder expansion and the command run.
#ifndef MARLOW_MONITOR_FORWARD_H_
#define MARLOW_MONITOR_FORWARD_H_

#include "startup/nnotes.h"

// The placeholder names of a forwarded command line, in the order of its values; closed by nullptr.
extern const char* const TemplateNames[];

// Answers a new[] copy of text with each {name} of names replaced by the value of the same
// position (names compared ignoring the case of a-z, "{{" gives "{"); the caller delete[]s it.
// Answers nullptr, holding nothing, when memory runs out.
char* ExpandTemplate(const char* text, const char* const* names, const char* const* values);

// Runs command + " " + arguments, with {StatName} and {Value} replaced by the filtered event and
// value texts, through the command processor, waiting for its end. environment ("NAME=value"
// entries closed by nullptr, or nullptr) is added to the command's own. Answers RunCommand's
// status (0: the command ran and ended with exit status 0), or kStatusNoMemory when the line
// could not be built; the caller only counts it, the alarm changes all the same.
Status RunForwardCommand(const char* eventText, const char* valueText, const char* command,
                         const char* arguments, const char* const* environment = nullptr);

#endif  // MARLOW_MONITOR_FORWARD_H_
