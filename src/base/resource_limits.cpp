/*
 * Raises the process's soft limit on open file descriptors to its hard limit, which takes no
 * privilege.
 */
#include "base/resource_limits.h"

#include <sys/resource.h>

#include <cerrno>

namespace quellmark {

Status RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return std::unexpected(PosixError("getrlimit", errno));
  // Already at the ceiling, so there is nothing to set.
  if (limit.rlim_cur == limit.rlim_max) return {};
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    return std::unexpected(PosixError("setrlimit", errno));
  return {};
}

}  // namespace quellmark
