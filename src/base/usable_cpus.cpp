#include "base/usable_cpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <vector>

#include "base/file.h"

namespace quellmark {
namespace {

// The files read here are a line or a few hundred lines long.
constexpr std::size_t kProcFileLimit = 1 << 20;

std::optional<std::uint64_t> parseCount(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view firstLine(std::string_view text) { return text.substr(0, text.find('\n')); }

// The whitespace-separated fields of one line.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const auto start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const auto end = line.find(' ');
    out.push_back(line.substr(0, end));
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  }
  return out;
}

unsigned affinityCPUs() {
  // Hosts with more CPUs than a cpu_set_t holds need a larger set.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 1;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int got = ::sched_getaffinity(0, size, set);
    const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
    const int error = got == 0 ? 0 : errno;
    CPU_FREE(set);
    if (got == 0) return std::max(count, 1);
    if (error != EINVAL) return 1;
  }
  return 1;
}

std::optional<std::string> readProcFile(const std::string& path) {
  auto file = ReadableFile::Open(path);
  if (!file) return std::nullopt;
  auto text = file->ReadAll(kProcFileLimit);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<unsigned> cpusOf(std::uint64_t quota, std::uint64_t period) {
  if (period == 0 || quota == 0) return std::nullopt;
  const std::uint64_t cpus = quota / period + (quota % period != 0);
  return static_cast<unsigned>(std::min<std::uint64_t>(cpus, UINT32_MAX));
}

// mountinfo writes a space, a tab, a newline and a backslash in a path as \040, \011,
// \012 and \134.
std::string unescapeMountPath(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() &&
        field.substr(i + 1, 3).find_first_not_of("01234567") == std::string_view::npos) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

bool listed(std::string_view list, std::string_view item) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (list.substr(0, comma) == item) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The quota that the cgroup directory `directory` sets, if any.
std::optional<unsigned> quotaOf(const std::string& directory, CgroupVersion version) {
  if (version == CgroupVersion::kUnified) {
    const auto text = readProcFile(directory + "/cpu.max");
    return text ? CPUMaxQuota(*text) : std::nullopt;
  }
  const auto quota = readProcFile(directory + "/cpu.cfs_quota_us");
  const auto period = readProcFile(directory + "/cpu.cfs_period_us");
  return quota && period ? CFSQuota(*quota, *period) : std::nullopt;
}

}  // namespace

std::optional<unsigned> CPUMaxQuota(std::string_view cpu_max) {
  const auto parts = fields(firstLine(cpu_max));
  if (parts.size() != 2) return std::nullopt;
  const auto quota = parseCount(parts[0]);
  const auto period = parseCount(parts[1]);
  if (!quota || !period) return std::nullopt;
  return cpusOf(*quota, *period);
}

std::optional<unsigned> CFSQuota(std::string_view quota_us, std::string_view period_us) {
  const auto quota = parseCount(firstLine(quota_us));  // "-1" parses as no count
  const auto period = parseCount(firstLine(period_us));
  if (!quota || !period) return std::nullopt;
  return cpusOf(*quota, *period);
}

std::optional<CgroupMount> FindCgroupMount(std::string_view mountinfo, CgroupVersion version) {
  // "36 25 0:31 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw": the fields before
  // " - " are the mount's (its root in the file system, then its mount point), after
  // it the file system type, its source and its own options, where a v1 hierarchy
  // names its controllers.
  while (!mountinfo.empty()) {
    const std::string_view line = firstLine(mountinfo);
    mountinfo.remove_prefix(std::min(mountinfo.size(), line.size() + 1));
    const auto separator = line.find(" - ");
    if (separator == std::string_view::npos) continue;
    const auto mount = fields(line.substr(0, separator));
    const auto type = fields(line.substr(separator + 3));
    if (mount.size() < 5 || type.empty()) continue;
    const bool wanted = version == CgroupVersion::kUnified
                            ? type[0] == "cgroup2"
                            : type[0] == "cgroup" && type.size() >= 3 && listed(type[2], "cpu");
    if (wanted) return CgroupMount{unescapeMountPath(mount[4]), unescapeMountPath(mount[3])};
  }
  return std::nullopt;
}

std::optional<std::string> FindCgroupPath(std::string_view proc_cgroup, CgroupVersion version) {
  // "0::/a/b" for the unified hierarchy, "4:cpu,cpuacct:/a/b" for a v1 one.
  while (!proc_cgroup.empty()) {
    const std::string_view line = firstLine(proc_cgroup);
    proc_cgroup.remove_prefix(std::min(proc_cgroup.size(), line.size() + 1));
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (!path.starts_with('/')) continue;
    if (version == CgroupVersion::kUnified ? line.starts_with("0::") : listed(controllers, "cpu")) {
      return std::string(path);
    }
  }
  return std::nullopt;
}

std::optional<unsigned> CgroupCPUQuota(const CgroupMount& mount, std::string_view path,
                                       CgroupVersion version) {
  // The part of the path below what the mount shows at its point.
  const std::string_view root = mount.root == "/" ? std::string_view() : mount.root;
  if (!root.empty() && path.starts_with(root) &&
      (path.size() == root.size() || path[root.size()] == '/')) {
    path.remove_prefix(root.size());
  }
  if (path == "/") path = {};
  std::optional<unsigned> lowest;
  // From the cgroup itself up to the mount point: a parent's quota bounds its children.
  for (;;) {
    if (const auto quota = quotaOf(mount.point + std::string(path), version)) {
      lowest = std::min(lowest.value_or(*quota), *quota);
    }
    const auto slash = path.rfind('/');
    if (path.empty() || slash == std::string_view::npos) break;
    path = path.substr(0, slash);
  }
  return lowest;
}

unsigned UsableCPUs() {
  unsigned cpus = affinityCPUs();
  const auto mountinfo = readProcFile("/proc/self/mountinfo");
  const auto proc_cgroup = readProcFile("/proc/self/cgroup");
  if (!mountinfo || !proc_cgroup) return cpus;
  for (const CgroupVersion version : {CgroupVersion::kUnified, CgroupVersion::kV1}) {
    const auto mount = FindCgroupMount(*mountinfo, version);
    const auto path = FindCgroupPath(*proc_cgroup, version);
    if (!mount || !path) continue;
    if (const auto quota = CgroupCPUQuota(*mount, *path, version)) cpus = std::min(cpus, *quota);
  }
  return std::max(cpus, 1u);
}

}  // namespace quellmark
