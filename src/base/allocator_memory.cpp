#include "base/allocator_memory.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string_view>

#include "base/file.h"

namespace quellmark {

AllocatorMemory ReadAllocatorMemory() {
#if defined(__GLIBC__)
  const struct mallinfo2 info = ::mallinfo2();
  // Memory mapped for a single large block is in use while it lives and goes back to
  // the system when it is freed.
  return {.in_use = info.uordblks + info.hblkhd, .free = info.fordblks};
#else
  return {};
#endif
}

std::size_t ResidentAnonymousBytes() {
  // statm: size resident shared text lib data dt, in pages; resident less shared is
  // the anonymous part.
  const auto text = ReadWholeFile("/proc/self/statm");
  if (!text) return 0;
  std::string_view rest = *text;
  std::size_t pages[3] = {};
  for (std::size_t& value : pages) {
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (error != std::errc()) return 0;
    rest.remove_prefix(end - rest.data());
  }
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return pages[1] > pages[2] ? (pages[1] - pages[2]) * page : 0;
}

void KeepFreeMemoryReturnable() {
#if defined(__GLIBC__)
  constexpr int kThreshold = 1 << 20;
  ::mallopt(M_TRIM_THRESHOLD, kThreshold);
  ::mallopt(M_MMAP_THRESHOLD, kThreshold);
#endif
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace quellmark
