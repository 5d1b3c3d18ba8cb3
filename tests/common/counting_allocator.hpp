// Counts the global allocations and frees made while an AllocationCount
// lives, on any thread. A test binary that uses it links counting_allocator.cpp, which
// replaces the global allocation functions for that binary.
#pragma once

#include <cstddef>

namespace vh::testing {

class AllocationCount {
  public:
    AllocationCount();
    ~AllocationCount();
    AllocationCount(const AllocationCount&) = delete;
    AllocationCount& operator=(const AllocationCount&) = delete;

    long count() const;
    long frees() const; // of memory, not of null pointers
    std::size_t largest() const;
};

} // namespace vh::testing
