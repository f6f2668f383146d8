// Entry point of marlist, the configuration lister.
#include "lister/lister.h"
#include "startup/startup.h"

static int EntryPoint(int argc, char** argv) {
  return RunWithRuntime(argc, argv, EntryPoint, ListerMain);
}

int main(int argc, char** argv) { return EntryPoint(argc, argv); }
