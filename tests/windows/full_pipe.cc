// A console that takes nothing, for the Windows tests: runs a program with its standard output
// and error on a pipe that is full and never read (full), or whose reader is gone (closed), and
// ends with the program's exit code. Usage: full_pipe full|closed PROGRAM [ARGUMENT...];
// standard input is NUL. The pipe is the system's own (CreatePipe), so that the program sees a
// pipe's room as Windows tells it.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

// argv quoted for CommandLineToArgvW, as the C library reads it back.
std::wstring Quote(const wchar_t* argument) {
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t* p = argument; *p != L'\0'; ++p) {
    if (*p == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(*p == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += *p;
  }
  quoted.append(backslashes * 2, L'\\');
  return quoted + L"\"";
}

int Fail(const char* what) {
  std::fprintf(stderr, "full_pipe: %s (%lu)\n", what, GetLastError());
  return 125;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  bool closed = argc >= 2 && std::wcscmp(argv[1], L"closed") == 0;
  if (argc < 3 || (!closed && std::wcscmp(argv[1], L"full") != 0)) {
    std::fprintf(stderr, "usage: full_pipe full|closed PROGRAM [ARGUMENT...]\n");
    return 125;
  }
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE reader = nullptr, writer = nullptr;
  if (!CreatePipe(&reader, &writer, &inherit, 4096)) return Fail("no pipe");
  SetHandleInformation(reader, HANDLE_FLAG_INHERIT, 0);
  // Filled without waiting: PIPE_NOWAIT writes what fits and nothing more.
  DWORD mode = PIPE_NOWAIT;
  if (!SetNamedPipeHandleState(writer, &mode, nullptr, nullptr)) return Fail("no PIPE_NOWAIT");
  char block[512];
  std::memset(block, 'x', sizeof block);
  for (DWORD written = 1; written > 0;) {
    written = 0;
    if (!WriteFile(writer, block, sizeof block, &written, nullptr)) break;
  }
  mode = PIPE_WAIT;
  if (!SetNamedPipeHandleState(writer, &mode, nullptr, nullptr)) return Fail("no PIPE_WAIT");
  if (closed) CloseHandle(reader);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE) return Fail("no NUL");
  std::wstring line;
  for (int i = 2; i < argc; ++i) line += (i > 2 ? L" " : L"") + Quote(argv[i]);
  STARTUPINFOW start = {};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = nul;
  start.hStdOutput = writer;
  start.hStdError = writer;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start,
                      &process))
    return Fail("the program did not start");
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 125;
  GetExitCodeProcess(process.hProcess, &code);
  return static_cast<int>(code);
}
