// What the process's allocator holds, and handing what it holds free back to the
// system. After a burst of probes, the memory they used is free again but stays with
// the allocator: glibc returns a heap's pages only from its top, and each event loop's
// thread allocates from an arena of its own, so without a release the process keeps
// its peak for good.
#ifndef QUELLMARK_BASE_ALLOCATOR_MEMORY_H_
#define QUELLMARK_BASE_ALLOCATOR_MEMORY_H_

#include <cstddef>

namespace quellmark {

struct AllocatorMemory {
  std::size_t in_use = 0;  // bytes handed out and not yet freed
  std::size_t free = 0;    // bytes the allocator keeps for reuse
};

// The allocator's figures over all its arenas; zeros where the allocator does not say
// (a sanitizer's allocator). Takes each arena's lock in turn: for a periodic look, not
// for a hot path.
AllocatorMemory ReadAllocatorMemory();

// The anonymous memory resident now (the heap, arenas, stacks; not the program's and
// libraries' file pages), in bytes; 0 when /proc cannot be read.
std::size_t ResidentAnonymousBytes();

// Sets the allocator up so that free memory can be given back: a free block at the top
// of a thread's arena is returned once it exceeds 1 MiB, and blocks of 1 MiB and more
// are mapped on their own. By default glibc raises both thresholds after every large
// block it frees, up to 32 and 64 MiB, and ReleaseFreeMemory cannot reach the top of a
// thread's arena. Call once, at start.
void KeepFreeMemoryReturnable();

// Gives the free pages of every arena back to the system; the allocator keeps its
// bookkeeping and faults them in again when they are next used.
void ReleaseFreeMemory();

}  // namespace quellmark

#endif  // QUELLMARK_BASE_ALLOCATOR_MEMORY_H_
