// The reload of a running task on Windows: a task that runs as a service is sent the service's
// PARAMCHANGE, which restarts it in place, and the tool waits for the new run's first pass; one
// started from a console does not reload in place, and the tool learns whether it runs.
#include "platform/win32.h"

#include <cstdint>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/internal.h"
#include "platform/os.h"

namespace nnotes {
namespace {

// Reads the record of the lock file open as file.
TaskRecord ReadRecord(HANDLE file) {
  char text[kTaskRecordSize + 1];
  DWORD length = 0;
  OVERLAPPED at = {};
  if (!ReadFile(file, text, kTaskRecordSize, &length, &at)) length = 0;
  text[length] = '\0';
  return ParseTaskRecord(text);
}

// Whether a process holds the task's lock: a lock this process can take is held by none.
// Answers 0 when one does, kTaskNotRunning when none does, else the error's status.
Status CheckHeld(HANDLE file) {
  OVERLAPPED at = {};
  at.Offset = kLockOffsetLow;
  at.OffsetHigh = kLockOffsetHigh;
  if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    UnlockFileEx(file, 0, 1, 0, &at);
    return kTaskNotRunning;
  }
  DWORD error = GetLastError();
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return 0;
  return FileStatus(static_cast<SystemError>(error), kNotReadable);
}

// The name of the running service whose process is pid, or "" when none is.
std::wstring ServiceOfProcess(SC_HANDLE manager, DWORD pid) {
  std::vector<BYTE> buffer;
  DWORD needed = 0;
  DWORD count = 0;
  DWORD resume = 0;
  for (;;) {
    BOOL done = EnumServicesStatusExW(manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32,
                                      SERVICE_ACTIVE, buffer.data(),
                                      static_cast<DWORD>(buffer.size()), &needed, &count, &resume,
                                      nullptr);
    if (!done && GetLastError() != ERROR_MORE_DATA) return L"";
    const auto* services = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
    for (DWORD i = 0; i < count; ++i)
      if (services[i].ServiceStatusProcess.dwProcessId == pid) return services[i].lpServiceName;
    if (done) return L"";
    buffer.resize(needed);
  }
}

// Sends the reload to the service name whose process is pid: 0, kNoReloadInPlace when that
// process is no service or another service than name (a record its task could not rewrite, or
// one read as a new run took the lock, may name a process id that another service has since),
// or why it could not be sent.
Status SendReload(DWORD pid, const std::string& task) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT |
                                                       SC_MANAGER_ENUMERATE_SERVICE);
  if (manager == nullptr) return FileStatus(static_cast<SystemError>(GetLastError()), kNotPermitted);
  Status status = kNoReloadInPlace;
  std::wstring name = ServiceOfProcess(manager, pid);
  if (!name.empty() && _wcsicmp(name.c_str(), Wide(task).c_str()) == 0) {
    // The service's own access right for PARAMCHANGE: administrators have it by default.
    SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_PAUSE_CONTINUE);
    SERVICE_STATUS answer;
    if (service == nullptr || !ControlService(service, SERVICE_CONTROL_PARAMCHANGE, &answer)) {
      DWORD error = GetLastError();
      status = error == ERROR_SERVICE_NOT_ACTIVE ? kTaskNotRunning
               : error == ERROR_SERVICE_CANNOT_ACCEPT_CTRL
                   ? kTaskNotPassed   // starting, reloading or stopping: no new run to wait for
                   : FileStatus(static_cast<SystemError>(error), kNotPermitted);
    } else {
      status = 0;
    }
    if (service != nullptr) CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return status;
}

}  // namespace

// The task runs as the service of its own name (as the installer registers it), which reloads
// on PARAMCHANGE; ReloadTask sends it to no service of another name.
std::string ReloadCommand(const char* name) {
  return std::string("sc control ") + name + " paramchange";
}

}  // namespace nnotes

using namespace nnotes;

Status ReloadTask(const char* name, std::uint32_t waitMs, std::uint32_t* pid) {
  if (Status s = Failpoint("ReloadTask")) return s;
  if (!RuntimeStarted()) return kNotStarted;
  if (!IsPlainName(name) || pid == nullptr) return kBadSetting;
  return Guarded([&]() -> Status {
    std::string path = JoinPath(DataDirectory(), std::string(name) + ".lock");
    HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      DWORD error = GetLastError();
      if (error == ERROR_FILE_NOT_FOUND) return kTaskNotRunning;
      return FileStatus(static_cast<SystemError>(error), kNotReadable);
    }
    Status status = 0;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
        GetFileType(file) != FILE_TYPE_DISK) {
      status = kNotRegularFile;
    }
    if (status == 0) status = CheckHeld(file);
    // Read once the lock is known to be held: a holder writes its record as it takes the lock.
    TaskRecord before = ReadRecord(file);
    if (status == 0 && before.pid <= 0)
      status = kTaskNotRunning;   // a task that keeps no record
    if (status == 0) status = SendReload(static_cast<DWORD>(before.pid), name);
    // Only a task that was asked has a log to tell of it.
    if (status == 0) *pid = static_cast<std::uint32_t>(before.pid);
    if (status == 0) {
      status = AwaitNewRunPass(before, waitMs, [&] { return ReadRecord(file); },
                               [&] { return CheckHeld(file) == 0; });
    }
    CloseHandle(file);
    return status;
  });
}
