// SSLProber::ProbeTCP: connect, STARTTLS dialogue, handshake, result.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "probe/dial.h"
#include "probe/failure_reasons.h"
#include "probe/ssl_prober.h"
#include "probe/starttls.h"
#include "probe/strand_cancellation.h"
#include "probe/tls_config.h"
#include "probe/tls_connection.h"

// GCC 12 inlines Asio's recycling allocator for coroutine frames into this file's
// coroutines and then mistakes the frame's class-specific delete for a mismatch with
// the aligned_alloc underneath; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quellmark::probe {

namespace asio = boost::asio;

namespace {

using Deadline = std::optional<Connection::TimePoint>;

// The probe proper, on its own strand so that the deadline's timers never run
// beside its I/O.
asio::awaitable<Result<ProbeResult>> probeTCP(Deadline deadline, std::string target,
                                              DialChoice choice, std::string starttls,
                                              TLSClientConfig tls_config, ProbeTrace& trace) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  auto connection = co_await Dial(std::move(target), deadline, &trace, std::move(choice));
  if (!connection) co_return std::unexpected(connection.error());
  // Cancellation stays enabled, as in the HTTPS prober: a client that gives up on the
  // probe ends the dialogue and the handshake too, and the connection with them.
  if (!connection->SetDeadline(deadline)) {
    co_return Fail("Error setting deadline", reasons::kSettingDeadline);
  }
  if (!starttls.empty()) {
    trace.Begin(Phase::kStartTLS);
    if (auto started = co_await startTLS(*connection, std::move(starttls), &trace); !started) {
      co_return std::unexpected(started.error());
    }
  }
  trace.Begin(Phase::kTLS);
  auto tls = TLSConnection::New(*connection, tls_config);
  if (!tls) co_return std::unexpected(tls.error());
  if (auto handshake = co_await (*tls)->Handshake(); !handshake) {
    (*tls)->Report(trace);
    co_return std::unexpected(handshake.error());
  }
  ProbeResult result = NewProbeResult("tcp", (*tls)->State());
  (*tls)->Report(trace, result.VerifiedChains);
  co_await (*tls)->Close();
  connection->Close();
  co_return result;
}

}  // namespace

asio::awaitable<Result<ProbeResult>> SSLProber::ProbeTCP(ProbeContext context, std::string target,
                                                         ProbeSettings settings) const {
  ProbeTrace untold = ProbeTrace::Unread();
  ProbeTrace& trace = context.Trace != nullptr ? *context.Trace : untold;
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
      probeTCP(context.Deadline, std::move(target), std::move(choice), std::move(settings.StartTLS),
               std::move(*tls_config), trace),
      asio::bind_cancellation_slot(cancellation.Slot(), asio::use_awaitable));
  trace.End(outcome ? nullptr : &outcome.error());
  co_return outcome;
}

}  // namespace quellmark::probe
