// malloc and its relatives, counted, then handed to glibc's own.
#include "allocation_counter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
// glibc's own entry points. Calling malloc from the replacements below would only lead back into
// them.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);
}

namespace {

// These have constant initializers, so they are ready even for allocations made before main()
// runs.
std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_allocations{0};
std::atomic<std::size_t> g_allocatedBytes{0};
std::atomic<std::size_t> g_frees{0};

void noteAllocation(std::size_t bytes)
{
    // Relaxed order is enough: the counters are plain tallies and no other data is published
    // through them.
    if (g_counting.load(std::memory_order_relaxed)) {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
        g_allocatedBytes.fetch_add(bytes, std::memory_order_relaxed);
    }
}

} // namespace

extern "C" {

void* malloc(std::size_t size) noexcept
{
    noteAllocation(size);
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) noexcept
{
    noteAllocation(count * size);
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, std::size_t size) noexcept
{
    // Counts as one call of the full new size, even when the block grows in place, and no free is
    // noted for the old block.
    noteAllocation(size);
    return __libc_realloc(pointer, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept
{
    noteAllocation(size);
    return __libc_memalign(alignment, size);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept
{
    noteAllocation(size);
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** pointer, std::size_t alignment, std::size_t size) noexcept
{
    noteAllocation(size);
    void* block = __libc_memalign(alignment, size);
    // Failure is reported through the return value, and the caller's pointer is left as it was.
    if (!block) {
        return ENOMEM;
    }
    *pointer = block;
    return 0;
}

void free(void* pointer) noexcept
{
    // Freeing null is not counted. Blocks allocated before counting began are, so frees can exceed
    // calls.
    if (pointer && g_counting.load(std::memory_order_relaxed)) {
        g_frees.fetch_add(1, std::memory_order_relaxed);
    }
    __libc_free(pointer);
}

} // extern "C"

namespace KemBench {

void startCountingAllocations()
{
    // Zeroed while counting is normally still off, so the flag goes up last.
    g_allocations.store(0);
    g_allocatedBytes.store(0);
    g_frees.store(0);
    g_counting.store(true);
}

Allocations stopCountingAllocations()
{
    // Switched off first, so that the three figures are read after counting has ended.
    g_counting.store(false);
    return Allocations{g_allocations.load(), g_allocatedBytes.load(), g_frees.load()};
}

} // namespace KemBench
