// Counts the allocations of a piece of work: linking allocation_counter.cpp into a program
// replaces malloc and its relatives for the whole process. Qt's strings, byte arrays and JSON
// containers allocate with malloc directly, and operator new reaches malloc too, so one counter
// sees both. Not for sanitizer builds, whose allocators must see every call. The counter is
// global: count on one thread at a time.
#pragma once

#include <cstddef>
#include <utility>

namespace KemBench {

/// What a piece of work allocated: calls to malloc and its relatives, the bytes they asked
/// for, and the calls to free.
struct Allocations
{
    std::size_t calls = 0;
    std::size_t bytes = 0;
    std::size_t frees = 0;
};

/// Zeroes the counts and starts counting.
void startCountingAllocations();
/// Stops counting; what was counted since startCountingAllocations().
Allocations stopCountingAllocations();

/// What \a work allocates, counted on the calling thread's behalf (the counter is global).
template <typename Work>
Allocations countAllocations(Work&& work)
{
    startCountingAllocations();
    std::forward<Work>(work)();
    return stopCountingAllocations();
}

} // namespace KemBench
