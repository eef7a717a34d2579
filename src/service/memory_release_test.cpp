#include "service/memory_release.h"

#include <gtest/gtest.h>

namespace quellmark::service {
namespace {

constexpr std::size_t kMiB = 1 << 20;

// At rest: 2 MiB anonymous, 1 MiB of it handed out by the allocator.
MemoryReleasePolicy AtRest() { return MemoryReleasePolicy(2 * kMiB, {.in_use = kMiB, .free = 0}); }

TEST(MemoryReleasePolicyTest, DueOnceABurstHasLeftMuchResidentAndFree) {
  struct Case {
    const char* name;
    std::size_t anonymous;
    AllocatorMemory allocator;
    bool quiet;
    bool due;
  } cases[] = {
      {"at rest", 2 * kMiB, {.in_use = kMiB, .free = kMiB}, true, false},
      {"after a burst", 40 * kMiB, {.in_use = 3 * kMiB, .free = 60 * kMiB}, true, true},
      {"the last probes of a burst",
       40 * kMiB,
       {.in_use = 3 * kMiB, .free = 60 * kMiB},
       false,
       true},
      {"half as much free as in use",
       60 * kMiB,
       {.in_use = 40 * kMiB, .free = 20 * kMiB},
       false,
       true},
      {"a load going on", 80 * kMiB, {.in_use = 60 * kMiB, .free = 20 * kMiB}, false, false},
      {"a large state, quiet", 80 * kMiB, {.in_use = 60 * kMiB, .free = 20 * kMiB}, true, true},
      {"grown, but in use", 40 * kMiB, {.in_use = 38 * kMiB, .free = kMiB}, true, false},
      {"free, but already given back", 4 * kMiB, {.in_use = kMiB, .free = 60 * kMiB}, true, false},
      {"an allocator that gives no figures", 40 * kMiB, {}, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AtRest().Due(c.anonymous, c.allocator, c.quiet), c.due) << c.name;
  }
}

TEST(MemoryReleasePolicyTest, WhatAReleaseLeftCountsOnlyUntilTheNextBurst) {
  MemoryReleasePolicy policy = AtRest();
  EXPECT_FALSE(policy.MayBeDue(4 * kMiB));
  EXPECT_TRUE(policy.MayBeDue(6 * kMiB));
  // A release in the middle of a burst: 30 MiB in use, 2 MiB resident and free left.
  policy.Released(32 * kMiB, {.in_use = 30 * kMiB, .free = 10 * kMiB});
  EXPECT_FALSE(policy.Due(34 * kMiB, {.in_use = 30 * kMiB, .free = 10 * kMiB}, true));
  // The burst ends: what it used is free, though the process has not grown since.
  EXPECT_TRUE(policy.MayBeDue(32 * kMiB));
  EXPECT_TRUE(policy.Due(32 * kMiB, {.in_use = 2 * kMiB, .free = 40 * kMiB}, true));
  // A release that leaves 8 MiB resident (pages it cannot reach) is not tried again for
  // those alone.
  policy.Released(10 * kMiB, {.in_use = 2 * kMiB, .free = 40 * kMiB});
  EXPECT_FALSE(policy.Due(10 * kMiB, {.in_use = 2 * kMiB, .free = 40 * kMiB}, true));
  EXPECT_TRUE(policy.Due(14 * kMiB, {.in_use = 2 * kMiB, .free = 40 * kMiB}, true));
}

}  // namespace
}  // namespace quellmark::service
