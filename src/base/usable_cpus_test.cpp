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
      {"200000 100000\n", 2u},
      {"150000 100000\n", 2u},  // one and a half CPUs keep two loops half
                                // busy
      {"50000 100000", 1u},
      {"1000 1000000\n", 1u},
      {"max 100000\n", std::nullopt},
      {"", std::nullopt},
      {"0 100000", std::nullopt},
      {"100000 0", std::nullopt},
      {"100000", std::nullopt},
      {"-1 100000", std::nullopt},
      {"100000 100000 extra", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CPUMaxQuota(c.text), c.cpus) << c.text;
}

TEST(CFSQuotaTest, TheV1PairRoundsUpAndMinusOneIsNoBound) {
  EXPECT_EQ(CFSQuota("150000\n", "100000\n"), 2u);
  EXPECT_EQ(CFSQuota("100000\n", "100000\n"), 1u);
  EXPECT_EQ(CFSQuota("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(CFSQuota("", "100000\n"), std::nullopt);
  EXPECT_EQ(CFSQuota("50000\n", "0\n"), std::nullopt);
}

// A host that mixes both: the v1 controllers first, the unified hierarchy beside them.
constexpr std::string_view kMixedMountinfo =
    "25 30 0:23 / /sys rw,nosuid,nodev,noexec,relatime shared:7 - sysfs sysfs rw\n"
    "33 25 0:28 / /sys/fs/cgroup/cpu rw,relatime shared:10 - cgroup cgroup rw,cpu\n"
    "34 25 0:29 / /sys/fs/cgroup/cpuacct rw,relatime shared:11 - cgroup cgroup rw,cpuacct\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime shared:12 - cgroup2 cgroup2 rw\n";

TEST(CgroupMountTest, FindsEachHierarchyWithWhatItShows) {
  struct Case {
    std::string_view mountinfo;
    CgroupVersion version;
    std::optional<std::string> point, root;
  } cases[] = {
      {kMixedMountinfo, CgroupVersion::kUnified, "/sys/fs/cgroup/unified", "/"},
      // "cpuacct" alone is not the cpu controller.
      {kMixedMountinfo, CgroupVersion::kV1, "/sys/fs/cgroup/cpu", "/"},
      {"1 2 0:3 / /c rw - cgroup cgroup rw,cpu,cpuacct\n", CgroupVersion::kV1, "/c", "/"},
      {"33 25 0:28 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n", CgroupVersion::kUnified,
       std::nullopt, std::nullopt},
      // Optional fields of any number stand before the separator.
      {"1 2 0:3 / /cg rw shared:1 master:2 - cgroup2 none rw", CgroupVersion::kUnified, "/cg", "/"},
      // A container given its own cgroup, under a mount point with a space in it.
      {"1 2 0:3 /kube/pod /sys/fs/my\\040cgroup rw - cgroup2 cgroup2 rw", CgroupVersion::kUnified,
       "/sys/fs/my cgroup", "/kube/pod"},
  };
  for (const auto& c : cases) {
    const auto mount = FindCgroupMount(c.mountinfo, c.version);
    ASSERT_EQ(mount.has_value(), c.point.has_value()) << c.mountinfo;
    if (!mount) continue;
    EXPECT_EQ(mount->point, *c.point) << c.mountinfo;
    EXPECT_EQ(mount->root, *c.root) << c.mountinfo;
  }
}

TEST(CgroupPathTest, FindsThePathInEachHierarchy) {
  constexpr std::string_view kProcCgroup =
      "4:memory:/x\n2:cpuacct:/y\n1:cpu,cpuacct:/system.slice/q.service\n0::/u/q\n";
  EXPECT_EQ(FindCgroupPath(kProcCgroup, CgroupVersion::kUnified), "/u/q");
  EXPECT_EQ(FindCgroupPath(kProcCgroup, CgroupVersion::kV1), "/system.slice/q.service");
  EXPECT_EQ(FindCgroupPath("0::/\n", CgroupVersion::kUnified), "/");
  EXPECT_EQ(FindCgroupPath("4:memory:/x\n2:cpuacct:/y\n", CgroupVersion::kV1), std::nullopt);
  EXPECT_EQ(FindCgroupPath("4:memory:/x\n", CgroupVersion::kUnified), std::nullopt);
}

class CgroupCPUQuotaTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "quellmark-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    mount_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(mount_); }

  // Makes the cgroup at `path` under the mount point, with a cpu.max when `cpu_max` is
  // given.
  void Cgroup(const std::string& path, std::string_view cpu_max = {}) {
    std::filesystem::create_directories(mount_ + path);
    if (!cpu_max.empty()) std::ofstream(mount_ + path + "/cpu.max") << cpu_max;
  }

  std::optional<unsigned> Quota(std::string_view path, std::string root = "/") {
    return CgroupCPUQuota({mount_, std::move(root)}, path, CgroupVersion::kUnified);
  }

  std::string mount_;
};

TEST_F(CgroupCPUQuotaTest, TheLowestQuotaOnTheWayUpHolds) {
  Cgroup("/kube/pod", "max 100000\n");
  Cgroup("/kube/pod/box", "400000 100000\n");
  Cgroup("/kube", "250000 100000\n");
  EXPECT_EQ(Quota("/kube/pod/box"), 3u);
  EXPECT_EQ(Quota("/kube/pod"), 3u);
}

TEST_F(CgroupCPUQuotaTest, NoQuotaAnywhereIsNoBound) {
  Cgroup("/system.slice/q.service", "max 100000\n");
  EXPECT_EQ(Quota("/system.slice/q.service"), std::nullopt);
  EXPECT_EQ(Quota("/"), std::nullopt);
}

TEST_F(CgroupCPUQuotaTest, AContainersOwnLimitCountsWhereItsPathIsHidden) {
  // Without a cgroup namespace, a container sees the host's path of its cgroup, while
  // its mount shows only its own cgroup, whose limit sits at the mount's root.
  std::ofstream(mount_ + "/cpu.max") << "100000 100000\n";
  EXPECT_EQ(Quota("/docker/0123abcd"), 1u);
  EXPECT_EQ(Quota("/"), 1u);
}

TEST_F(CgroupCPUQuotaTest, AMountOfASubtreeIsReadFromItsRoot) {
  // The mount shows the cgroup /kube/pod at its point: the process's /kube/pod/box is
  // the point's box, and /kube/pod itself is the point.
  Cgroup("/box", "600000 100000\n");
  std::ofstream(mount_ + "/cpu.max") << "150000 100000\n";
  EXPECT_EQ(Quota("/kube/pod/box", "/kube/pod"), 2u);
  Cgroup("/box", "50000 100000\n");
  EXPECT_EQ(Quota("/kube/pod/box", "/kube/pod"), 1u);
  // A name that only starts like the root is not below it.
  EXPECT_EQ(Quota("/kube/podx", "/kube/pod"), 2u);
}

TEST_F(CgroupCPUQuotaTest, TheV1QuotaIsReadFromItsPairOfFiles) {
  Cgroup("/system.slice/q.service");
  std::ofstream(mount_ + "/system.slice/q.service/cpu.cfs_quota_us") << "250000\n";
  std::ofstream(mount_ + "/system.slice/q.service/cpu.cfs_period_us") << "100000\n";
  std::ofstream(mount_ + "/system.slice/cpu.cfs_quota_us") << "-1\n";
  std::ofstream(mount_ + "/system.slice/cpu.cfs_period_us") << "100000\n";
  EXPECT_EQ(CgroupCPUQuota({mount_, "/"}, "/system.slice/q.service", CgroupVersion::kV1), 3u);
  EXPECT_EQ(CgroupCPUQuota({mount_, "/"}, "/system.slice", CgroupVersion::kV1), std::nullopt);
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
