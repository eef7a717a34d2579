#include "service/memory_release.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "base/ticker.h"

namespace quellmark::service {
namespace {

// Often enough that memory is back within a second of a burst's end; a look costs a
// read of /proc/self/statm, and the allocator's figures only once memory has grown.
constexpr std::chrono::milliseconds kLookPeriod{500};

boost::asio::awaitable<void> releaseAfterBursts(boost::asio::steady_timer timer) {
  MemoryReleasePolicy policy(ResidentAnonymousBytes(), ReadAllocatorMemory());
  Ticker ticker(std::move(timer), kLookPeriod);
  for (;;) {
    co_await ticker.Tick();
    const std::size_t anonymous = ResidentAnonymousBytes();
    // The allocator's figures walk every arena under its lock: only when they may tell
    // that a release is due.
    if (!policy.MayBeDue(anonymous)) continue;
    if (!policy.Due(anonymous, ReadAllocatorMemory())) continue;
    ReleaseFreeMemory();
    policy.Released(ResidentAnonymousBytes(), ReadAllocatorMemory());
  }
}

}  // namespace

bool MemoryReleasePolicy::Due(std::size_t anonymous, const AllocatorMemory& allocator) const {
  const std::size_t resident_free = residentFree(anonymous, allocator);
  // An allocator that gives no figures (a sanitizer's) has nothing to release.
  return allocator.free >= kWorthReleasing &&
         resident_free >= left_after_release_ + kWorthReleasing &&
         resident_free >= allocator.in_use / 2;
}

void StartMemoryRelease(boost::asio::io_context& context) {
  boost::asio::co_spawn(context, releaseAfterBursts(boost::asio::steady_timer(context)),
                        boost::asio::detached);
}

}  // namespace quellmark::service
