// Commands on Windows: the line run by cmd.exe /c, started with CreateProcessW, NUL as standard
// input and no handle of the task's but the console's; its end waited for on the process; and
// the command processor's search, its built-ins and its quoting of a value.
#include "platform/win32.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os.h"

namespace nnotes {
namespace {

using Clock = std::chrono::steady_clock;

// The status a process gets when a console's Ctrl-C or Ctrl-Break ends it.
constexpr unsigned long kEndedByControl = 0xC000013A;

// The commands that cmd.exe itself runs; FindCommand finds them without a file.
const char* const kBuiltIns[] = {
    "assoc", "break", "call",  "cd",     "chdir", "cls",   "color", "copy",  "date",
    "del",   "dir",   "echo",  "endlocal", "erase", "exit", "for",  "ftype", "goto",
    "if",    "md",    "mkdir", "mklink", "move",  "path",  "pause", "popd",  "prompt",
    "pushd", "rd",    "rem",   "ren",    "rename", "rmdir", "set", "setlocal", "shift",
    "start", "time",  "title", "type",   "ver",   "verify", "vol"};

// The length of the NAME of a "NAME=value" entry; a name may start with "=" (cmd.exe keeps each
// drive's directory as "=C:=C:\dir").
std::size_t NameLength(const char* entry) {
  const char* equals = entry[0] != '\0' ? std::strchr(entry + 1, '=') : nullptr;
  return equals != nullptr ? static_cast<std::size_t>(equals - entry) : std::strlen(entry);
}

// Whether two names are the same to Windows: case does not count.
bool SameName(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The environment as CreateProcessW takes it: UTF-16 entries sorted by name, case ignored,
// each closed by a NUL and the whole by another.
std::wstring EnvironmentBlock(char* const* environment) {
  std::vector<std::wstring> entries;
  for (char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry)
    entries.push_back(Wide(*entry));
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    std::size_t aName = a.find(L'=', 1), bName = b.find(L'=', 1);
    return CompareStringOrdinal(a.data(), static_cast<int>(std::min(aName, a.size())), b.data(),
                                static_cast<int>(std::min(bName, b.size())), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const std::wstring& entry : entries) {
    block += entry;
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// An inheritable copy of handle for the command, or of NUL where the task has none.
HANDLE Inheritable(HANDLE handle, HANDLE nul) {
  HANDLE copy = nullptr;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) handle = nul;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

struct AttributeListDeleter {
  void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const {
    DeleteProcThreadAttributeList(list);
    HeapFree(GetProcessHeap(), 0, list);
  }
};

// Whether path names a file (not a directory).
bool IsFile(const std::string& path) {
  DWORD attributes = GetFileAttributesW(Wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Whether a file named name, or name with one of PATHEXT's endings, is in directory.
bool FoundIn(const std::string& directory, const std::string& name,
             const std::vector<std::string>& endings) {
  std::string path = directory.empty() ? name : JoinPath(directory, name);
  std::size_t slash = name.find_last_of("\\/:");
  bool hasEnding = name.find('.', slash == std::string::npos ? 0 : slash + 1) != std::string::npos;
  if (hasEnding && IsFile(path)) return true;
  for (const std::string& ending : endings)
    if (IsFile(path + ending)) return true;
  return false;
}

std::vector<std::string> Split(const std::string& list) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) parts.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

// Whether cmd.exe would find name: one of its built-ins; a name holding a separator or a drive
// as a path (from the data directory when relative); any other in the data directory, where
// commands run, and then in the directories of PATH, with PATHEXT's endings tried.
bool CommandExists(const char* name) {
  if (name[0] == '\0') return false;
  std::string command = name;
  std::string lower = command;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const char* builtIn : kBuiltIns)
    if (lower == builtIn) return true;
  std::string pathExt = ReadEnvironment("PATHEXT");
  std::vector<std::string> endings = Split(pathExt.empty() ? ".COM;.EXE;.BAT;.CMD" : pathExt);
  if (command.find_first_of("\\/:") != std::string::npos) {
    return FoundIn(IsAbsolutePath(command) ? "" : DataDirectory(), command, endings);
  }
  if (FoundIn(DataDirectory(), command, endings)) return true;
  for (const std::string& directory : Split(ReadEnvironment("PATH")))
    if (FoundIn(directory, command, endings)) return true;
  return false;
}

std::vector<const char*> OwnEnvironment() {
  // Kept for the process's life: the entries point into it until the next call.
  static std::vector<std::string> own;
  own.clear();
  wchar_t* block = GetEnvironmentStringsW();
  if (block != nullptr) {
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1)
      own.push_back(Narrow(entry));
    FreeEnvironmentStringsW(block);
  }
  std::vector<const char*> entries;
  for (const std::string& entry : own) entries.push_back(entry.c_str());
  return entries;
}

bool SameEnvironmentName(const char* a, const char* b) {
  return SameName(Wide(std::string_view(a, NameLength(a))), Wide(std::string_view(b, NameLength(b))));
}

// Starts cmd.exe /d /e:ON /v:OFF /s /c "line": /d runs no AutoRun command, /v:OFF leaves "!"
// as it is, /s takes away exactly the outer quotes. The command inherits NUL as standard input
// and copies of the task's standard output and error, and nothing else: the handle list says
// so, as Windows has no close-on-exec. It stays in the task's console and process group, so
// that a Ctrl-C there reaches it too, as a terminal's reaches the shell's process group.
Status StartCommand(const char* line, char* const* environment, Child* child, SystemError* error) {
  *error = 0;
  wchar_t system[MAX_PATH];
  UINT length = GetSystemDirectoryW(system, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    *error = static_cast<SystemError>(GetLastError());
    return kBadSetting;
  }
  std::wstring program = std::wstring(system, length) + L"\\cmd.exe";
  std::wstring commandLine = L"cmd.exe /d /e:ON /v:OFF /s /c \"" + Wide(line) + L"\"";
  std::wstring block = EnvironmentBlock(environment);

  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE) {
    *error = static_cast<SystemError>(GetLastError());
    return FileStatus(*error, kBadSetting);
  }
  HANDLE output = Inheritable(GetStdHandle(STD_OUTPUT_HANDLE), nul);
  HANDLE errors = Inheritable(GetStdHandle(STD_ERROR_HANDLE), nul);
  HANDLE handles[] = {nul, output, errors};
  Status status = 0;
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, AttributeListDeleter> attributes(
      static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(HeapAlloc(GetProcessHeap(), 0, size)));
  if (output == nullptr || errors == nullptr || !attributes ||
      !InitializeProcThreadAttributeList(attributes.get(), 1, 0, &size)) {
    *error = static_cast<SystemError>(GetLastError());
    status = FileStatus(*error, kBadSetting);
    if (!attributes) status = kNoMemory;
    attributes.release();
  } else if (!UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                        handles, sizeof handles, nullptr, nullptr)) {
    *error = static_cast<SystemError>(GetLastError());
    status = kBadSetting;
  }
  if (status == 0) {
    STARTUPINFOEXW start = {};
    start.StartupInfo.cb = sizeof start;
    start.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    start.StartupInfo.hStdInput = nul;
    start.StartupInfo.hStdOutput = output;
    start.StartupInfo.hStdError = errors;
    start.lpAttributeList = attributes.get();
    PROCESS_INFORMATION process = {};
    if (CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, block.data(),
                       nullptr, &start.StartupInfo, &process)) {
      CloseHandle(process.hThread);
      child->process = reinterpret_cast<std::intptr_t>(process.hProcess);
    } else {
      *error = static_cast<SystemError>(GetLastError());
      status = FileStatus(*error, kBadSetting);
    }
  }
  for (HANDLE handle : handles)
    if (handle != nullptr) CloseHandle(handle);
  return status;
}

// Waits on the process itself; a stop request meanwhile is kept by its flag, not acted on.
bool WaitForCommand(Child* child, bool bounded, Clock::time_point deadline, long long* ending) {
  HANDLE process = reinterpret_cast<HANDLE>(child->process);
  DWORD timeout = INFINITE;
  if (bounded) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - Clock::now() + std::chrono::microseconds(999))
                    .count();
    timeout = static_cast<DWORD>(std::clamp<long long>(left, 0, INFINITE - 1));
  }
  if (WaitForSingleObject(process, timeout) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  *ending = code;
  return true;
}

void ReleaseCommand(Child* child) {
  if (child->process != -1) CloseHandle(reinterpret_cast<HANDLE>(child->process));
  child->process = -1;
}

bool DescribeEnding(long long ending, char* what, std::size_t size) {
  unsigned long code = static_cast<unsigned long>(ending);
  if (code == 0) return false;
  if (code == kEndedByControl) {
    std::snprintf(what, size, "ended by Ctrl-C (0x%08lX)", code);
  } else if (code >= 0xC0000000) {
    std::snprintf(what, size, "ended with exception 0x%08lX", code);
  } else {
    std::snprintf(what, size, "exited with status %lu", code);
  }
  return true;
}

// The value goes to cmd.exe and then often to a batch file, whose parameters split at blanks,
// "," ";" and "=": such a value is quoted, as a careful runtime quotes a batch file's argument.
// A value that starts with "/" would read as an option: the "/"s go, as a leading "-" goes. In
// quotes a '"' is doubled (with the backslashes before it), "%" becomes "%%cd:~,%" (an empty
// piece of %cd%, so that no %NAME% can form), and trailing backslashes are doubled so that the
// closing quote stays one; a line break or NUL cannot be made data and is refused.
// cmd.exe expands %NAME% (names without case) before it reads & | < >, in a command line and in
// a batch file alike; only delayed expansion (!NAME!) comes after.
std::string ExpansionHazard(const char* line) {
  constexpr std::string_view kPrefix = "%MARLOW_";
  std::string_view text = line;
  for (std::size_t at = 0; at + kPrefix.size() <= text.size(); ++at) {
    bool match = true;
    for (std::size_t i = 0; i < kPrefix.size() && match; ++i) {
      char c = text[at + i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      match = c == kPrefix[i];
    }
    if (!match) continue;
    std::size_t end = text.find('%', at + 1);
    if (end == std::string_view::npos) continue;
    std::string name(text.substr(at + 1, end - at - 1));
    return "%" + name + "% is expanded before cmd.exe reads & | < >, so a value could become a "
           "command: read it as !" + name + "! after setlocal EnableDelayedExpansion in a batch file";
  }
  return "";
}

// Whether a letter of text would reach a program that reads its command line in the ANSI code
// page as an ASCII sign: Windows converts what the code page lacks to a "best fit", and fits
// such as U+FF02 (a full-width quotation mark) to '"' or U+FF0D to '-' would undo the quoting or
// make an option. A fit to a plain letter or digit ("\u0101" to 'a') is harmless, and a letter
// the code page lacks altogether becomes its '?' as any program expects.
bool FitsToAscii(const std::string& text) {
  if (GetACP() == CP_UTF8) return false;
  std::wstring wide = Wide(text);
  for (std::size_t i = 0; i < wide.size(); ++i) {
    if (wide[i] < 0x80) continue;
    // A pair is fitted as one letter; a lone surrogate alone, so that the letter after it is
    // still looked at.
    int units = i + 1 < wide.size() && IS_SURROGATE_PAIR(wide[i], wide[i + 1]) ? 2 : 1;
    char fit[8];
    BOOL unmapped = FALSE;
    int length = WideCharToMultiByte(CP_ACP, 0, &wide[i], units, fit, sizeof fit, nullptr,
                                     &unmapped);
    unsigned char byte = static_cast<unsigned char>(fit[0]);
    if (length == 1 && byte < 0x80 && !std::isalnum(byte) && !unmapped) return true;
    i += units - 1;
  }
  return false;
}

Status QuoteWord(const char* word, std::string* quoted) {
  const char* start = word + std::strspn(word, "/");
  std::string value(*start == '\0' && *word != '\0' ? "_" : start);
  bool quote = value.empty() || value.back() == '\\';
  bool wide = false;
  for (char c : value) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte == '\r' || byte == '\n') return kBadSetting;
    if (byte >= 0x80) wide = true;
    if (byte < 0x80 && !(std::isalnum(byte) || std::strchr("#$*+-./:?@\\_", byte) != nullptr))
      quote = true;
  }
  if (wide && FitsToAscii(value)) return kBadSetting;
  quoted->clear();
  if (quote) *quoted += '"';
  std::size_t backslashes = 0;
  for (char c : value) {
    if (c == '\\') {
      ++backslashes;
    } else {
      if (c == '"') {
        quoted->append(backslashes, '\\');
        *quoted += '"';
      }
      if (c == '%') *quoted += "%%cd:~,";
      backslashes = 0;
    }
    *quoted += c;
  }
  if (quote) {
    quoted->append(backslashes, '\\');
    *quoted += '"';
  }
  return 0;
}

}  // namespace nnotes
