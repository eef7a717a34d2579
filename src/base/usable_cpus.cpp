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
  auto text = ReadWholeFile(path);
  if (!text || text->size() > kProcFileLimit) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::optional<unsigned> CPUMaxQuota(std::string_view cpu_max) {
  const auto parts = fields(firstLine(cpu_max));
  if (parts.size() != 2) return std::nullopt;
  const auto quota = parseCount(parts[0]);
  const auto period = parseCount(parts[1]);
  if (!quota || !period || *period == 0 || *quota == 0) return std::nullopt;
  const std::uint64_t cpus = *quota / *period + (*quota % *period != 0);
  return static_cast<unsigned>(std::min<std::uint64_t>(cpus, UINT32_MAX));
}

std::optional<std::string> UnifiedCgroupMount(std::string_view mountinfo) {
  // "36 25 0:31 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw": the fields before
  // " - " are the mount's, the first one after it is the file system type.
  while (!mountinfo.empty()) {
    const std::string_view line = firstLine(mountinfo);
    mountinfo.remove_prefix(std::min(mountinfo.size(), line.size() + 1));
    const auto separator = line.find(" - ");
    if (separator == std::string_view::npos) continue;
    const auto mount = fields(line.substr(0, separator));
    const auto type = fields(line.substr(separator + 3));
    if (mount.size() >= 5 && !type.empty() && type[0] == "cgroup2") {
      return std::string(mount[4]);
    }
  }
  return std::nullopt;
}

std::optional<std::string> UnifiedCgroupPath(std::string_view proc_cgroup) {
  while (!proc_cgroup.empty()) {
    const std::string_view line = firstLine(proc_cgroup);
    proc_cgroup.remove_prefix(std::min(proc_cgroup.size(), line.size() + 1));
    if (line.starts_with("0::/")) return std::string(line.substr(3));
  }
  return std::nullopt;
}

std::optional<unsigned> CgroupCPUQuota(const std::string& mount, std::string_view path) {
  std::optional<unsigned> lowest;
  if (path == "/") path = {};
  // From the cgroup itself up to the mount's root: a parent's quota bounds its children.
  for (;;) {
    if (const auto text = readProcFile(mount + std::string(path) + "/cpu.max")) {
      if (const auto quota = CPUMaxQuota(*text)) lowest = std::min(lowest.value_or(*quota), *quota);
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
  const auto mount = UnifiedCgroupMount(*mountinfo);
  const auto path = UnifiedCgroupPath(*proc_cgroup);
  if (!mount || !path) return cpus;
  if (const auto quota = CgroupCPUQuota(*mount, *path)) cpus = std::min(cpus, *quota);
  return std::max(cpus, 1u);
}

}  // namespace quellmark
