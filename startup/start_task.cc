// The add-in task bracket of marlowd: task start, TaskMain, task end.
#include "startup/startup.h"

Status StartTask(int argc, char** argv) {
  Status status = InitTask(argc, argv);
  if (status != 0) return status;

  TaskModule module = 0;
  GetTaskModule(&module, 0, 0);
  status = TaskMain(module, argc, argv);
  return TermTask(status);
}
