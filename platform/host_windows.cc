// The host's figures on Windows: memory from GlobalMemoryStatusEx, drives by
// GetDiskFreeSpaceExW, the host's name and system, and the local time.
#include "platform/win32.h"

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "platform/os.h"

namespace nnotes {

bool LocalTime(std::time_t when, std::tm* local) { return localtime_s(local, &when) == 0; }

// Swap is the commit limit beyond the memory itself: the page files.
bool ReadMemory(std::uint64_t* available, std::uint64_t* total, std::uint64_t* swap) {
  MEMORYSTATUSEX status;
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return false;
  *available = status.ullAvailPhys;
  *total = status.ullTotalPhys;
  *swap = status.ullTotalPageFile > status.ullTotalPhys ? status.ullTotalPageFile - status.ullTotalPhys
                                                        : 0;
  return true;
}

long ProcessorCount() { return static_cast<long>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS)); }

std::string HostName() {
  wchar_t name[256];
  DWORD length = sizeof name / sizeof name[0];
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &length)) return "";
  return Narrow(std::wstring_view(name, length));
}

// The version as the kernel gives it: GetVersionExW answers what the program's manifest
// claims to know, not what runs.
std::string SystemVersion() {
  using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto getVersion = ntdll != nullptr ? reinterpret_cast<GetVersion>(reinterpret_cast<void*>(
                                           GetProcAddress(ntdll, "RtlGetVersion")))
                                     : nullptr;
  OSVERSIONINFOW version = {};
  version.dwOSVersionInfoSize = sizeof version;
  if (getVersion == nullptr || getVersion(&version) != 0) return "";
  char text[64];
  std::snprintf(text, sizeof text, "Windows %lu.%lu.%lu", version.dwMajorVersion,
                version.dwMinorVersion, version.dwBuildNumber);
  return text;
}

// The drive letters C to M that the system has: a letter that is not there, or a drive with no
// medium, is left out, and none of them fails the start.
std::vector<DefaultDisk> DefaultDisks(const std::string&) {
  std::vector<DefaultDisk> disks;
  DWORD drives = GetLogicalDrives();
  for (char letter = 'C'; letter <= 'M'; ++letter) {
    if ((drives & (1u << (letter - 'A'))) == 0) continue;
    std::string root = std::string(1, letter) + ":\\";
    DiskFigures figures;
    if (LookAtDisk(root, &figures) == 0) disks.push_back(DefaultDisk{letter, root, false});
  }
  return disks;
}

int LookAtDisk(const std::string& path, DiskFigures* figures) {
  std::wstring wide = Wide(path);
  // A drive with no medium asks nobody: no dialog box holds the task.
  UINT mode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  ULARGE_INTEGER free, size;
  bool known = GetDiskFreeSpaceExW(wide.c_str(), &free, &size, nullptr) != 0;
  int error = known ? 0 : static_cast<int>(GetLastError());
  wchar_t volume[MAX_PATH + 1];
  DWORD serial = 0;
  if (known && GetVolumePathNameW(wide.c_str(), volume, MAX_PATH + 1) &&
      !GetVolumeInformationW(volume, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)) {
    serial = 0;
  }
  SetErrorMode(mode);
  if (!known) return error;
  figures->device = serial;
  figures->freeMebibytes = WholeMebibytes(free.QuadPart, 1);
  figures->sizeMebibytes = WholeMebibytes(size.QuadPart, 1);
  return 0;
}

}  // namespace nnotes
