// SSLProber::ProbeHTTPS: connect (through a proxy's tunnel, if any), handshake, one GET, the body
// drained, result.
#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/format.h"
#include "probe/dial.h"
#include "probe/failure_reasons.h"
#include "probe/host_port.h"
#include "probe/http_response.h"
#include "probe/https_request.h"
#include "probe/proxy_tunnel.h"
#include "probe/ssl_prober.h"
#include "probe/strand_cancellation.h"
#include "probe/tls_config.h"
#include "probe/tls_connection.h"

// As in tcp_prober.cpp: GCC 12 misreads Asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quellmark::probe {

namespace asio = boost::asio;

namespace {

using Deadline = std::optional<Connection::TimePoint>;

// The response is read from the TLS connection's application data.
class TLSSource : public LineReader::Source {
 public:
  explicit TLSSource(TLSConnection& tls) : tls_(tls) {}
  asio::awaitable<Result<std::size_t>> ReadSome(std::span<char> buffer) override {
    co_return co_await tls_.ReadSome(buffer);
  }

 private:
  TLSConnection& tls_;
};

// The earlier of the context's deadline and the end of the settings' timeout.
Deadline probeDeadline(Deadline context_deadline, config::Duration timeout) {
  if (timeout <= config::Duration::zero()) return context_deadline;
  const auto now = Connection::TimePoint::clock::now();
  const auto limit =
      timeout > Connection::TimePoint::max() - now ? Connection::TimePoint::max() : now + timeout;
  return context_deadline ? std::min(*context_deadline, limit) : limit;
}

// A failure before the response's body, as the caller of an HTTP client sees it.
std::unexpected<Error> getError(const HTTPSURL& url, const Error& cause) {
  return std::unexpected(Error(Sprintf("Get %q: %s", url.Text, cause.message()), cause.reason()));
}

// The probe proper, on its own strand so that the deadline's timers never run
// beside its I/O.
// The "host:port" that the tunnel is asked for: the URL's, or its port at `address`.
Result<std::string> tunnelTarget(const HTTPSURL& url, const std::string& address) {
  if (address.empty()) return url.Address;
  auto split = SplitHostPort(url.Address);
  if (!split) return std::unexpected(split.error());
  return JoinHostPort(address, split->Port);
}

asio::awaitable<Result<ProbeResult>> probeHTTPS(Deadline deadline, HTTPSURL url,
                                                std::optional<config::URL> proxy, DialChoice choice,
                                                TLSClientConfig tls_config, ProbeTrace& trace) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  std::string address = url.Address;
  std::string tunnel_target;
  if (proxy) {
    auto proxy_address = ProxyAddress(*proxy);
    if (!proxy_address) co_return getError(url, proxy_address.error());
    auto through = tunnelTarget(url, choice.Address);
    if (!through) co_return getError(url, through.error());
    // The proxy resolves a name of the target, but an address is known here: one that
    // is denied fails before the proxy is asked for it. The proxy's own address is
    // checked as any dialled one.
    if (auto admitted = RefuseDeniedAddress(*through, choice.Denied, trace); !admitted) {
      co_return getError(url, admitted.error());
    }
    address = std::move(*proxy_address);
    tunnel_target = std::move(*through);
    // The proxy's own address is the one dialled: the preferred family still applies.
    choice.Address.clear();
  }
  auto connection = co_await Dial(std::move(address), deadline, &trace, std::move(choice));
  if (!connection) {
    co_return getError(url, proxy ? Error("proxyconnect tcp: " + connection.error().message(),
                                          connection.error().reason())
                                  : connection.error());
  }
  // Cancellation stays enabled: a client that gives up on the probe ends the whole
  // exchange, tunnel and handshake included, and the connection with it.
  if (!connection->SetDeadline(deadline)) {
    co_return getError(url, Error("Error setting deadline", reasons::kSettingDeadline));
  }
  if (proxy) {
    trace.Begin(Phase::kProxy);
    if (auto tunnel = co_await OpenTunnel(*connection, *proxy, tunnel_target, trace); !tunnel) {
      co_return getError(url, tunnel.error());
    }
  }
  trace.Begin(Phase::kTLS);
  auto tls = TLSConnection::New(*connection, tls_config);
  if (!tls) co_return getError(url, tls.error());
  if (auto handshake = co_await (*tls)->Handshake(); !handshake) {
    (*tls)->Report(trace);
    co_return getError(url, handshake.error());
  }
  ConnectionState state = (*tls)->State();
  (*tls)->Report(trace, state.VerifiedChains);
  trace.Begin(Phase::kHTTP);
  if (trace.Telling()) trace.Tell(Sprintf("C: GET %q", url.Text));
  if (auto sent = co_await (*tls)->Write(GetRequest(url)); !sent) {
    co_return getError(url, sent.error());
  }
  TLSSource source(**tls);
  ResponseReader reader(source);
  auto head = co_await reader.ReadHead();
  if (!head) co_return getError(url, head.error());
  if (trace.Telling()) trace.Tell(Sprintf("S: status %d", head->Status));
  const Status drained = co_await reader.DrainBody(*head);
  ProbeResult result = NewProbeResult("https", std::move(state));
  co_await (*tls)->Close();
  connection->Close();
  if (!drained) co_return std::unexpected(drained.error());
  co_return result;
}

}  // namespace

asio::awaitable<Result<ProbeResult>> SSLProber::ProbeHTTPS(ProbeContext context, std::string target,
                                                           ProbeSettings settings) const {
  ProbeTrace untold = ProbeTrace::Unread();
  ProbeTrace& trace = context.Trace != nullptr ? *context.Trace : untold;
  auto url = ParseHTTPSURL(target);
  if (!url) {
    trace.FailSetUp(url.error());
    co_return std::unexpected(url.error());
  }
  auto tls_config = newTLSConfig(target, settings.TLSConfig);
  if (!tls_config) {
    trace.FailSetUp(tls_config.error());
    co_return std::unexpected(tls_config.error());
  }
  DialChoice choice{settings.Families, std::move(settings.Address),
                    std::move(settings.DeniedAddresses)};
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  const StrandCancellation cancellation(context.Cancellation, strand);
  auto outcome = co_await asio::co_spawn(
      strand,
      probeHTTPS(probeDeadline(context.Deadline, settings.Timeout), std::move(*url),
                 std::move(settings.ProxyURL), std::move(choice), std::move(*tls_config), trace),
      asio::bind_cancellation_slot(cancellation.Slot(), asio::use_awaitable));
  trace.End(outcome ? nullptr : &outcome.error());
  co_return outcome;
}

}  // namespace quellmark::probe
