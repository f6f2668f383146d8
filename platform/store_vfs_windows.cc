// The statistics store on Windows: SQLite's win32 VFS under the shared waiting part. Who may
// write the store's side files is said by their access lists, which Windows keeps with the
// directory's inherited entries: there is no ownership to arrange, and side files are opened as
// SQLite opens them.
#include "platform/win32.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/os.h"

namespace nnotes {

const char* BaseVfsName() { return "win32"; }

// The path as an SQLite URI of a file, with "/" for "\": "file:///C:/data/stats.db",
// "file:////server/share/stats.db" (a share's path after the empty authority SQLite asks for),
// "%", "?" and "#" escaped; a relative path stays relative. The "\\?\" of a long path goes:
// the programs are long-path aware without it.
std::string FileUri(const std::string& path) {
  auto separator = [](char c) { return c == '\\' || c == '/'; };
  std::string_view rest = path;
  std::string uri = "file:";
  if (rest.starts_with("\\\\?\\UNC\\")) {
    rest.remove_prefix(8);
    uri += "////";
  } else if (rest.starts_with("\\\\?\\")) {
    rest.remove_prefix(4);
  }
  if (rest.size() >= 2 && rest[1] == ':') uri += "///";
  else if (rest.size() >= 2 && separator(rest[0]) && separator(rest[1])) uri += "//";
  for (char c : rest) {
    if (c == '%' || c == '?' || c == '#') {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
      uri += escaped;
    } else {
      uri += c == '\\' ? '/' : c;
    }
  }
  return uri;
}

void LookAtStore(const std::string& path, bool* wal, bool* readOnlyFileSystem) {
  HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  unsigned char header[20] = {};
  DWORD got = 0;
  if (!ReadFile(file, header, sizeof header, &got, nullptr)) got = 0;
  DWORD flags = 0;
  if (GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0))
    *readOnlyFileSystem = (flags & FILE_READ_ONLY_VOLUME) != 0;
  CloseHandle(file);
  *wal = got == sizeof header && std::memcmp(header, "SQLite format 3", 16) == 0 &&
         (header[18] == 2 || header[19] == 2);
}

int PrepareSideFile(const std::string&, const char*, int*) { return SQLITE_OK; }

int PrepareShm(const std::string&) { return SQLITE_OK; }

// The win32 VFS opens with CreateFileW, which never waits on what it opens.
void GuardSqliteOpens() {}

}  // namespace nnotes
