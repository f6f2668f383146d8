// The fake runtime's operating-system needs on Windows: file attributes and owners, and cmd.exe.
#include "tests/fake_os.h"

#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <cwctype>
#include <string>
#include <vector>

namespace fake {
namespace {

// UTF-8 as UTF-16 for a Win32 call; empty when the text is not UTF-8.
std::wstring Wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  int count = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                  static_cast<int>(text.size()), nullptr, 0);
  if (count <= 0) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(count), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      wide.data(), count);
  return wide;
}

// Whether owner is the user of this process or the owner it gives new files (for an elevated
// administrator that is the Administrators group, not the user).
bool IsOwnSid(PSID owner) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  bool own = false;
  for (TOKEN_INFORMATION_CLASS kind : {TokenUser, TokenOwner}) {
    DWORD size = 0;
    GetTokenInformation(token, kind, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !GetTokenInformation(token, kind, buffer.data(), size, &size)) continue;
    PSID sid = kind == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid
                                 : reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner;
    if (EqualSid(owner, sid)) own = true;
  }
  CloseHandle(token);
  return own;
}

// The name of an environment entry NAME=value, upper-cased: Windows compares names so.
std::wstring EntryName(const std::wstring& entry) {
  // A name may begin with '=' (the per-drive folders, "=C:=C:\x").
  std::wstring name = entry.substr(0, entry.find(L'=', 1));
  std::transform(name.begin(), name.end(), name.begin(), [](wchar_t c) { return std::towupper(c); });
  return name;
}

}  // namespace

Status CheckDiskFile(const char* path, int ownOnly, double* modified) {
  std::wstring wide = Wide(path);
  // An empty name is no file, as lstat says; a name that is not UTF-8 cannot be asked for.
  if (wide.empty()) return path[0] == '\0' ? kStatusNoSuchFile : kStatusNotReadable;
  WIN32_FILE_ATTRIBUTE_DATA info;
  if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &info)) {
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? kStatusNoSuchFile
                                                                            : kStatusNotReadable;
  }
  // A reparse point (a symbolic link or junction) is refused as Linux refuses a link.
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                                FILE_ATTRIBUTE_DEVICE)) != 0) {
    return kStatusNotRegularFile;
  }
  if (ownOnly != 0) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                              nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
      return kStatusNotReadable;
    }
    bool own = owner != nullptr && IsOwnSid(owner);
    LocalFree(descriptor);
    if (!own) return kStatusNotOwnFile;
  }
  // FILETIME counts 100-ns steps from 1601; the epoch is 11644473600 s later.
  ULARGE_INTEGER time;
  time.LowPart = info.ftLastWriteTime.dwLowDateTime;
  time.HighPart = info.ftLastWriteTime.dwHighDateTime;
  *modified = static_cast<double>(time.QuadPart) / 1e7 - 11644473600.0;
  return 0;
}

bool RunShell(const char* commandLine, const std::vector<std::string>& environment) {
  // The process's environment with the given entries in place of any of the same name, sorted
  // by name without regard to case, as CreateProcessW asks of a block.
  std::vector<std::wstring> entries;
  for (const std::string& entry : environment) entries.push_back(Wide(entry));
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
      std::wstring inherited = entry;
      bool replaced = std::any_of(entries.begin(), entries.begin() + environment.size(),
                                  [&](const std::wstring& given) {
                                    return EntryName(given) == EntryName(inherited);
                                  });
      if (!replaced) entries.push_back(inherited);
    }
    FreeEnvironmentStringsW(block);
  }
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return EntryName(a) < EntryName(b);
  });
  std::wstring block;
  for (const std::wstring& entry : entries) block += entry + L'\0';
  block += L'\0';

  // cmd.exe from the system folder, never one found on the path; /s takes the quotes around the
  // line away and nothing else, so the line reaches it as written.
  wchar_t system[MAX_PATH];
  UINT length = GetSystemDirectoryW(system, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return false;
  std::wstring interpreter = std::wstring(system) + L"\\cmd.exe";
  std::wstring line = L"cmd.exe /d /s /c \"" + Wide(commandLine) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(interpreter.c_str(), line.data(), nullptr, nullptr, FALSE,
                      CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &startup, &process)) {
    return false;
  }
  CloseHandle(process.hThread);
  DWORD exitCode = 1;
  bool ended = WaitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0 &&
               GetExitCodeProcess(process.hProcess, &exitCode);
  CloseHandle(process.hProcess);
  return ended && exitCode == 0;
}

}  // namespace fake
