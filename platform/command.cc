// Commands of a task: a line run through the system's command processor (command_*.cc) and
// waited for, with its own environment, no stop request lost and its end said.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/os.h"

namespace nnotes {
namespace {

using Clock = std::chrono::steady_clock;

// Whether list, closed by nullptr, holds an entry named like entry.
bool Names(const char* const* list, const char* entry) {
  for (; list != nullptr && *list != nullptr; ++list)
    if (SameEnvironmentName(*list, entry)) return true;
  return false;
}

// The command's environment: the task's own less what extra replaces, then extra, where a later
// entry of extra wins over an earlier one of the same name. Answers kBadSetting for an entry
// of extra that is not NAME=value.
Status CommandEnvironment(const char* const* extra, std::vector<char*>* environment) {
  for (const char* const* entry = extra; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strchr(*entry, '=') == nullptr || **entry == '=') return kBadSetting;
  }
  for (const char* entry : OwnEnvironment())
    if (!Names(extra, entry)) environment->push_back(const_cast<char*>(entry));
  for (const char* const* entry = extra; entry != nullptr && *entry != nullptr; ++entry)
    if (!Names(entry + 1, *entry)) environment->push_back(const_cast<char*>(*entry));
  environment->push_back(nullptr);
  return 0;
}

// Writes one line on standard error: the task's name, what happened and the command line
// (whose line breaks and other control characters are written as escapes).
void SayCommandOutcome(const char* what, const char* line) {
  SayOnConsole("%s: command %s: %s", ReportName(), what, line);
}

std::int64_t SecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
}

}  // namespace
}  // namespace nnotes

using namespace nnotes;

Status RunCommand(const char* commandLine, const char* const* environment) {
  if (Status status = Failpoint("RunCommand")) return status;
  if (!RuntimeStarted()) return kNotStarted;
  if (commandLine == nullptr) return kBadSetting;
  std::vector<char*> childEnvironment;
  Child child;
  SystemError error = 0;
  Status status = Guarded([&] {
    Status s = CommandEnvironment(environment, &childEnvironment);
    return s != 0 ? s : StartCommand(commandLine, childEnvironment.data(), &child, &error);
  });
  if (status != 0) {
    Guarded([&] {
      std::string reason = error != 0             ? ErrorText(error)
                           : status == kNoMemory ? "out of memory"
                                                 : "an environment entry is not NAME=value";
      SayCommandOutcome(("not started: " + reason).c_str(), commandLine);
      return Status{0};
    });
    return status;
  }

  // Nothing below allocates until the command is collected, so nothing can leave it running
  // uncollected.
  Clock::time_point start = Clock::now();
  // A command that hangs holds up all monitoring: say so once, and again when it ends.
  long long ending = 0;
  if (!WaitForCommand(&child, true, start + std::chrono::milliseconds(CommandNoticeMs()),
                      &ending)) {
    SayOnConsole("%s: command still running after %lld s: %s", ReportName(),
                 static_cast<long long>(CommandNoticeMs() / 1000), commandLine);
    WaitForCommand(&child, false, start, &ending);
    SayOnConsole("%s: command ended after %lld s: %s", ReportName(),
                 static_cast<long long>(SecondsSince(start)), commandLine);
  }
  ReleaseCommand(&child);
  char what[64];
  if (!DescribeEnding(ending, what, sizeof what)) return 0;
  SayCommandOutcome(what, commandLine);
  return kCommandFailed;
}

Status FindCommand(const char* name, int* found) {
  if (Status status = Failpoint("FindCommand")) return status;
  if (!RuntimeStarted()) return kNotStarted;
  if (name == nullptr || found == nullptr) return kBadSetting;
  return Guarded([&] {
    *found = CommandExists(name) ? 1 : 0;
    return Status{0};
  });
}

Status QuoteCommandWord(const char* word, char* out, std::uint32_t size) {
  if (Status status = Failpoint("QuoteCommandWord")) return status;
  if (word == nullptr || out == nullptr || size == 0) return kBadSetting;
  return Guarded([&]() -> Status {
    std::string quoted;
    if (Status status = QuoteWord(word, &quoted)) return status;
    // A word cut short would be another word: one that does not fit is refused.
    if (quoted.size() >= size) return kBadSetting;
    std::memcpy(out, quoted.c_str(), quoted.size() + 1);
    return Status{0};
  });
}

Status CheckCommandLine(const char* commandLine, char* why, std::uint32_t size) {
  if (Status status = Failpoint("CheckCommandLine")) return status;
  if (commandLine == nullptr || why == nullptr || size == 0) return kBadSetting;
  return Guarded([&]() -> Status {
    std::string hazard = ExpansionHazard(commandLine);
    std::size_t length = std::min<std::size_t>(hazard.size(), size - 1);
    std::memcpy(why, hazard.data(), length);
    why[length] = '\0';
    return Status{0};
  });
}
