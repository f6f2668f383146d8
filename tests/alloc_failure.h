// Makes the test program's heap run out on demand, to reach the out-of-memory paths.
#ifndef MARLOW_TESTS_ALLOC_FAILURE_H_
#define MARLOW_TESTS_ALLOC_FAILURE_H_

namespace alloc {

// From now on, allocations through operator new succeed `count` more times and then fail
// (nothrow forms answer none, the others throw std::bad_alloc) until Restore().
void FailAfter(long count);
void Restore();

}  // namespace alloc

#endif  // MARLOW_TESTS_ALLOC_FAILURE_H_
