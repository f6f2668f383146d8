// The task's console on Windows: the runtime's lines written as UTF-16 to a console and as UTF-8
// bytes to a pipe or file, the console's output code page UTF-8 while the runtime runs (so
// that the programs' own UTF-8 text reads right), and a pipe that takes nothing for a whole
// second given up: the write it holds cancelled, and the stream pointed at NUL.
#include "platform/win32.h"

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "platform/os.h"

namespace nnotes {
namespace {

// The watchdog looks at the console every quarter of a second while the task may write to it and
// gives up a pipe found full at five looks in a row: one that took nothing for a whole second.
constexpr DWORD kLookEveryMs = 250;
constexpr int kFullLooksToGiveUp = 5;
// How long the watchdog keeps freeing writes while a stream is pointed at NUL, in looks of 1 ms.
constexpr int kGiveUpTries = 1000;

// The code page the console had before the runtime made it UTF-8; 0 when it did not.
UINT formerCodePage = 0;
// The streams given up (1 << 1 standard output, 1 << 2 standard error), and those of them that
// log.txt has heard of.
std::atomic<int> givenUp{0};
int reported = 0;
// How deep the task is in what may write to the console; the watchdog looks while above 0.
int guardDepth = 0;
std::atomic<bool> watched{false};
// The thread that writes (the task's) and the watchdog's own, made by OpenConsoleGuard when
// standard output or error is a pipe, the one kind of console that can hold a write up and
// say so.
HANDLE taskThread = nullptr;
HANDLE watchdog = nullptr;
HANDLE watchdogStop = nullptr;

// Whether handle is a console: a character device that answers GetConsoleMode.
bool IsConsole(HANDLE handle) {
  DWORD mode;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
         GetFileType(handle) == FILE_TYPE_CHAR && GetConsoleMode(handle, &mode);
}

HANDLE StreamHandle(int fd) { return GetStdHandle(fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE); }

bool IsPipe(HANDLE handle) {
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_PIPE;
}

// What NtQueryInformationFile tells of a pipe's end (FilePipeLocalInformation, class 24).
struct PipeLocalInformation {
  ULONG type, configuration, maximumInstances, currentInstances, inboundQuota, readDataAvailable,
      outboundQuota, writeQuotaAvailable, state, end;
};
struct StatusBlock {
  void* status;
  ULONG_PTR information;
};
using QueryFile = LONG(WINAPI*)(HANDLE, StatusBlock*, void*, ULONG, ULONG);

// Whether the pipe at handle has no room for a write now, as the system tells it.
bool TakesNothing(HANDLE handle) {
  static QueryFile query = reinterpret_cast<QueryFile>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationFile")));
  if (query == nullptr || !IsPipe(handle)) return false;
  PipeLocalInformation pipe = {};
  StatusBlock block = {};
  return query(handle, &block, &pipe, sizeof pipe, 24) >= 0 && pipe.outboundQuota > 0 &&
         pipe.writeQuotaAvailable == 0;
}

// Points standard output or error (fd, as a parameter) at NUL, for the C library and for the
// system alike.
DWORD WINAPI PointAtNul(void* which) {
  int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(which));
  int nul = _open("NUL", _O_WRONLY | _O_BINARY);
  if (nul < 0) return 1;
  _dup2(nul, fd);
  _close(nul);
  HANDLE null = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (null != INVALID_HANDLE_VALUE)
    SetStdHandle(fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE, null);
  return 0;
}

// Gives the stream fd up: the write that holds the task is cancelled, and the stream is pointed
// at NUL by a thread of its own, which must wait for the C library's lock of the stream that the
// task's write holds; the watchdog cancels the task's writes until that is done.
void GiveUp(int fd) {
  HANDLE pointing = CreateThread(nullptr, 0, PointAtNul,
                                 reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)), 0, nullptr);
  for (int i = 0; i < kGiveUpTries; ++i) {
    CancelSynchronousIo(taskThread);
    if (pointing == nullptr || WaitForSingleObject(pointing, 1) == WAIT_OBJECT_0) break;
  }
  if (pointing != nullptr) CloseHandle(pointing);
}

DWORD WINAPI Watch(void*) {
  int fullLooks[3] = {0, 0, 0};
  while (WaitForSingleObject(watchdogStop, kLookEveryMs) == WAIT_TIMEOUT) {
    int due = 0;
    for (int fd = 1; fd <= 2; ++fd) {
      bool full = watched && (givenUp & (1 << fd)) == 0 && TakesNothing(StreamHandle(fd));
      fullLooks[fd] = full ? fullLooks[fd] + 1 : 0;
      if (fullLooks[fd] >= kFullLooksToGiveUp) {
        due |= 1 << fd;
        fullLooks[fd] = 0;
      }
    }
    // The streams of one look are given up together and told so at once, in one line of
    // log.txt: the task, freed from its write on the first, would otherwise tell of it alone.
    for (int fd = 1; fd <= 2; ++fd)
      if ((due & (1 << fd)) != 0) GiveUp(fd);
    givenUp |= due;
  }
  return 0;
}

}  // namespace

// UTF-8 text on a console reads right only with the console's output code page UTF-8; the
// console's own is given back when the runtime ends.
void StartConsole() {
  if (IsConsole(GetStdHandle(STD_OUTPUT_HANDLE)) || IsConsole(GetStdHandle(STD_ERROR_HANDLE))) {
    UINT current = GetConsoleOutputCP();
    if (current != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) formerCodePage = current;
  }
}

void OpenConsoleGuard() {
  if (watchdog != nullptr) return;
  if (!IsPipe(StreamHandle(1)) && !IsPipe(StreamHandle(2))) return;
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &taskThread,
                       0, FALSE, DUPLICATE_SAME_ACCESS)) {
    taskThread = nullptr;
    return;
  }
  watchdogStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (watchdogStop != nullptr) watchdog = CreateThread(nullptr, 0, Watch, nullptr, 0, nullptr);
  if (watchdog == nullptr) {
    if (watchdogStop != nullptr) CloseHandle(watchdogStop);
    CloseHandle(taskThread);
    watchdogStop = nullptr;
    taskThread = nullptr;
  }
}

void CloseConsoleGuard() {
  if (watchdog != nullptr) {
    SetEvent(watchdogStop);
    WaitForSingleObject(watchdog, INFINITE);
    CloseHandle(watchdog);
    CloseHandle(watchdogStop);
    CloseHandle(taskThread);
    watchdog = watchdogStop = taskThread = nullptr;
  }
  if (formerCodePage != 0) SetConsoleOutputCP(formerCodePage);
  formerCodePage = 0;
  givenUp = 0;
  reported = 0;
}

void BeginConsoleWatch() {
  if (guardDepth++ == 0) watched = true;
}

void EndConsoleWatch() {
  if (--guardDepth > 0) return;
  watched = false;
  SayConsoleGivenUp();
}

ConsoleWatch::ConsoleWatch() { BeginConsoleWatch(); }

ConsoleWatch::~ConsoleWatch() { EndConsoleWatch(); }

void WriteConsole(std::FILE* stream, std::string_view text) {
  ConsoleWatch watch;
  HANDLE handle = StreamHandle(stream == stdout ? 1 : 2);
  if (IsConsole(handle)) {
    // What the program wrote before goes first.
    std::fflush(stream);
    std::wstring wide = Wide(text);
    DWORD written = 0;
    WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

int TakeConsoleGivenUp() {
  int fresh = givenUp & ~reported;
  reported |= fresh;
  return fresh;
}

}  // namespace nnotes
