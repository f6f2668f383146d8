// A stand-in entry point for end-to-end tests of "marlowctl check": the check command alone.
#include "marlowctl/commands.h"

int main(int argc, char** argv) { return CheckCommand(argc - 1, argv + 1); }
