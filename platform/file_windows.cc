// Files on Windows: UTF-8 paths made UTF-16 at every call, the runtime's own files opened never
// through a reparse point, files replaced whole by ReplaceFileW or MoveFileExW (which keep an
// old file's security descriptor), marked and read whole.
#include "platform/win32.h"

#include <aclapi.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os.h"

namespace nnotes {
namespace {

// A replacement that a reader holds up (any open without FILE_SHARE_DELETE, as the C library's
// fopen makes) is tried again this often, for at most half a second: the pass goes on after.
constexpr int kReplaceTries = 10;
constexpr DWORD kReplaceRetryMs = 50;

// What this process last left at a path, through ReplaceFile or TouchFile, so that TouchFile can
// tell that file from one put in its place since; written by RememberLeft.
struct LeftFile {
  std::string path;                    // as Target gives it; empty: nothing left yet
  std::uint64_t volume;
  std::uint64_t index;
  std::uint64_t size;
  std::uint64_t modified;              // in 100 ns, as the file system keeps it
};
LeftFile leftFile;

std::uint64_t Join(DWORD high, DWORD low) {
  return (static_cast<std::uint64_t>(high) << 32) | low;
}

void RememberLeft(const std::string& path, const BY_HANDLE_FILE_INFORMATION& info) {
  leftFile = {path, info.dwVolumeSerialNumber, Join(info.nFileIndexHigh, info.nFileIndexLow),
              Join(info.nFileSizeHigh, info.nFileSizeLow),
              Join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime)};
}

// Whether info is what this process left at path; a path it left nothing at is taken as it is.
// A time left on a whole second says that the file system keeps no fractions (FAT): a file
// written into later in that second could not be told from the one left.
bool IsAsLeft(const std::string& path, const BY_HANDLE_FILE_INFORMATION& info) {
  const LeftFile& left = leftFile;
  return left.path != path ||
         (left.modified % 10000000 != 0 && info.dwVolumeSerialNumber == left.volume &&
          Join(info.nFileIndexHigh, info.nFileIndexLow) == left.index &&
          Join(info.nFileSizeHigh, info.nFileSizeLow) == left.size &&
          Join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime) ==
              left.modified);
}

// Closes a handle when it goes out of scope.
struct HandleCloser {
  void operator()(void* handle) const { CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;
Handle Hold(HANDLE handle) {
  return Handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

DWORD WriteAll(HANDLE handle, const char* content, std::size_t length) {
  while (length > 0) {
    DWORD chunk = length > 0x40000000 ? 0x40000000 : static_cast<DWORD>(length);
    DWORD written = 0;
    if (!WriteFile(handle, content, chunk, &written, nullptr)) return GetLastError();
    content += written;
    length -= written;
  }
  return 0;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The length of path's root: "C:\" 3, "\\server\share\" up to its share's separator, "\" 1;
// 0 for a relative path.
std::size_t RootLength(const std::string& path) {
  if (path.size() >= 3 && path[1] == ':' && IsSeparator(path[2])) return 3;
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    std::size_t server = path.find_first_of("\\/", 2);
    if (server == std::string::npos) return path.size();
    std::size_t share = path.find_first_of("\\/", server + 1);
    return share == std::string::npos ? path.size() : share + 1;
  }
  return !path.empty() && IsSeparator(path[0]) ? 1 : 0;
}

// A new file beside path, under a hidden name of its own (".<name>.<random>", so that a reader
// that picks files by their ending passes it over) that nobody else can have prepared:
// CREATE_NEW never opens what is there, a link included.
HANDLE CreateBeside(const std::string& path, std::string* temporary) {
  std::size_t slash = path.find_last_of("\\/");
  std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    // Six letters and digits, as mkostemp makes them: a writer's leftover is known by them.
    constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix = ".";
    for (int i = 0; i < 6; ++i) suffix += kLetters[random() % (sizeof kLetters - 1)];
    *temporary = directory + "." + name + suffix;
    HANDLE handle = CreateFileW(Wide(*temporary).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return handle;
  }
  return INVALID_HANDLE_VALUE;
}

// Whether error says that another process holds the file open so that it cannot be replaced
// now: worth a few more tries.
bool IsHeld(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
         error == ERROR_LOCK_VIOLATION || error == ERROR_UNABLE_TO_REMOVE_REPLACED;
}

// Gives the new file at temporary the access list of the old one at target, protected from
// inheritance where the old one's was: 0 or the error.
DWORD CopyAccessList(const std::wstring& target, const std::wstring& temporary) {
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD error = GetNamedSecurityInfoW(target.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, &list, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) return error;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION;
  if (GetSecurityDescriptorControl(descriptor, &control, &revision) &&
      (control & SE_DACL_PROTECTED) != 0) {
    what |= PROTECTED_DACL_SECURITY_INFORMATION;
  } else {
    what |= UNPROTECTED_DACL_SECURITY_INFORMATION;
  }
  error = SetNamedSecurityInfoW(const_cast<wchar_t*>(temporary.c_str()), SE_FILE_OBJECT, what,
                                nullptr, nullptr, list, nullptr);
  LocalFree(descriptor);
  return error;
}

// Puts temporary in target's place, at once for readers: MoveFileExW, one rename, after the old
// file's access list was given to the new one; ReplaceFileW, which keeps the old one's security
// descriptor itself but leaves its name empty for a moment, only where that list cannot be
// copied. A reparse point there is replaced itself, never what it leads to; a directory never.
DWORD PutInPlace(const std::string& temporary, const std::string& target) {
  std::wstring from = Wide(temporary), to = Wide(target);
  DWORD error = 0;
  for (int attempt = 0; attempt < kReplaceTries; ++attempt) {
    if (attempt > 0) Sleep(kReplaceRetryMs);
    DWORD attributes = GetFileAttributesW(to.c_str());
    bool done;
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      return ERROR_DIRECTORY;   // "The directory name is invalid"
    } else if (attributes != INVALID_FILE_ATTRIBUTES &&
               (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
               CopyAccessList(to, from) != 0) {
      done = ReplaceFileW(to.c_str(), from.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                          nullptr, nullptr);
      // Two failures come after the old file has left its name (without a backup name it is
      // gone, or under another name) while the new one still has its own: the new one is put
      // in its place, or else nothing would stand there and the caller would remove it too.
      DWORD failure = done ? 0 : GetLastError();
      if (failure == ERROR_UNABLE_TO_MOVE_REPLACEMENT ||
          failure == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
        done = MoveFileExW(from.c_str(), to.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
        if (!done) SetLastError(failure);
      }
    } else {
      done = MoveFileExW(from.c_str(), to.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    }
    if (done) return 0;
    error = GetLastError();
    if (!IsHeld(error)) break;
  }
  return error;
}

// The information of the file open at handle; false when it cannot be had.
bool Information(HANDLE handle, BY_HANDLE_FILE_INFORMATION* info) {
  return GetFileInformationByHandle(handle, info) != 0;
}

// Opens path only to look at it: never what a reparse point leads to unless follow.
HANDLE OpenToLook(const std::string& path, bool follow) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  return CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, flags, nullptr);
}

SystemError Look(const std::string& path, bool follow, FileFacts* facts) {
  Handle handle = Hold(OpenToLook(path, follow));
  if (!handle) return static_cast<SystemError>(GetLastError());
  BY_HANDLE_FILE_INFORMATION info;
  if (!Information(handle.get(), &info)) return static_cast<SystemError>(GetLastError());
  *facts = FileFacts{};
  facts->link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  facts->directory = !facts->link && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  facts->regular = !facts->link && !facts->directory && GetFileType(handle.get()) == FILE_TYPE_DISK;
  facts->device = info.dwVolumeSerialNumber;
  facts->inode = Join(info.nFileIndexHigh, info.nFileIndexLow);
  facts->size = Join(info.nFileSizeHigh, info.nFileSizeLow);
  return 0;
}

// A status for the error of a file that could not be read.
Status ReadFailure(DWORD error) {
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
      error == ERROR_INVALID_NAME) {
    return kNoSuchFile;
  }
  if (error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY) return kNoMemory;
  return kNotReadable;
}

// The security identifier that owns what this process creates: its token's default owner (an
// elevated administrator's files belong to Administrators) and its user.
bool IsOwnOwner(PSID owner) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  bool own = false;
  alignas(TOKEN_USER) unsigned char buffer[512];
  DWORD length = 0;
  if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &length))
    own = EqualSid(owner, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid) != 0;
  if (!own && GetTokenInformation(token, TokenOwner, buffer, sizeof buffer, &length))
    own = EqualSid(owner, reinterpret_cast<TOKEN_OWNER*>(buffer)->Owner) != 0;
  CloseHandle(token);
  return own;
}

// Whether the file open at handle is owned by this process's user (or its default owner).
bool IsOwnFile(HANDLE handle) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                      nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  bool own = owner != nullptr && IsOwnOwner(owner);
  LocalFree(descriptor);
  return own;
}

// Whether path names a device rather than a file, by its full path alone, so that nothing is
// opened (opening a serial or printer port does something): a name Windows keeps for a device
// in every directory (CON, NUL, COM1, and before Windows 11 "nul.txt") and any "\\.\" path
// are, but a named pipe's ("\\.\pipe\..."), which is read as a pipe is; of "\\?\" paths only
// a drive's and a share's are files.
bool NamesDevice(const std::wstring& path) {
  DWORD length = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (length == 0) return false;
  std::wstring full(length, L'\0');
  length = GetFullPathNameW(path.c_str(), length, full.data(), nullptr);
  if (length == 0 || length >= full.size()) return false;
  full.resize(length);
  auto startsWith = [&](std::wstring_view prefix) {
    return full.size() >= prefix.size() &&
           CompareStringOrdinal(full.data(), static_cast<int>(prefix.size()), prefix.data(),
                                static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL;
  };
  if (startsWith(L"\\\\.\\pipe\\")) return false;
  if (startsWith(L"\\\\.\\")) return true;
  if (startsWith(L"\\\\?\\"))
    return !startsWith(L"\\\\?\\UNC\\") && !(full.size() >= 7 && full[5] == L':');
  return false;
}

}  // namespace

std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return std::wstring();
  int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                   nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
  if (length > 0) {
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
                        length);
  }
  return wide;
}

std::string Narrow(std::wstring_view wide) {
  if (wide.empty()) return std::string();
  int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                   nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
  if (length > 0) {
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(),
                        length, nullptr, nullptr);
  }
  return utf8;
}

std::string ErrorText(SystemError error) {
  wchar_t* text = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(error), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string said;
  if (length > 0 && text != nullptr) said = Narrow(std::wstring_view(text, length));
  LocalFree(text);
  // The system's messages end in a full stop and a line break; the runtime's lines go on.
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == ' ' ||
                           said.back() == '.')) {
    said.pop_back();
  }
  if (said.empty()) said = "error " + std::to_string(error);
  return said;
}

// The system's errors whose words the status table has.
Status FileStatus(SystemError error, Status fallback) {
  switch (static_cast<DWORD>(error)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return kNoSuchFile;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return kAccessDenied;
    case ERROR_PRIVILEGE_NOT_HELD:
      return kNotPermitted;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return kNoSpace;
    case 1295:   // ERROR_DISK_QUOTA_EXCEEDED
      return kQuotaExceeded;
    case ERROR_WRITE_PROTECT:
      return kReadOnlyFileSystem;
    case ERROR_DIRECTORY:
      return kIsDirectory;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return kNoMemory;
    default:
      return fallback;
  }
}

bool IsAbsolutePath(const std::string& path) {
  return (path.size() >= 3 && path[1] == ':' && IsSeparator(path[2])) ||
         (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]));
}

std::string DatabaseFilePath(const std::string& path) {
  // "./" before "\x" or "C:x" would name another file: the whole path names the same one
  // everywhere, and starts with a drive or "\\", never with "file:".
  std::wstring wide = Wide(path);
  DWORD length = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (length != 0) {
    std::wstring full(length, L'\0');
    length = GetFullPathNameW(wide.c_str(), length, full.data(), nullptr);
    if (length != 0 && length < full.size()) {
      full.resize(length);
      return Narrow(full);
    }
  }
  return IsAbsolutePath(path) ? path : ".\\" + path;
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  if (!directory.empty() && IsSeparator(directory.back())) return directory + name;
  return directory + "\\" + name;
}

void TrimSeparators(std::string* path) {
  std::size_t root = RootLength(*path);
  for (;;) {
    std::size_t before = path->size();
    while (path->size() > root && path->size() > 1 && IsSeparator(path->back())) path->pop_back();
    // Windows drops the blanks and dots that end a path's last name ("set NNOTES_DATA=C:\x "
    // keeps the blank), but not inside a path, where the name would name nothing: they go here.
    // A name of dots alone ("..") is left as it is.
    std::size_t slash = path->find_last_of("\\/");
    std::size_t start = std::max(root, slash == std::string::npos ? 0 : slash + 1);
    if (path->find_first_not_of(". ", start) != std::string::npos) {
      while (path->size() > start && (path->back() == ' ' || path->back() == '.')) path->pop_back();
    }
    if (path->size() == before) return;
  }
}

std::string ReadEnvironment(const char* name) {
  std::wstring wideName = Wide(name);
  DWORD length = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (length == 0) return "";
  std::wstring value(length, L'\0');
  length = GetEnvironmentVariableW(wideName.c_str(), value.data(), length);
  value.resize(length);
  return Narrow(value);
}

SystemError CurrentDirectory(std::string* path) {
  DWORD length = GetCurrentDirectoryW(0, nullptr);
  if (length == 0) return static_cast<SystemError>(GetLastError());
  std::wstring directory(length, L'\0');
  length = GetCurrentDirectoryW(length, directory.data());
  if (length == 0) return static_cast<SystemError>(GetLastError());
  directory.resize(length);
  *path = Narrow(directory);
  return 0;
}

SystemError CheckDirectory(const std::string& path) {
  DWORD attributes = GetFileAttributesW(Wide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return static_cast<SystemError>(GetLastError());
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? 0 : ERROR_DIRECTORY;
}

SystemError LookAtPath(const std::string& path, FileFacts* facts) {
  return Look(path, false, facts);
}

SystemError LookThroughPath(const std::string& path, FileFacts* facts) {
  return Look(path, true, facts);
}

bool IsMissing(SystemError error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

std::vector<std::string> ListDirectory(const std::string& directory) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileExW(Wide(JoinPath(directory, "*")).c_str(), FindExInfoBasic, &entry,
                                 FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    if (std::wcscmp(entry.cFileName, L".") != 0 && std::wcscmp(entry.cFileName, L"..") != 0)
      names.push_back(Narrow(entry.cFileName));
  } while (FindNextFileW(find, &entry));
  FindClose(find);
  return names;
}

HANDLE OpenDataFile(const std::string& path, DWORD access, DWORD disposition,
                    const char** refusal) {
  *refusal = nullptr;
  // Whoever may write the data directory could put a link there to any file of the system:
  // FILE_FLAG_OPEN_REPARSE_POINT opens the link itself, which is then refused.
  HANDLE handle = CreateFileW(Wide(path).c_str(), access,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                              nullptr);
  if (handle == INVALID_HANDLE_VALUE) return handle;
  BY_HANDLE_FILE_INFORMATION info;
  const char* why = nullptr;
  if (!Information(handle, &info)) {
    why = "it cannot be looked at";
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    why = "it is a symbolic link or junction";
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
             GetFileType(handle) != FILE_TYPE_DISK) {
    why = "it is not a regular file";
  }
  if (why == nullptr) return handle;
  CloseHandle(handle);
  *refusal = why;
  SetLastError(ERROR_INVALID_PARAMETER);
  return INVALID_HANDLE_VALUE;
}

// A log file that cannot be opened, or that is a link, no regular file or a file of more than
// one name (another name of it may be any file of the system), is never written.
std::string AppendLog(const std::string& path, const std::string& lines) {
  const char* refusal = nullptr;
  Handle file = Hold(OpenDataFile(path, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS, &refusal));
  if (!file) return refusal != nullptr ? refusal : ErrorText(static_cast<SystemError>(GetLastError()));
  BY_HANDLE_FILE_INFORMATION info;
  if (Information(file.get(), &info) && info.nNumberOfLinks > 1)
    return "it has more than one name (hard link)";
  WriteAll(file.get(), lines.data(), lines.size());
  return "";
}

// The replacement itself: nothing is left behind on failure, and the file left is remembered.
SystemError ReplaceWholeFile(const std::string& path, const char* content, std::size_t length,
                             std::string* failed) {
  std::string temporary;
  HANDLE handle = CreateBeside(path, &temporary);
  *failed = temporary;
  if (handle == INVALID_HANDLE_VALUE) return static_cast<SystemError>(GetLastError());
  // Readable by all as the directory's inherited access list allows: a new file gets it, and
  // ReplaceFileW keeps the old file's own.
  DWORD error = WriteAll(handle, content, length);
  if (error == 0 && !FlushFileBuffers(handle)) error = GetLastError();
  if (!CloseHandle(handle) && error == 0) error = GetLastError();
  if (error == 0) {
    *failed = path;
    error = PutInPlace(temporary, path);
  }
  if (error != 0) {
    DeleteFileW(Wide(temporary).c_str());
    return static_cast<SystemError>(error);
  }
  Handle left = Hold(OpenToLook(path, false));
  BY_HANDLE_FILE_INFORMATION info;
  if (left && Information(left.get(), &info)) RememberLeft(path, info);
  return 0;
}

Status MarkFile(const std::string& target) {
  Handle file = Hold(CreateFileW(Wide(target).c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) {
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? kNoSuchFile
                                                                          : kNotWritten;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!Information(file.get(), &info)) return kNotWritten;
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      GetFileType(file.get()) != FILE_TYPE_DISK) {
    return kNotRegularFile;
  }
  // Anyone may have put another file in its place, or changed it, since: the caller writes
  // it anew rather than mark what it did not leave.
  if (!IsAsLeft(target, info)) return kNotAsWritten;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  if (!SetFileTime(file.get(), nullptr, nullptr, &now)) return kNotWritten;
  // The time as the file system keeps it, which the next mark compares with.
  if (Information(file.get(), &info)) RememberLeft(target, info);
  return 0;
}

Status ReadRegularFile(const std::string& target, char* text, std::uint32_t size,
                       std::uint32_t* length, double* modified, bool ownOnly) {
  text[0] = '\0';
  // Shared for deleting too, so that the task's replacement of the file never waits on this
  // reader.
  Handle file = Hold(CreateFileW(Wide(target).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return ReadFailure(GetLastError());
  BY_HANDLE_FILE_INFORMATION info;
  if (!Information(file.get(), &info)) return ReadFailure(GetLastError());
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      GetFileType(file.get()) != FILE_TYPE_DISK) {
    return kNotRegularFile;
  }
  if (ownOnly && !IsOwnFile(file.get())) return kNotOwnFile;
  std::uint32_t have = 0;
  // Read to the end rather than trust the size: a file that does not fit is refused whole.
  for (;;) {
    DWORD count = 0;
    if (!ReadFile(file.get(), text + have, size - have, &count, nullptr)) {
      DWORD error = GetLastError();
      text[0] = '\0';
      return ReadFailure(error);
    }
    if (count == 0) break;
    have += count;
    if (have >= size) {
      text[0] = '\0';
      return kFileTooLarge;
    }
  }
  text[have] = '\0';
  *length = have;
  // FILETIME counts 100 ns from 1601; the runtime's times are seconds from 1970.
  std::uint64_t written = Join(info.ftLastWriteTime.dwHighDateTime,
                               info.ftLastWriteTime.dwLowDateTime);
  *modified = (static_cast<double>(written) - 116444736000000000.0) / 1e7;
  return 0;
}

Status ReadInput(const char* path, char* text, std::uint32_t size, std::uint32_t* length) {
  // A device (a console, NUL, a port) is not opened, nor even looked at, at all; a directory
  // is refused by name.
  std::wstring wide = Wide(path);
  if (NamesDevice(wide)) return kIsDevice;
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return FileStatus(static_cast<SystemError>(GetLastError()), kNotReadable);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return kIsDirectory;
  Handle file = Hold(CreateFileW(wide.c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
  if (!file) return FileStatus(static_cast<SystemError>(GetLastError()), kNotReadable);
  DWORD type = GetFileType(file.get());
  if (type != FILE_TYPE_DISK && type != FILE_TYPE_PIPE) return kIsDevice;
  std::uint32_t have = 0;
  for (;;) {
    DWORD count = 0;
    if (!ReadFile(file.get(), text + have, size - have, &count, nullptr)) {
      DWORD error = GetLastError();
      if (error == ERROR_BROKEN_PIPE) break;   // a pipe's writer has ended: its end
      text[0] = '\0';
      return FileStatus(static_cast<SystemError>(error), kNotReadable);
    }
    if (count == 0) break;
    have += count;
    if (have >= size) {
      text[0] = '\0';
      return kFileTooLarge;
    }
  }
  text[have] = '\0';
  *length = have;
  return 0;
}

SystemError CreateFileBeside(const std::string& path, std::string* temporary,
                             FileHandle* handle) {
  HANDLE created = CreateBeside(path, temporary);
  if (created == INVALID_HANDLE_VALUE) return static_cast<SystemError>(GetLastError());
  *handle = reinterpret_cast<FileHandle>(created);
  return 0;
}

SystemError CloseFileHandle(FileHandle handle) {
  return CloseHandle(reinterpret_cast<HANDLE>(handle)) ? 0 : static_cast<SystemError>(GetLastError());
}

// The final path of what path names, as the system resolves every link and junction on it,
// without the "\\?\" that it puts before it.
SystemError ResolvePath(const std::string& path, std::string* resolved) {
  Handle handle = Hold(OpenToLook(path, true));
  if (!handle) return static_cast<SystemError>(GetLastError());
  std::wstring wide(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetFinalPathNameByHandleW(handle.get(), wide.data(),
                                             static_cast<DWORD>(wide.size()), FILE_NAME_NORMALIZED);
    if (length == 0) return static_cast<SystemError>(GetLastError());
    if (length < wide.size()) {
      wide.resize(length);
      break;
    }
    wide.resize(length);
  }
  if (wide.starts_with(L"\\\\?\\UNC\\")) wide = L"\\\\" + wide.substr(8);
  else if (wide.starts_with(L"\\\\?\\")) wide = wide.substr(4);
  *resolved = Narrow(wide);
  return 0;
}

SystemError RenameOver(const std::string& temporary, const std::string& target) {
  return static_cast<SystemError>(PutInPlace(temporary, target));
}

// MOVEFILE_WRITE_THROUGH and ReplaceFileW put the names on the disk themselves.
void SyncDirectory(const std::string&) {}

void RemoveFile(const std::string& path) { DeleteFileW(Wide(path).c_str()); }

// No restart in place on Windows: nothing is ever handed over.
void TakeDownFileHandover() {}

}  // namespace nnotes
