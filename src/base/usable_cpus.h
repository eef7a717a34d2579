// How many CPUs this process may keep busy at once: the CPUs of its affinity mask,
// further bounded by the CPU quota of its control group. A container limited to one
// CPU on a host of sixty, or a service pinned with taskset or systemd's CPUAffinity=,
// gets work sized to what it may use rather than to the host.
#ifndef QUELLMARK_BASE_USABLE_CPUS_H_
#define QUELLMARK_BASE_USABLE_CPUS_H_

#include <optional>
#include <string>
#include <string_view>

namespace quellmark {

// The CPUs of the affinity mask, bounded by the lowest cgroup v2 quota (cpu.max) on
// the way from this process's cgroup up to the root, rounded up; at least 1. Reads
// /proc and the cgroup files; where one cannot be read, its bound does not apply.
unsigned UsableCPUs();

// The pieces, for tests and for hosts laid out otherwise.

// The two kinds of cgroup hierarchy a host may mount: the unified one (cgroup v2,
// quota in cpu.max) and the v1 hierarchy of the cpu controller (cpu.cfs_quota_us and
// cpu.cfs_period_us), which hosts that mix both keep.
enum class CgroupVersion { kUnified, kV1 };

// The CPUs that one cpu.max allows, rounded up: "150000 100000" is 2; "max 100000" and
// any text that is not a quota are no bound (nullopt).
std::optional<unsigned> CPUMaxQuota(std::string_view cpu_max);

// The same for cgroup v1's pair of files: a quota of -1 is no bound.
std::optional<unsigned> CFSQuota(std::string_view quota_us, std::string_view period_us);

// Where a hierarchy is mounted, and which of its cgroups the mount shows at that point:
// "/" for the whole hierarchy, a cgroup's path when a container is given its own.
struct CgroupMount {
  std::string point;
  std::string root;
};

// The mount of the hierarchy of `version` in /proc/self/mountinfo's text, or nullopt
// when none is mounted.
std::optional<CgroupMount> FindCgroupMount(std::string_view mountinfo, CgroupVersion version);

// This process's cgroup in the hierarchy of `version` ("/system.slice/x.service"), from
// /proc/self/cgroup's text, or nullopt when it is in none.
std::optional<std::string> FindCgroupPath(std::string_view proc_cgroup, CgroupVersion version);

// The lowest quota of the cgroup at `path` and of every cgroup above it that `mount`
// shows, or nullopt when none sets one. A path outside what the mount shows (a
// container whose namespace hides the levels above) is walked as far as it exists under
// the mount point, whose own quota, the container's limit, counts either way.
std::optional<unsigned> CgroupCPUQuota(const CgroupMount& mount, std::string_view path,
                                       CgroupVersion version);

}  // namespace quellmark

#endif  // QUELLMARK_BASE_USABLE_CPUS_H_
