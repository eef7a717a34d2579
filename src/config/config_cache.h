// The configuration file decoded once per version of the file, for readers that want
// the file as it now reads on every call (the probe endpoint) without decoding it
// every time.
//
// A version is the file's identity and its size and times as stat(2) reports them.
// File systems stamp times from a clock that ticks every few milliseconds, so two
// writes of the same size within one tick would look alike: a file changed in the
// last second is therefore decoded afresh on every call, and remembered only once it
// has been left alone for longer than that.
#ifndef QUELLMARK_CONFIG_CONFIG_CACHE_H_
#define QUELLMARK_CONFIG_CONFIG_CACHE_H_

#include <sys/types.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace quellmark::config {

class ConfigFileCache {
 public:
  // The file at `path` decoded into a fresh Config, with Unpack's outcomes and log
  // lines: the same record again while the file is unchanged. Safe from any thread;
  // the record is shared read-only.
  Result<std::shared_ptr<const Config>> Read(std::string_view path);

 private:
  struct Version {
    std::string path;
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified;
    timespec changed;

    bool operator==(const Version& other) const;
  };

  std::mutex mutex_;
  std::optional<Version> version_;  // of the file that config_ holds
  std::shared_ptr<const Config> config_;
};

}  // namespace quellmark::config

#endif  // QUELLMARK_CONFIG_CONFIG_CACHE_H_
