// Replaces the global operator new of the test program with one that can be told to fail.
#include "tests/alloc_failure.h"

#include <cstdlib>
#include <new>

namespace {

long remaining = -1;   // allocations left before failing; -1: never fail. Written by FailAfter/Restore.

void* Allocate(std::size_t size) {
  if (remaining == 0) return nullptr;
  if (remaining > 0) --remaining;
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

namespace alloc {
void FailAfter(long count) { remaining = count; }
void Restore() { remaining = -1; }
}  // namespace alloc

void* operator new(std::size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
