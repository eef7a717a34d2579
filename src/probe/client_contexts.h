// The TLS client contexts of modules with options of their own (a CA file, a client
// certificate, version bounds), made once per version of their files rather than per
// probe, so that no probe parses a file that has not changed.
#ifndef QUELLMARK_PROBE_CLIENT_CONTEXTS_H_
#define QUELLMARK_PROBE_CLIENT_CONTEXTS_H_

#include <openssl/types.h>

#include <compare>
#include <memory>
#include <set>
#include <string>

#include "base/error.h"
#include "config/tls_version.h"

namespace quellmark::probe {

// What a module may change of the TLS client; the defaults are the shared context's.
struct ClientOptions {
  std::string CAFile;    // trusted instead of the system store; none when empty
  std::string CertFile;  // the client certificate, then its chain, in PEM
  std::string KeyFile;   // its key, in PEM, unencrypted
  config::TLSVersion MinVersion = config::TLSVersion::kTLS12;
  config::TLSVersion MaxVersion = config::TLSVersion::kTLS13;

  friend auto operator<=>(const ClientOptions&, const ClientOptions&) = default;
};

// Shared by the cache and the connections made over it, which outlive a replaced one.
using ClientContext = std::shared_ptr<SSL_CTX>;

// The context for `options`: the one made before while none of their files has
// changed since (each is stat(2)ed, base/file_version.h), else one made afresh from
// the files as they now read; a version that had not settled is read once more a
// second after it was first read (base/last_read.h). A context that could not be made
// fails (NewClientContext's error) until a file changes, without reading them again.
// Only the options given affect each other: a module's broken file fails that
// module's probes alone. Safe from any thread.
Result<ClientContext> ModuleClientContext(const ClientOptions& options);

// Forgets the contexts of every set of options but `named`, such as those of modules
// that a new configuration no longer has, or whose file it names otherwise. A
// connection that still uses one keeps it until it ends; a probe that asks for one
// again makes it afresh. Safe from any thread.
void RetainClientContexts(const std::set<ClientOptions>& named);

}  // namespace quellmark::probe

#endif  // QUELLMARK_PROBE_CLIENT_CONTEXTS_H_
