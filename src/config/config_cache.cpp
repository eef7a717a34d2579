#include "config/config_cache.h"

#include <utility>

#include "config/config_file.h"

namespace quellmark::config {

Result<std::shared_ptr<const Config>> ConfigFileCache::Read(std::string_view path) {
  std::optional<Version> version;
  // A file that is not there is left to Unpack, which logs it every time.
  if (auto file = StatFileVersion(std::string(path))) {
    version = Version{std::string(path), *file};
    const std::lock_guard lock(mutex_);
    if (version_ == version) return config_;
  }
  auto config = std::make_shared<Config>();
  if (auto read = Unpack(path, *config); !read) return std::unexpected(read.error());
  if (taken_) taken_(*config);
  // The version was taken before the read: a write in between makes the next call
  // see another version and decode again.
  if (version && Settled(version->file)) {
    const std::lock_guard lock(mutex_);
    version_ = std::move(version);
    config_ = config;
  }
  return config;
}

}  // namespace quellmark::config
