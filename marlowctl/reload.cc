// marlowctl reload: has the running marlowd of the data directory read its configuration afresh,
// and waits until its new run has made its first pass.
#include <cstdio>
#include <cstring>

#include "marlowctl/commands.h"
#include "startup/nnotes.h"

namespace {

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsageError = 64;
constexpr const char* kUsage = "usage: marlowctl reload\n";
constexpr const char* kTask = "marlowd";
// The new run reads its configuration and makes its first pass at once; a forwarded command of
// that pass may take a while, which is as long as this waits.
constexpr std::uint32_t kWaitMs = 60000;

}  // namespace

int ReloadCommand(int argc, char** argv) {
  // 1. The command takes no arguments.
  if (argc == 1 && (std::strcmp(argv[0], "--help") == 0 || std::strcmp(argv[0], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return kDone;
  }
  if (argc > 0) {
    std::fprintf(stderr, "marlowctl reload: unexpected argument '%s'\n%s", argv[0], kUsage);
    return kUsageError;
  }

  // 2. The runtime, for the data directory; then the reload, and the wait for its first pass.
  char text[256];
  Status status = InitRuntime(argc, argv);
  std::uint32_t pid = 0;
  if (status == 0) {
    status = ReloadTask(kTask, kWaitMs, &pid);
    TermRuntime();
  }

  // 3. What came of it.
  if (status == 0) {
    std::printf("marlowd (process %lu) has read its configuration afresh and made its first pass\n",
                static_cast<unsigned long>(pid));
    std::fflush(stdout);
    return kDone;
  }
  LoadErrorText(status, text, sizeof text);
  if (pid != 0) {
    std::fprintf(stderr, "marlowctl reload: marlowd (process %lu): %s (log.txt says more)\n",
                 static_cast<unsigned long>(pid), text);
  } else {
    std::fprintf(stderr, "marlowctl reload: marlowd: %s\n", text);
  }
  std::fflush(stderr);
  return kFailed;
}
