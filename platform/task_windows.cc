// The task on Windows: the lock (LockFileEx), the console's control events and the service's
// controls made the stop request, the event that wakes a waiting task, and the restart in place
// that a service's reload asks for: the program's routine runs again on a thread of its own.
#include "platform/win32.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/os.h"

namespace nnotes {
namespace {

// How long a control event that ends the process (console closed, logoff, shutdown) waits for
// the task to end: Windows ends the process anyway some 5 s after such an event.
constexpr DWORD kEndingWaitMs = 4500;

// The task's lock; written by LockTask and UnlockTask.
HANDLE lockFile = INVALID_HANDLE_VALUE;
bool lockWritable = false;

// Stop requests. The control handler runs on a thread of its own: it sets the flags and the
// manual-reset event that a waiting task sleeps on. Both events live as long as the process,
// since a control event may come at any time, also while the runtime ends.
volatile LONG stopRequested = 0;
volatile LONG endRequested = 0;
volatile LONG restartRequested = 0;
// The lock and the stop requests that a restart in place hands on to the next run; written by
// ExecuteAgain, taken by that run's ForgetStopRequests and LockTask.
bool lockHandedOver = false;
bool stopsHandedOver = false;
HANDLE stopEvent = nullptr;
// Set once the runtime has ended, so that a handler that must hold the process for the task
// lets it go.
HANDLE endedEvent = nullptr;
bool handlerInstalled = false;

// Writes the task's record into its lock file, in place of what it held; a lock file this user
// may not write (opened for reading only) keeps none.
void WriteRecord(bool passed) {
  if (lockFile == INVALID_HANDLE_VALUE || !lockWritable) return;
  std::string text = TaskRecordText(static_cast<long>(GetCurrentProcessId()), passed);
  DWORD written = 0;
  OVERLAPPED at = {};
  if (WriteFile(lockFile, text.data(), static_cast<DWORD>(text.size()), &written, &at) &&
      written == text.size()) {
    LARGE_INTEGER end = {};
    end.QuadPart = static_cast<LONGLONG>(text.size());
    if (SetFilePointerEx(lockFile, end, nullptr, FILE_BEGIN)) SetEndOfFile(lockFile);
  }
}

BOOL WINAPI OnControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      RequestStop();
      return TRUE;
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // A service hears every user's logoff, and its shutdown through the service's controls:
      // neither ends it here (and the default handler would end the process at once).
      if (RunsAsService()) return TRUE;
      [[fallthrough]];
    case CTRL_CLOSE_EVENT:
      // The process ends as soon as this returns: the task gets what time the system gives.
      RequestStop();
      WaitForSingleObject(endedEvent, kEndingWaitMs);
      return TRUE;
    default:
      return FALSE;
  }
}

// The new run of a restart in place: the program's routine, on a stack of its own, and the
// process's end when it returns, as the end of main.
struct Rerun {
  MainRoutine entry;
  int argc;
  char** argv;
};
Rerun rerun;

DWORD WINAPI RunAgain(void*) {
  std::exit(rerun.entry(rerun.argc, rerun.argv));
}

}  // namespace

void RequestStop() {
  InterlockedExchange(&endRequested, 1);
  InterlockedExchange(&stopRequested, 1);
  if (stopEvent != nullptr) SetEvent(stopEvent);
}

void RequestRestart() {
  InterlockedExchange(&restartRequested, 1);
  InterlockedExchange(&stopRequested, 1);
  if (stopEvent != nullptr) SetEvent(stopEvent);
}

// The C library gives a process started without standard streams invalid ones, and the
// runtime's own files are handles, never descriptors: nothing can take their place.
void PrepareStandardStreams() {}

void ReadLockHandover() {}

Status OpenWakeChannel() {
  if (stopEvent == nullptr) stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (endedEvent == nullptr) endedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stopEvent == nullptr || endedEvent == nullptr) return kNoMemory;
  ResetEvent(endedEvent);
  return 0;
}

void CloseWakeChannel() {
  if (endedEvent != nullptr) SetEvent(endedEvent);
}

void ForgetStopRequests() {
  InterlockedExchange(&restartRequested, 0);
  // A stop that came while the task restarted in place is the new run's: it ends at once.
  if (stopsHandedOver) {
    stopsHandedOver = false;
    if (endRequested != 0) return;
  }
  InterlockedExchange(&stopRequested, 0);
  InterlockedExchange(&endRequested, 0);
  if (stopEvent != nullptr) ResetEvent(stopEvent);
}

bool StopRequested() { return stopRequested != 0; }

bool RestartWanted() { return restartRequested != 0 && endRequested == 0; }

bool EndWanted() { return endRequested != 0; }

void InstallStopHandlers() {
  if (handlerInstalled) return;
  handlerInstalled = SetConsoleCtrlHandler(OnControl, TRUE) != 0;
}

void WaitForWake(std::int64_t ms) {
  WaitForSingleObject(stopEvent, static_cast<DWORD>(std::clamp<std::int64_t>(ms, 0, INFINITE - 1)));
}

bool WaitForStop(std::int64_t ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (stopRequested == 0 && stopEvent != nullptr) {
    std::int64_t leftMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now() +
                              std::chrono::microseconds(999))
                              .count();
    if (leftMs <= 0) break;
    WaitForWake(leftMs);
  }
  return stopRequested != 0;
}

// The event is the stop request itself: it stays set.
void DrainWakeUps() {}

void CollectOrphans() {}

std::string ProgramName(const char* argv0) {
  const char* name = argv0;
  for (const char* p = argv0; *p != '\0'; ++p)
    if (*p == '\\' || *p == '/' || *p == ':') name = p + 1;
  std::string program = name;
  if (program.size() > 4) {
    std::string ending = program.substr(program.size() - 4);
    for (char& c : ending) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (ending == ".exe") program.resize(program.size() - 4);
  }
  return program;
}

Status LockTask(const std::string& lockPath, const std::string& name) {
  // The run before this one in the same process held it, for the same data directory.
  if (lockHandedOver) {
    lockHandedOver = false;
    if (lockFile != INVALID_HANDLE_VALUE) {
      WriteRecord(false);
      return 0;
    }
  }
  const char* refusal = nullptr;
  HANDLE file = OpenDataFile(lockPath, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, &refusal);
  DWORD error = GetLastError();
  bool writable = file != INVALID_HANDLE_VALUE;
  // A lock file this user may not write locks as well when opened for reading only.
  if (!writable && refusal == nullptr && (error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT)) {
    file = OpenDataFile(lockPath, GENERIC_READ, OPEN_EXISTING, &refusal);
  }
  if (file == INVALID_HANDLE_VALUE) {
    if ((error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY) && refusal == nullptr)
      return kNoMemory;
    SayRefused(name.c_str(), "%s not opened: %s", lockPath.c_str(),
               refusal != nullptr ? refusal : ErrorText(static_cast<SystemError>(error)).c_str());
    if (refusal == nullptr && (error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND))
      return kNoDataDirectory;
    return kBadSetting;
  }
  OVERLAPPED at = {};
  at.Offset = kLockOffsetLow;
  at.OffsetHigh = kLockOffsetHigh;
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    error = GetLastError();
    CloseHandle(file);
    bool held = error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING;
    SayRefused(name.c_str(), "%s not locked: %s", lockPath.c_str(),
               held ? "another process holds it" : ErrorText(static_cast<SystemError>(error)).c_str());
    return held ? kTaskRunning : kBadSetting;
  }
  // The record, for whoever looks: the lock says the task runs, the record which process it is.
  lockFile = file;
  lockWritable = writable;
  WriteRecord(false);
  return 0;
}

// The system lets the lock go with the handle.
void UnlockTask() {
  if (lockFile == INVALID_HANDLE_VALUE) return;
  // The record goes before the lock: a process that finds the file empty finds no task.
  LARGE_INTEGER start = {};
  if (lockWritable && SetFilePointerEx(lockFile, start, nullptr, FILE_BEGIN)) SetEndOfFile(lockFile);
  CloseHandle(lockFile);
  lockFile = INVALID_HANDLE_VALUE;
  lockWritable = false;
}

void RecordTaskPass() { WriteRecord(true); }

// The stop requests are flags that the next run keeps (ForgetStopRequests): nothing is held.
void HoldStopSignals() {}
void ReleaseStopSignals() {}

// Windows has no exec: the old run's thread ends, and a new thread runs the program's routine
// from its start, in the same process, with the lock, the stop requests and the service's
// connection handed on. Every frame of the old run is left as it lies, none of them holds
// anything that its end would let go (the runtime's part is ended here), and the old thread's
// stack goes with it, so that reloads never pile up.
SystemError ExecuteAgain(char** argv, MainRoutine entry) {
  if (entry == nullptr || argv == nullptr) return ERROR_NOT_SUPPORTED;
  int argc = 0;
  while (argv[argc] != nullptr) ++argc;
  rerun = Rerun{entry, argc, argv};
  HANDLE thread = CreateThread(nullptr, 0, RunAgain, nullptr, CREATE_SUSPENDED, nullptr);
  if (thread == nullptr) return static_cast<SystemError>(GetLastError());
  std::fflush(nullptr);
  ClearRunState();
  lockHandedOver = true;
  stopsHandedOver = true;
  ResumeThread(thread);
  CloseHandle(thread);
  ExitThread(0);
}

const char* OwnProgram() { return "the program's routine on a new thread"; }

// The service manager is told through the service's status (service_windows.cc).
void OpenNotifySocket() {}
void CloseNotifySocket() {}

}  // namespace nnotes
