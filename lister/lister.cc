// marlist's main routine: banner, configuration load and report.
#include "lister/lister.h"

#include <cstdio>
#include <new>

#include "config/loader.h"
#include "config/model.h"
#include "config/report.h"
#include "startup/startup.h"

namespace {

// Each piece goes out at once, so the banner stands before anything the log writes later.
void WriteError(const char* text) {
  std::fputs(text, stderr);
  std::fflush(stderr);
}

}  // namespace

Status ListerMain(int, char**) {
  // 1. The forwarding list, zero-filled.
  ForwardList = new (std::nothrow) ForwardEntry[kForwardRows]();
  if (ForwardList == nullptr) {
    WriteError("DBG: cannot get memory!\n");
    return kNoMemoryAtStart;
  }

  // 2. The banner; __DATE__ has the form "Dec  1 1997" already.
  WriteError("Quomb: Tarvell Statistics Monitors and Event Thresholds\n");
  WriteError("version 1.0 on ");
  WriteError(__DATE__);
  WriteError("\n");

  // 3. Load and, only when that worked, report; the loader has logged why not. The status
  // tells a script that checks a configuration with the lister whether it could be read.
  Status status = 0;
  if (LoadConfiguration() == 0) PrintConfiguration();
  else status = kConfigurationUnread;

  // 4. Free the list.
  delete[] ForwardList;
  ForwardList = nullptr;

  // 5. Only an unread configuration is a failure.
  return status;
}
