/*
 * Replaces the global operator new and delete with malloc and free plus a per-thread countdown,
 * which FailingAllocations sets and its destructor turns off.
 */
#include "failing_allocation.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace {

// Allocations left before the first failure; negative while no failure is asked for.
thread_local long allocations_left = -1;

void* allocate(size_t size) {
  // With a countdown of 2, two allocations succeed and bring it to 0, and the third one throws.
  if (allocations_left == 0) throw std::bad_alloc();
  if (allocations_left > 0) --allocations_left;
  // A zero-byte request asks malloc for one byte, so a success is never null.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace testing_support {

FailingAllocations::FailingAllocations(size_t after) { allocations_left = static_cast<long>(after); }
FailingAllocations::~FailingAllocations() { allocations_left = -1; }

size_t heap_bytes_in_use() { return mallinfo2().uordblks; }

}  // namespace testing_support
