// The start-up frame both programs share: runtime start and end, the task bracket, failure texts.
#ifndef MARLOW_STARTUP_STARTUP_H_
#define MARLOW_STARTUP_STARTUP_H_

#include "startup/nnotes.h"

// What a program's routine answers when the configuration could not be read. The loader has
// logged why already, so bit 15 keeps the frame from showing a text of its own; the exit status
// still tells a script or the service manager that the program failed.
constexpr Status kConfigurationUnread = 0x8001;

// What a program's routine answers when memory ran out at its start: its line on standard error
// has said so, so bit 15 keeps the frame from showing a text of its own as well.
constexpr Status kNoMemoryAtStart = 0x8000 | kStatusNoMemory;

// The program's own routine: StartTask in marlowd, ListerMain in marlist.
using ProgramRoutine = Status (*)(int argc, char** argv);

// Starts the runtime, registers entry, runs routine, shows its failure text and ends the runtime.
// Answers 0 when routine ended with 0, else -1 (also when the runtime did not start).
int RunWithRuntime(int argc, char** argv, MainRoutine entry, ProgramRoutine routine);

// Brackets TaskMain with the runtime's task start and end; answers what TermTask answers.
Status StartTask(int argc, char** argv);

// The task's body, defined by the monitor.
Status TaskMain(TaskModule module, int argc, char** argv);

// Writes text to standard output as "\r\n%s\r\n\r\n".
void ShowMessage(const char* text);

#endif  // MARLOW_STARTUP_STARTUP_H_
