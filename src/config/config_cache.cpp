#include "config/config_cache.h"

#include <sys/stat.h>

#include <chrono>
#include <utility>

#include "config/config_file.h"

namespace quellmark::config {
namespace {

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether the file was last written long enough ago that the next write will give it
// another modification time. (A file put in place by renaming is another inode.)
bool settled(const struct stat& info) {
  constexpr std::time_t kSettleSeconds = 1;
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  return info.st_mtim.tv_sec + kSettleSeconds < now;
}

}  // namespace

bool ConfigFileCache::Version::operator==(const Version& other) const {
  return path == other.path && device == other.device && inode == other.inode &&
         size == other.size && sameTime(modified, other.modified) &&
         sameTime(changed, other.changed);
}

Result<std::shared_ptr<const Config>> ConfigFileCache::Read(std::string_view path) {
  std::optional<Version> version;
  struct stat info;
  // A file that is not there is left to Unpack, which logs it every time.
  if (const std::string name(path); ::stat(name.c_str(), &info) == 0) {
    version = Version{name, info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
    const std::lock_guard lock(mutex_);
    if (version_ == version) return config_;
  }
  auto config = std::make_shared<Config>();
  if (auto read = Unpack(path, *config); !read) return std::unexpected(read.error());
  // The version was taken before the read: a write in between makes the next call
  // see another version and decode again.
  if (version && settled(info)) {
    const std::lock_guard lock(mutex_);
    version_ = std::move(version);
    config_ = config;
  }
  return config;
}

}  // namespace quellmark::config
