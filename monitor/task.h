// The monitoring task: TaskMain (declared with the start-up frame) and its monitoring pass.
#ifndef MARLOW_MONITOR_TASK_H_
#define MARLOW_MONITOR_TASK_H_

#include "startup/startup.h"

// Traverses the statistics of every monitored facility, in table order, with EvaluateStatistic;
// a facility whose traversal fails is passed over.
void RunMonitoringPass();

#endif  // MARLOW_MONITOR_TASK_H_
