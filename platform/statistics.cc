// Statistics of the runtime: the host's figures, the statistics store and this process's own.
#include "platform/internal.h"

namespace nnotes {

void ReleaseStatistics() {}

}  // namespace nnotes
