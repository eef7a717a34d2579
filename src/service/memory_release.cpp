#include "service/memory_release.h"

#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <utility>

#include "base/ticker.h"

namespace quellmark::service {
namespace {

// Often enough that memory is back within a second of a burst's end; a look costs a
// read of /proc/self/statm, and the allocator's figures only once memory has grown.
constexpr std::chrono::milliseconds kLookPeriod{500};
// A process that used less CPU than this between two looks is not serving a load.
constexpr std::chrono::microseconds kQuietCPU = kLookPeriod / 10;

// The CPU time the process has used, on every thread.
std::chrono::microseconds processCPUTime() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto time = [](const timeval& value) {
    return std::chrono::seconds(value.tv_sec) + std::chrono::microseconds(value.tv_usec);
  };
  return time(usage.ru_utime) + time(usage.ru_stime);
}

boost::asio::awaitable<void> releaseAfterBursts(boost::asio::steady_timer timer) {
  MemoryReleasePolicy policy(ResidentAnonymousBytes(), ReadAllocatorMemory());
  Ticker ticker(std::move(timer), kLookPeriod);
  auto cpu_time = processCPUTime();
  for (;;) {
    co_await ticker.Tick();
    const auto cpu_time_before = std::exchange(cpu_time, processCPUTime());
    const bool quiet = cpu_time - cpu_time_before < kQuietCPU;
    const std::size_t anonymous = ResidentAnonymousBytes();
    // The allocator's figures walk every arena under its lock: only when they may tell
    // that a release is due.
    if (!policy.MayBeDue(anonymous)) continue;
    if (!policy.Due(anonymous, ReadAllocatorMemory(), quiet)) continue;
    ReleaseFreeMemory();
    policy.Released(ResidentAnonymousBytes(), ReadAllocatorMemory());
  }
}

}  // namespace

bool MemoryReleasePolicy::Due(std::size_t anonymous, const AllocatorMemory& allocator,
                              bool quiet) const {
  const std::size_t resident_free = residentFree(anonymous, allocator);
  // An allocator that gives no figures (a sanitizer's) has nothing to release.
  return allocator.free >= kWorthReleasing &&
         resident_free >= left_after_release_ + kWorthReleasing &&
         (quiet || resident_free >= allocator.in_use / 2);
}

void StartMemoryRelease(boost::asio::io_context& context) {
  boost::asio::co_spawn(context, releaseAfterBursts(boost::asio::steady_timer(context)),
                        boost::asio::detached);
}

}  // namespace quellmark::service
