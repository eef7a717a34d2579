// The TLS client configuration of one probe, made from the target and the probe's
// TLS settings. Both probers make it before they open any connection.
#ifndef QUELLMARK_PROBE_TLS_CONFIG_H_
#define QUELLMARK_PROBE_TLS_CONFIG_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "probe/client_contexts.h"
#include "probe/probe_settings.h"

namespace quellmark::probe {

// Everything that differs between probes; the rest is the TLS client's defaults
// (tls_client.h). A plain value: made afresh for every probe, never shared.
struct TLSClientConfig {
  std::string ServerName;  // for SNI and verification; may be empty
  bool InsecureSkipVerify = false;
  RenegotiationPolicy Renegotiation = RenegotiationPolicy::kNever;
  ClientContext Context;  // the module's own (client_contexts.h); none: the shared one
};

// The server name is the settings' `ServerName` when it is set or when the target is
// empty; otherwise the host part of the target, and a target that cannot be split
// fails with SplitHostPort's error. A server name with a control character fails.
// With the settings' `ModuleOptions`, a module that sets any of its files or versions
// gets its own context, and fails with ModuleClientContext's error, or when a version
// is not one of TLS10, TLS11, TLS12, TLS13 or the least is above the greatest:
//   tls: unknown min_version "TLS14" (one of TLS10, TLS11, TLS12, TLS13)
//   tls: min_version TLS13 is above max_version TLS12
Result<TLSClientConfig> newTLSConfig(std::string_view target, const TLSSettings& settings);

// Lets go of the module contexts (client_contexts.h) that no module of `config` makes
// in the per-target mode: called when a configuration replaces another, so that the
// contexts of modules it dropped, or whose files it names otherwise, are freed.
void RetainModuleContexts(const config::Config& config);

}  // namespace quellmark::probe

#endif  // QUELLMARK_PROBE_TLS_CONFIG_H_
