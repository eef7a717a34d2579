// Gives the memory of a burst of work back to the system once the burst is over.
//
// A look every half second at how much anonymous memory the process holds: when what
// is resident but free has grown since the last release and the process has gone
// quiet (or most of what it holds is free), the free pages go back. Under a steady
// load nothing is released, so pages are not given back only to be faulted in again;
// once the load ends, what it used goes back within a second.
#ifndef QUELLMARK_SERVICE_MEMORY_RELEASE_H_
#define QUELLMARK_SERVICE_MEMORY_RELEASE_H_

#include <cstddef>

#include "base/allocator_memory.h"

namespace boost::asio {
class io_context;
}

namespace quellmark::service {

// When a release pays. Not thread-safe: one task looks.
//
// What is resident but not in use is the anonymous memory less what the allocator has
// handed out (stacks and static data are counted in it too, and stay). A release is
// due when that has grown by kWorthReleasing since the last release left it, and the
// process is quiet (it used under a tenth of a CPU since the last look) or that is at
// least half of what is in use: a load still going on reuses what it frees at once,
// and giving its pages back would only fault them in again.
class MemoryReleasePolicy {
 public:
  static constexpr std::size_t kWorthReleasing = 4 << 20;

  // The figures at start, or right after a release.
  MemoryReleasePolicy(std::size_t anonymous, const AllocatorMemory& allocator) {
    Released(anonymous, allocator);
  }

  // Whether the allocator's figures are worth reading: without them, whether a release
  // could be due at all.
  bool MayBeDue(std::size_t anonymous) const {
    return anonymous >= left_after_release_ + kWorthReleasing;
  }
  bool Due(std::size_t anonymous, const AllocatorMemory& allocator, bool quiet) const;

  // Records what a release left resident and not in use.
  void Released(std::size_t anonymous, const AllocatorMemory& allocator) {
    left_after_release_ = residentFree(anonymous, allocator);
  }

 private:
  static std::size_t residentFree(std::size_t anonymous, const AllocatorMemory& allocator) {
    return anonymous > allocator.in_use ? anonymous - allocator.in_use : 0;
  }

  std::size_t left_after_release_ = 0;
};

// Starts the looks on `context`, for as long as it runs.
void StartMemoryRelease(boost::asio::io_context& context);

}  // namespace quellmark::service

#endif  // QUELLMARK_SERVICE_MEMORY_RELEASE_H_
