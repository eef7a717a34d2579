#include "base/usable_cpus.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace quellmark {
namespace {

TEST(CPUMaxQuotaTest, RoundsUpAndKnowsNoBound) {
  struct Case {
    std::string_view text;
    std::optional<unsigned> cpus;
  } cases[] = {
      {"200000 100000\n", 2u},  {"150000 100000\n", 2u},  // one and a half CPUs keep two loops half
                                                          // busy
      {"50000 100000", 1u},     {"1000 1000000\n", 1u},      {"max 100000\n", std::nullopt},
      {"", std::nullopt},       {"0 100000", std::nullopt},  {"100000 0", std::nullopt},
      {"100000", std::nullopt}, {"-1 100000", std::nullopt}, {"100000 100000 extra", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CPUMaxQuota(c.text), c.cpus) << c.text;
}

TEST(UnifiedCgroupTest, FindsTheMountAndThePath) {
  // A hybrid host: the v1 controllers first, the unified hierarchy beside them.
  constexpr std::string_view kMountinfo =
      "25 30 0:23 / /sys rw,nosuid,nodev,noexec,relatime shared:7 - sysfs sysfs rw\n"
      "33 25 0:28 / /sys/fs/cgroup/cpu rw,relatime shared:10 - cgroup cgroup rw,cpu\n"
      "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime shared:11 - cgroup2 cgroup2 rw\n";
  EXPECT_EQ(UnifiedCgroupMount(kMountinfo), "/sys/fs/cgroup/unified");
  EXPECT_EQ(UnifiedCgroupMount("33 25 0:28 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw\n"),
            std::nullopt);
  // Optional fields of any number stand before the separator.
  EXPECT_EQ(UnifiedCgroupMount("1 2 0:3 / /cg rw shared:1 master:2 - cgroup2 none rw"), "/cg");

  EXPECT_EQ(UnifiedCgroupPath("4:memory:/x\n0::/system.slice/q.service\n"),
            "/system.slice/q.service");
  EXPECT_EQ(UnifiedCgroupPath("0::/\n"), "/");
  EXPECT_EQ(UnifiedCgroupPath("4:memory:/x\n1:cpu:/\n"), std::nullopt);
}

class CgroupCPUQuotaTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "quellmark-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    mount_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(mount_); }

  // Makes the cgroup at `path` under the mount, with a cpu.max when `cpu_max` is given.
  void Cgroup(const std::string& path, std::string_view cpu_max = {}) {
    std::filesystem::create_directories(mount_ + path);
    if (!cpu_max.empty()) std::ofstream(mount_ + path + "/cpu.max") << cpu_max;
  }

  std::string mount_;
};

TEST_F(CgroupCPUQuotaTest, TheLowestQuotaOnTheWayUpHolds) {
  Cgroup("/kube/pod", "max 100000\n");
  Cgroup("/kube/pod/box", "400000 100000\n");
  Cgroup("/kube", "250000 100000\n");
  EXPECT_EQ(CgroupCPUQuota(mount_, "/kube/pod/box"), 3u);
  EXPECT_EQ(CgroupCPUQuota(mount_, "/kube/pod"), 3u);
}

TEST_F(CgroupCPUQuotaTest, NoQuotaAnywhereIsNoBound) {
  Cgroup("/system.slice/q.service", "max 100000\n");
  EXPECT_EQ(CgroupCPUQuota(mount_, "/system.slice/q.service"), std::nullopt);
  EXPECT_EQ(CgroupCPUQuota(mount_, "/"), std::nullopt);
}

TEST_F(CgroupCPUQuotaTest, AContainersOwnLimitCountsWhereItsPathIsHidden) {
  // Without a cgroup namespace, a container sees the host's path of its cgroup, while
  // its mount shows only its own cgroup, whose limit sits at the mount's root.
  std::ofstream(mount_ + "/cpu.max") << "100000 100000\n";
  EXPECT_EQ(CgroupCPUQuota(mount_, "/docker/0123abcd"), 1u);
  EXPECT_EQ(CgroupCPUQuota(mount_, "/"), 1u);
}

TEST(UsableCPUsTest, NeverMoreThanTheAffinityMaskAllows) {
  cpu_set_t set;
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  const unsigned usable = UsableCPUs();
  EXPECT_GE(usable, 1u);
  EXPECT_LE(usable, static_cast<unsigned>(CPU_COUNT(&set)));
}

}  // namespace
}  // namespace quellmark
