// Entry point of marlowd, the monitoring add-in task.
#include "startup/startup.h"

static int EntryPoint(int argc, char** argv) {
  return RunWithRuntime(argc, argv, EntryPoint, StartTask);
}

int main(int argc, char** argv) { return EntryPoint(argc, argv); }
