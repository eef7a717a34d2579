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

// The CPUs that one cpu.max allows, rounded up: "150000 100000" is 2, "max 100000"
// and any text that is not a quota are no bound (nullopt).
std::optional<unsigned> CPUMaxQuota(std::string_view cpu_max);

// The mount point of the cgroup v2 hierarchy in /proc/self/mountinfo's text, or
// nullopt when none is mounted.
std::optional<std::string> UnifiedCgroupMount(std::string_view mountinfo);

// This process's cgroup v2 path ("/system.slice/x.service") in /proc/self/cgroup's
// text, the "0::" line, or nullopt when it has none.
std::optional<std::string> UnifiedCgroupPath(std::string_view proc_cgroup);

// The lowest quota of the cgroup at `path` under the hierarchy mounted at `mount`
// and of every cgroup above it, or nullopt when none sets one. A path that the mount
// does not show (a namespace that hides the levels above) is walked as far as it
// exists; the mount's own cpu.max, a container's limit, still counts.
std::optional<unsigned> CgroupCPUQuota(const std::string& mount, std::string_view path);

}  // namespace quellmark

#endif  // QUELLMARK_BASE_USABLE_CPUS_H_
