// Databases and documents of the runtime: read-only SQLite files in the data directory.
#include "platform/internal.h"

namespace nnotes {

void CountOpenHandles(int* databases, int* documents) {
  *databases = 0;
  *documents = 0;
}

void ReleaseData() {}

}  // namespace nnotes
