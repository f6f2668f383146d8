// The task's console on Windows: the runtime's lines written as UTF-16 to a console and as UTF-8
// bytes to a pipe or file, the console's output code page UTF-8 while the runtime runs (so
// that the programs' own UTF-8 text reads right), and a write that a console or pipe holds for
// a whole second cancelled and that stream given up (pointed at NUL).
#include "platform/win32.h"

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>

#include "platform/os.h"

namespace nnotes {
namespace {

// The watchdog looks every quarter of a second while the task may write to the console, and
// gives the console up once one such stretch has lasted a whole second with a write in it
// that does not end.
constexpr DWORD kLookEveryMs = 250;
constexpr std::int64_t kStalledMs = 1000;
// How long the watchdog keeps freeing writes while the console is pointed at NUL.
constexpr int kGiveUpTries = 1000;

// The code page the console had before the runtime made it UTF-8; 0 when it did not.
UINT formerCodePage = 0;
// The streams given up (1 << 1 standard output, 1 << 2 standard error), and those of them that
// log.txt has heard of.
std::atomic<int> givenUp{0};
int reported = 0;
// How deep the task is in what may write to the console, and since when (GetTickCount64).
int guardDepth = 0;
std::atomic<std::uint64_t> watchedSince{0};
// The thread that writes (the task's) and the watchdog's own, made by OpenConsoleGuard when
// the console is one that can hold a write up.
HANDLE taskThread = nullptr;
HANDLE watchdog = nullptr;
HANDLE watchdogStop = nullptr;

// Whether the standard stream's handle is a console (a character device that answers
// GetConsoleMode), a pipe, or neither.
bool IsConsole(HANDLE handle) {
  DWORD mode;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
         GetFileType(handle) == FILE_TYPE_CHAR && GetConsoleMode(handle, &mode);
}
bool CanHoldWrites(DWORD which) {
  HANDLE handle = GetStdHandle(which);
  return IsConsole(handle) ||
         (handle != nullptr && handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_PIPE);
}

// Points the standard streams at NUL, for the C library and for the system alike.
DWORD WINAPI PointAtNul(void*) {
  int nul = _open("NUL", _O_WRONLY | _O_BINARY);
  if (nul < 0) return 1;
  for (int fd = 1; fd <= 2; ++fd) _dup2(nul, fd);
  _close(nul);
  HANDLE null = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (null != INVALID_HANDLE_VALUE) {
    SetStdHandle(STD_OUTPUT_HANDLE, null);
    SetStdHandle(STD_ERROR_HANDLE, null);
  }
  return 0;
}

// Gives the console up: the write that holds the task is cancelled, and the streams are
// pointed at NUL by a thread of their own, which must wait for the C library's lock of the
// stream that the task's write holds; the watchdog cancels the task's writes until it is done.
void GiveUp() {
  HANDLE pointing = CreateThread(nullptr, 0, PointAtNul, nullptr, 0, nullptr);
  for (int i = 0; i < kGiveUpTries; ++i) {
    CancelSynchronousIo(taskThread);
    if (pointing == nullptr || WaitForSingleObject(pointing, 1) == WAIT_OBJECT_0) break;
  }
  if (pointing != nullptr) CloseHandle(pointing);
  givenUp |= (1 << 1) | (1 << 2);
}

DWORD WINAPI Watch(void*) {
  while (WaitForSingleObject(watchdogStop, kLookEveryMs) == WAIT_TIMEOUT) {
    std::uint64_t since = watchedSince;
    if (since == 0 || givenUp != 0 ||
        static_cast<std::int64_t>(GetTickCount64() - since) < kStalledMs) {
      continue;
    }
    // Only a write under way is cancelled; a routine that is merely slow goes on.
    if (CancelSynchronousIo(taskThread)) GiveUp();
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
  if (!CanHoldWrites(STD_OUTPUT_HANDLE) && !CanHoldWrites(STD_ERROR_HANDLE)) return;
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

ConsoleWatch::ConsoleWatch() {
  if (guardDepth++ == 0) watchedSince = GetTickCount64();
}

ConsoleWatch::~ConsoleWatch() {
  if (--guardDepth > 0) return;
  watchedSince = 0;
  SayConsoleGivenUp();
}

void WriteConsole(std::FILE* stream, std::string_view text) {
  if (givenUp != 0) return;
  ConsoleWatch watch;
  HANDLE handle = GetStdHandle(stream == stdout ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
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
