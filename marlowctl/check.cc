// marlowctl check: a stand-in until the configuration check is built.
#include <cstdio>

#include "marlowctl/commands.h"

int CheckCommand(int, char**) {
  std::fputs("marlowctl: check is not built yet\n", stderr);
  return 1;
}
