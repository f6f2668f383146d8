// The task as a Windows service: how the process learns that the Service Control Manager started
// it, the dispatcher's thread, the service's status as the task's life goes on, its controls
// made the task's stop and reload, and the Application event log.
#include "platform/win32.h"

#include <tlhelp32.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/internal.h"
#include "platform/os.h"

namespace nnotes {
namespace {

// A pending state's wait hint, renewed with a new checkpoint every tick while it lasts: a
// stop waits for a running command, which may take minutes.
constexpr DWORD kPendingHintMs = 10000;
constexpr DWORD kTickMs = 2000;
// The service-specific exit code of a failed run: the exit status the program ends with.
constexpr DWORD kFailureExitCode = 255;
// How long the end waits for the dispatcher to return after the last status.
constexpr DWORD kDispatcherEndMs = 5000;
// The one message of the event log's message table (windows/messages.mc): "%1".
constexpr DWORD kEventMessage = 1;

enum class Connection { kUntried, kConsole, kService };

// Written by ConnectServiceManager on the program's thread, before anything else runs; read
// by every thread after.
Connection connection = Connection::kUntried;
HANDLE dispatcher = nullptr;        // the thread inside StartServiceCtrlDispatcherW
HANDLE serviceStarted = nullptr;    // ServiceMain has registered the handler (or failed to)
HANDLE serviceOver = nullptr;       // EndService has said STOPPED: ServiceMain returns
std::wstring serviceName;           // written by ServiceMain before serviceStarted
SERVICE_STATUS_HANDLE statusHandle = nullptr;
HANDLE eventSource = nullptr;

// The status the manager was last told, and whether it was ever RUNNING (a later RUNNING is a
// reload's); the handler, the ticking ServiceMain and the task's thread all report.
CRITICAL_SECTION statusLock;
SERVICE_STATUS status = {};
bool everRunning = false;

// Tells the manager state; a pending state gets the next checkpoint. Only RUNNING takes
// controls: a pending service is sent none, and a STOPPED one must not be told anything more.
// A stop, once asked, is only ever followed by STOPPED: a reload promised before the stop came
// hands the stop on to its new run, which must not show START_PENDING or RUNNING meanwhile.
void Report(DWORD state) {
  EnterCriticalSection(&statusLock);
  bool stopping = status.dwCurrentState == SERVICE_STOP_PENDING;
  if (stopping && (state == SERVICE_START_PENDING || state == SERVICE_RUNNING))
    state = SERVICE_STOP_PENDING;
  if (status.dwCurrentState != SERVICE_STOPPED || state == SERVICE_STOPPED) {
    bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    status.dwCheckPoint = pending && status.dwCurrentState == state ? status.dwCheckPoint + 1
                                                                    : (pending ? 1 : 0);
    status.dwCurrentState = state;
    status.dwWaitHint = pending ? kPendingHintMs : 0;
    status.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN |
                                       SERVICE_ACCEPT_PRESHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE
                                 : 0;
    SetServiceStatus(statusHandle, &status);
  }
  LeaveCriticalSection(&statusLock);
}

// One entry in the Application event log under the service's name, besides log.txt.
void Tell(WORD type, const std::string& text) {
  if (eventSource == nullptr) return;
  std::wstring wide = Wide(text);
  const wchar_t* strings[] = {wide.c_str()};
  ReportEventW(eventSource, type, 0, kEventMessage, nullptr, 1, 0, strings, nullptr);
}

DWORD WINAPI OnServiceControl(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN:
      Report(SERVICE_STOP_PENDING);
      RequestStop();
      return NO_ERROR;
    case SERVICE_CONTROL_PARAMCHANGE:
      // As SIGHUP: the run ends and the program runs again in this process, reading its
      // configuration afresh.
      Tell(EVENTLOG_INFORMATION_TYPE, "reload asked for: reading the configuration afresh");
      RequestRestart();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// The settings of the service's Environment value that the process lacks. The Service Control
// Manager of Windows sets them before the process starts, so this finds nothing to do there; a
// manager that leaves the value out (Wine's) would start the task without its data directory.
// _wputenv sets the C library's copy too, which the programs read with getenv.
void TakeServiceSettings() {
  std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\" + serviceName;
  DWORD type = 0;
  DWORD size = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"Environment", RRF_RT_REG_MULTI_SZ, &type,
                   nullptr, &size) != ERROR_SUCCESS || size == 0)
    return;
  std::vector<wchar_t> text(size / sizeof(wchar_t) + 2, L'\0');
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"Environment", RRF_RT_REG_MULTI_SZ, &type,
                   text.data(), &size) != ERROR_SUCCESS)
    return;
  for (const wchar_t* entry = text.data(); *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const wchar_t* equals = std::wcschr(entry, L'=');
    if (equals == nullptr || equals == entry || equals[1] == L'\0') continue;
    std::wstring name(entry, equals);
    if (GetEnvironmentVariableW(name.c_str(), nullptr, 0) != 0 ||
        GetLastError() != ERROR_ENVVAR_NOT_FOUND)
      continue;
    _wputenv(entry);
  }
}

void WINAPI ServiceMain(DWORD argc, wchar_t** argv) {
  // An own-process service is given its name here, whatever the dispatcher's table says.
  serviceName = argc > 0 && argv[0] != nullptr ? argv[0] : L"";
  statusHandle = RegisterServiceCtrlHandlerExW(serviceName.c_str(), OnServiceControl, nullptr);
  if (statusHandle == nullptr) {
    SetEvent(serviceStarted);
    return;
  }
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  Report(SERVICE_START_PENDING);
  TakeServiceSettings();
  eventSource = RegisterEventSourceW(nullptr, serviceName.c_str());
  SetEvent(serviceStarted);
  // The program goes on on its own thread; this one keeps a pending state's hint fresh.
  // The state is read and renewed under one hold of the lock: a RUNNING said in between must
  // not be overwritten by the pending state it ended.
  while (WaitForSingleObject(serviceOver, kTickMs) == WAIT_TIMEOUT) {
    EnterCriticalSection(&statusLock);
    DWORD state = status.dwCurrentState;
    if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) Report(state);
    LeaveCriticalSection(&statusLock);
  }
}

DWORD WINAPI Dispatch(void*) {
  static wchar_t anyName[] = L"";
  static SERVICE_TABLE_ENTRYW table[] = {{anyName, ServiceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : GetLastError();
}

// Whether the process's parent is the Service Control Manager (services.exe). Only then is the
// dispatcher asked: where no service is being started, some managers (Wine's) keep a process
// that asks waiting for seconds before they refuse it.
bool StartedByServiceManager() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  std::vector<PROCESSENTRY32W> processes;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    processes.push_back(entry);
  CloseHandle(snapshot);
  DWORD self = GetCurrentProcessId();
  for (const PROCESSENTRY32W& process : processes) {
    if (process.th32ProcessID != self) continue;
    for (const PROCESSENTRY32W& parent : processes)
      if (parent.th32ProcessID == process.th32ParentProcessID)
        return _wcsicmp(parent.szExeFile, L"services.exe") == 0;
  }
  return false;
}

}  // namespace

void ConnectServiceManager() {
  if (connection != Connection::kUntried) return;
  connection = Connection::kConsole;
  if (!StartedByServiceManager()) return;
  InitializeCriticalSection(&statusLock);
  serviceStarted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  serviceOver = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (serviceStarted != nullptr && serviceOver != nullptr)
    dispatcher = CreateThread(nullptr, 0, Dispatch, nullptr, 0, nullptr);
  if (dispatcher != nullptr) {
    // The dispatcher's thread stays in the dispatcher until the service has stopped; the
    // program goes on here once ServiceMain runs, or as from a console when the manager
    // refused (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT: no service is being started).
    HANDLE waits[] = {serviceStarted, dispatcher};
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 &&
        statusHandle != nullptr) {
      connection = Connection::kService;
      return;
    }
    CloseHandle(dispatcher);
    dispatcher = nullptr;
  }
  if (serviceStarted != nullptr) CloseHandle(serviceStarted);
  if (serviceOver != nullptr) CloseHandle(serviceOver);
  serviceStarted = serviceOver = nullptr;
}

// The task's READY=1 is SERVICE_RUNNING: its configuration is read and it monitors. A reload is
// START_PENDING again until the new run has read its configuration, and a stop STOP_PENDING.
void NotifyManager(const char* message) {
  if (connection != Connection::kService) return;
  if (std::strcmp(message, "READY=1") == 0) {
    Report(SERVICE_RUNNING);
    // A run that was handed a stop stays STOP_PENDING, and the event log says nothing of it.
    EnterCriticalSection(&statusLock);
    bool running = status.dwCurrentState == SERVICE_RUNNING;
    LeaveCriticalSection(&statusLock);
    if (!running) return;
    Tell(EVENTLOG_INFORMATION_TYPE, everRunning ? "running again: the configuration was read afresh"
                                                : "started: the configuration is read");
    everRunning = true;
  } else if (std::strcmp(message, "RELOADING=1") == 0) {
    Report(SERVICE_START_PENDING);
  } else if (std::strcmp(message, "STOPPING=1") == 0) {
    Report(SERVICE_STOP_PENDING);
  }
}

bool RunsAsService() { return connection == Connection::kService; }

void EndService(bool succeeded) {
  if (connection != Connection::kService) return;
  // Said before STOPPED: the manager may end the process at any moment after it.
  if (succeeded) {
    Tell(EVENTLOG_INFORMATION_TYPE, "stopped");
  } else {
    Tell(EVENTLOG_ERROR_TYPE, "stopped after a failure (exit code 255): log.txt in the data "
                              "directory (NNOTES_DATA) says why");
  }
  if (eventSource != nullptr) DeregisterEventSource(eventSource);
  eventSource = nullptr;
  EnterCriticalSection(&statusLock);
  status.dwWin32ExitCode = succeeded ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  status.dwServiceSpecificExitCode = succeeded ? 0 : kFailureExitCode;
  LeaveCriticalSection(&statusLock);
  Report(SERVICE_STOPPED);
  SetEvent(serviceOver);
  WaitForSingleObject(dispatcher, kDispatcherEndMs);
  connection = Connection::kConsole;
}

}  // namespace nnotes
