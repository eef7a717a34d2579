// The configuration file decoded once per version of the file (base/file_version.h),
// for readers that want the file as it now reads on every call (the probe endpoint)
// without decoding it every time. A file changed in the last second is decoded afresh
// on every call, and remembered only once it has settled.
#ifndef QUELLMARK_CONFIG_CONFIG_CACHE_H_
#define QUELLMARK_CONFIG_CONFIG_CACHE_H_

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file_version.h"
#include "config/config.h"

namespace quellmark::config {

class ConfigFileCache {
 public:
  // `taken`, when set, is called with each record decoded afresh before it is handed
  // out, on the reading thread and outside the cache's lock: what depends on the
  // configuration as a whole (the probes' module contexts) follows it there.
  explicit ConfigFileCache(std::function<void(const Config&)> taken = {})
      : taken_(std::move(taken)) {}

  // The file at `path` decoded into a fresh Config, with Unpack's outcomes and log
  // lines: the same record again while the file is unchanged. Safe from any thread;
  // the record is shared read-only.
  Result<std::shared_ptr<const Config>> Read(std::string_view path);

 private:
  struct Version {
    std::string path;
    FileVersion file;

    bool operator==(const Version& other) const = default;
  };

  const std::function<void(const Config&)> taken_;
  std::mutex mutex_;
  std::optional<Version> version_;  // of the file that config_ holds
  std::shared_ptr<const Config> config_;
};

}  // namespace quellmark::config

#endif  // QUELLMARK_CONFIG_CONFIG_CACHE_H_
