#include "probe/client_contexts.h"

#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/file_version.h"
#include "probe/tls_client.h"

namespace quellmark::probe {
namespace {

// The versions of the options' files in their order; none for a file that cannot be
// stat(2)ed, which the context's making then reports.
using Versions = std::vector<std::optional<FileVersion>>;

Versions versionsOf(const ClientOptions& options) {
  Versions versions;
  for (const std::string* path : {&options.CAFile, &options.CertFile, &options.KeyFile}) {
    if (path->empty()) continue;
    auto version = StatFileVersion(*path);
    versions.push_back(version ? std::optional(*version) : std::nullopt);
  }
  return versions;
}

// A missing file has nothing to settle: its coming back is another version.
bool allSettled(const Versions& versions) {
  for (const std::optional<FileVersion>& version : versions) {
    if (version && !Settled(*version)) return false;
  }
  return true;
}

// Safe from any thread: the lock is held to look up or store an entry, never while
// files are read; probes that find a changed file at once may each read it.
class ContextCache {
 public:
  Result<ClientContext> Get(const ClientOptions& options) {
    const Versions versions = versionsOf(options);
    {
      const std::lock_guard lock(mu_);
      const auto found = entries_.find(options);
      if (found != entries_.end() && found->second.settled == versions) {
        return found->second.context;
      }
    }
    // Made outside the lock: files are read and parsed here.
    Result<ClientContext> made = NewClientContext(options);
    const std::lock_guard lock(mu_);
    Entry& entry = entries_[options];
    entry.context = made;
    if (allSettled(versions)) {
      entry.settled = versions;
    } else {
      entry.settled.reset();
    }
    return made;
  }

 private:
  struct Entry {
    // The versions `context` was made from, once they had settled; until then none,
    // and the files are read again for the next probe.
    std::optional<Versions> settled;
    Result<ClientContext> context = Fail("not made yet");
  };

  std::mutex mu_;  // guards entries_
  // One entry per set of options ever asked for; a configuration has few of them.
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

}  // namespace quellmark::probe
