// The log: message texts formatted by id, written to the console and, in a task, to log.txt.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "platform/os.h"

namespace nnotes {
namespace {

constexpr std::size_t kStampLength = 20;   // "YYYY-MM-DD HH:MM:SS "

std::string MissingText(MessageId id) { return "Message " + std::to_string(id) + " not found"; }

// The local time as it opens each line of a task's entry.
std::string TimeStamp() {
  std::time_t now = std::time(nullptr);
  std::tm local;
  char stamp[kStampLength + 1];
  if (!LocalTime(now, &local) ||
      std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &local) != kStampLength)
    return std::string(kStampLength - 1, '?') + " ";
  return stamp;
}

// The entry as it is written: prefix before every non-empty line (none outside a task),
// and a closing line feed when the entry lacks one.
std::string Lines(const std::string& entry, const std::string& prefix) {
  std::string lines;
  lines.reserve(entry.size() + prefix.size() + 1);
  std::size_t start = 0;
  while (start < entry.size()) {
    std::size_t end = entry.find('\n', start);
    if (end == std::string::npos) end = entry.size();
    if (end > start) lines += prefix;
    lines.append(entry, start, end - start);
    lines += '\n';
    start = end + 1;
  }
  if (entry.empty()) lines += '\n';
  return lines;
}

// Why the log file could not be opened last time ("" when it could), so that it is said once.
std::string logRefusal;

// Appends lines to <data>/log.txt in one write, so that concurrent writers never interleave
// inside an entry. The console has the entry already; a log file that cannot be written
// (AppendLog) is said so on standard error with the reason, once until it can be written again
// or the reason changes.
void AppendToLogFile(const std::string& lines) {
  std::string path = JoinPath(DataDirectory(), "log.txt");
  std::string reason = AppendLog(path, lines);
  if (!reason.empty() && logRefusal != reason)
    SayOnConsole("%s: %s not opened: %s", ReportName(), path.c_str(), reason.c_str());
  logRefusal = reason;
}

}  // namespace

void SayConsoleGivenUp() {
  int streams = TakeConsoleGivenUp();
  if (streams == 0 || !TaskOpen()) return;
  const char* which = streams == 6   ? "standard output and error"
                      : streams == 2 ? "standard output"
                                     : "standard error";
  try {
    AppendToLogFile(Lines(std::string(ReportName()) + ": the console (" + which +
                              ") took nothing; it is no longer written",
                          TimeStamp()));
  } catch (const std::bad_alloc&) {
  }
}

std::string FormatEntry(const char* text, Status status, va_list args) {
  std::string entry;
  for (const char* c = text; *c != '\0'; ++c) {
    if (c[0] == '%' && c[1] == 's') {
      const char* argument = va_arg(args, const char*);
      entry += argument != nullptr ? argument : "(null)";
      ++c;
    } else if (c[0] == '%' && c[1] == 'd') {
      entry += std::to_string(va_arg(args, int));
      ++c;
    } else {
      entry += *c;
    }
  }
  if (status != 0) {
    char statusText[256];
    LoadErrorText(status, statusText, sizeof statusText);
    entry += ": ";
    entry += statusText;
  }
  return entry;
}

}  // namespace nnotes

using namespace nnotes;

Status LogMessage(MessageId id, Status status, ...) {
  if (Status failure = Failpoint("LogMessage")) return failure;
  if (!RuntimeStarted()) return kNotStarted;
  try {
    std::string entry;
    const char* text = MessageText(id);
    if (text != nullptr) {
      va_list args;
      va_start(args, status);
      entry = FormatEntry(text, status, args);
      va_end(args);
    } else {
      // The arguments belong to a text we do not have; none is read.
      va_list none;
      va_start(none, status);
      entry = FormatEntry(MissingText(id).c_str(), status, none);
      va_end(none);
    }
    std::string lines = Lines(entry, TaskOpen() ? TimeStamp() : std::string());
    WriteConsole(stdout, lines);
    if (TaskOpen()) {
      SayConsoleGivenUp();
      AppendToLogFile(lines);
    }
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  return 0;
}

Status SetTaskStatus(MessageId id) {
  if (Status failure = Failpoint("SetTaskStatus")) return failure;
  if (!RuntimeStarted()) return kNotStarted;
  if (!TaskOpen()) return 0;
  try {
    const char* text = MessageText(id);
    std::string line = "STATUS=";
    line += text != nullptr ? text : MissingText(id);
    // The notify protocol reads one assignment per line: the status line stays one line.
    while (line.back() == '\n') line.pop_back();
    for (char& c : line)
      if (c == '\n') c = ' ';
    NotifyManager(line.c_str());
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  return 0;
}
