// The probers: each turns one target and its probe settings into a ProbeResult or
// an error, bounded by the probe context.
#ifndef QUELLMARK_PROBE_SSL_PROBER_H_
#define QUELLMARK_PROBE_SSL_PROBER_H_

#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/error.h"
#include "probe/probe_context.h"
#include "probe/probe_result.h"
#include "probe/probe_settings.h"

namespace quellmark::probe {

// Holds no state: any number of probes may run at once, from any executor. A probe
// runs on a strand of its own over the awaiting coroutine's executor, and blocks no
// thread: name resolution runs on the resolver's thread, everything else is
// asynchronous.
class SSLProber {
 public:
  // TLS spoken directly over TCP, after the STARTTLS dialogue that the settings
  // name, if any. `target` is "host:port" (an IPv6 address in brackets) and the
  // same text as the settings' `Target`. The context's deadline bounds the whole
  // probe; its cancellation ends it at any point (connection attempt, dialogue,
  // handshake), as for a client that stopped waiting. The connection is closed on
  // every way out, after a TLS close_notify once the handshake has completed. Sends
  // no application data.
  boost::asio::awaitable<Result<ProbeResult>> ProbeTCP(ProbeContext context, std::string target,
                                                       ProbeSettings settings) const;

  // One HTTP/1.1 GET of "https://" + `target` ("host:port" with an optional path
  // and query) over a connection of its own, never reused and never HTTP/2. When the
  // settings carry a `ProxyURL`, the connection goes to the proxy and a tunnel is
  // opened to the target (http: CONNECT, socks5: SOCKS5); a proxy that the
  // environment names is never used. The response's status does not matter; its
  // body is read to its end (decoded when gzip-coded) and discarded. The earlier of
  // the context's deadline and the settings' `Timeout` (when positive) bounds the
  // whole probe, tunnel included; the context's cancellation ends it at any point,
  // as for a client that stopped waiting. Failures up to and including the response's head read
  // "Get \"URL\": cause"; a body that cannot be read fails with the read error.
  boost::asio::awaitable<Result<ProbeResult>> ProbeHTTPS(ProbeContext context, std::string target,
                                                         ProbeSettings settings) const;
};

// The one prober object of the process.
inline constexpr SSLProber sslProber{};

}  // namespace quellmark::probe

#endif  // QUELLMARK_PROBE_SSL_PROBER_H_
