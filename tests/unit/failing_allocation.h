// Allocation failures on demand: while a `FailingAllocations` is alive on a thread, that thread's
// operator new throws std::bad_alloc from its `after`-th allocation on (0: the next one). The
// unit tests' binary replaces the global allocation functions for this (failing_allocation.cpp).
#pragma once

#include <cstddef>

namespace testing_support {

class FailingAllocations {
 public:
  explicit FailingAllocations(size_t after = 0);
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
};

// Bytes in use on the C heap (malloc's own count), which also sees what C libraries allocate.
size_t heap_bytes_in_use();

}  // namespace testing_support
