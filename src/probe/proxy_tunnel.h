// Tunnels to a probe's target through a proxy: an HTTP CONNECT request or SOCKS5.
#ifndef QUELLMARK_PROBE_PROXY_TUNNEL_H_
#define QUELLMARK_PROBE_PROXY_TUNNEL_H_

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "probe/connection.h"
#include "probe/probe_trace.h"

namespace quellmark::probe {

// The proxy's "host:port", with the usual port of its scheme (http 80, socks5 1080)
// when the URL names none. Fails on any other scheme.
Result<std::string> ProxyAddress(const config::URL& proxy);

// Asks the proxy on `connection` for a tunnel to `target` ("host:port"), with the
// URL's user information as credentials whenever it is present, empty ones
// included. Reads nothing beyond the proxy's answer, so the tunnel's first byte is
// the target's. Fails when the proxy refuses or breaks its protocol.
boost::asio::awaitable<Status> OpenTunnel(Connection& connection, const config::URL& proxy,
                                          std::string_view target, ProbeTrace& trace);

}  // namespace quellmark::probe

#endif  // QUELLMARK_PROBE_PROXY_TUNNEL_H_
