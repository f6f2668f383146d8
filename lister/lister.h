// marlist's main routine: banner, configuration load and report.
#ifndef MARLOW_LISTER_LISTER_H_
#define MARLOW_LISTER_LISTER_H_

#include "startup/nnotes.h"

// Shows what the monitoring task would watch and forward; answers 0, or kConfigurationUnread
// when the configuration could not be read.
Status ListerMain(int argc, char** argv);

#endif  // MARLOW_LISTER_LISTER_H_
