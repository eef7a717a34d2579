/*
 * Takes a file's identity, size and times from one stat call and compares them field by field,
 * times to the nanosecond. Settled looks at the modification time alone.
 */
#include "base/file_version.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

namespace quellmark {
namespace {

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool FileVersion::operator==(const FileVersion& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         sameTime(modified, other.modified) && sameTime(changed, other.changed);
}

Result<FileVersion> StatFileVersion(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(PosixError("stat " + path, errno));
  return FileVersion{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

bool Settled(const FileVersion& version) {
  constexpr std::time_t kSettleSeconds = 1;
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // Compares whole seconds: a file modified at 100.9 settles once the clock reads 102, so more
  // than a second has always passed.
  return version.modified.tv_sec + kSettleSeconds < now;
}

}  // namespace quellmark
