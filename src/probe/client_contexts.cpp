#include "probe/client_contexts.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/file_version.h"
#include "base/last_read.h"
#include "probe/tls_client.h"

namespace quellmark::probe {
namespace {

// The options' files as stat(2) shows them now; none for a file that cannot be
// stat(2)ed, which the context's making then reports.
FileLook lookAtFiles(const ClientOptions& options) {
  FileVersions versions;
  for (const std::string* path : {&options.CAFile, &options.CertFile, &options.KeyFile}) {
    if (path->empty()) continue;
    auto version = StatFileVersion(*path);
    versions.push_back(version ? std::optional(*version) : std::nullopt);
  }
  return LookAt(std::move(versions));
}

// Safe from any thread: the lock is held to look up, store or drop entries, never
// while files are read; probes that find a changed file at once may each read it.
class ContextCache {
 public:
  Result<ClientContext> Get(const ClientOptions& options) {
    const FileLook look = lookAtFiles(options);
    {
      const std::lock_guard lock(mu_);
      const auto found = entries_.find(options);
      if (found != entries_.end() && found->second.read.Holds(look)) {
        return found->second.context;
      }
    }
    // Made outside the lock: files are read and parsed here.
    Result<ClientContext> made = NewClientContext(options);
    const std::lock_guard lock(mu_);
    Entry& entry = entries_[options];
    entry.context = made;
    entry.read.Record(look);
    return made;
  }

  void Retain(const std::set<ClientOptions>& named) {
    std::vector<Entry> dropped;  // freed once the lock is let go
    {
      const std::lock_guard lock(mu_);
      for (auto it = entries_.begin(); it != entries_.end();) {
        if (named.contains(it->first)) {
          ++it;
        } else {
          dropped.push_back(std::move(it->second));
          it = entries_.erase(it);
        }
      }
    }
  }

 private:
  struct Entry {
    LastRead read;  // of the files that `context` was made from
    Result<ClientContext> context = Fail("not made yet");
  };

  std::mutex mu_;  // guards entries_
  // One entry per set of options asked for since the configuration last changed.
  std::map<ClientOptions, Entry> entries_;
};

ContextCache& processCache() {
  static ContextCache* const cache = new ContextCache;
  return *cache;
}

}  // namespace

Result<ClientContext> ModuleClientContext(const ClientOptions& options) {
  return processCache().Get(options);
}

void RetainClientContexts(const std::set<ClientOptions>& named) { processCache().Retain(named); }

}  // namespace quellmark::probe
