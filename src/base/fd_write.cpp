/*
 * Loops over write(2) until the view is used up; empty input succeeds without a system call.
 */
#include "base/fd_write.h"

#include <unistd.h>

#include <cerrno>

namespace quellmark {

Status WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PosixError("write", errno));
    }
    // After 3 of 10 bytes, the next call starts at byte 3.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace quellmark
