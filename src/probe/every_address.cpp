#include "probe/every_address.h"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>

#include "probe/dial.h"
#include "probe/failure_reasons.h"
#include "probe/https_request.h"
#include "probe/module_probe.h"
#include "probe/strand_cancellation.h"

// As in tcp_prober.cpp: GCC 12 misreads Asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quellmark::probe {

namespace asio = boost::asio;

namespace {

// The "host:port" whose name is resolved: the target itself for TCP, the URL's for HTTPS.
Result<std::string> resolvedHostPort(bool tcp, const std::string& target) {
  if (tcp) return target;
  auto url = ParseHTTPSURL(target);
  if (!url) return std::unexpected(url.error());
  return url->Address;
}

// The resolution, on a strand of its own as a probe's dial is, so that the context's
// cancellation reaches it the same way.
asio::awaitable<Result<std::vector<std::string>>> resolve(const ProbeContext& context,
                                                          std::string host_port,
                                                          const AddressFamilies& families,
                                                          ProbeTrace& trace) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  const StrandCancellation cancellation(context.Cancellation, strand);
  co_return co_await asio::co_spawn(
      strand, ResolveAddresses(std::move(host_port), context.Deadline, families, &trace),
      asio::bind_cancellation_slot(cancellation.Slot(), asio::use_awaitable));
}

// Passes the one cancellation of the caller on to every probe's own signal, for as long
// as it lives; made and destroyed on the executor that emits the caller's signal.
class CancellationFanOut {
 public:
  CancellationFanOut(asio::cancellation_slot outer, std::size_t probes)
      : outer_(outer), signals_(probes) {
    if (!outer_.is_connected()) return;
    outer_.assign([this](asio::cancellation_type type) {
      cancelled_ = true;
      for (asio::cancellation_signal& signal : signals_) signal.emit(type);
    });
  }
  CancellationFanOut(const CancellationFanOut&) = delete;
  CancellationFanOut& operator=(const CancellationFanOut&) = delete;
  ~CancellationFanOut() {
    if (outer_.is_connected()) outer_.clear();
  }

  asio::cancellation_slot Slot(std::size_t probe) {
    return outer_.is_connected() ? signals_[probe].slot() : asio::cancellation_slot();
  }
  // Whether the caller's signal was emitted, also while no operation listened.
  bool Cancelled() const { return cancelled_; }

 private:
  asio::cancellation_slot outer_;
  std::vector<asio::cancellation_signal> signals_;
  bool cancelled_ = false;
};

}  // namespace

asio::awaitable<std::vector<AddressProbe>> ProbeEveryAddress(ProbeContext context,
                                                             std::string target,
                                                             ProbeSettings settings, bool tell) {
  const bool tcp = settings.Prober == "tcp";
  std::vector<AddressProbe> probes;
  // Made before the resolution, so that a client who leaves between its end and the
  // probes' start is not missed: the resolution listens on the first signal, the
  // probes on the others, and an emission while none listens is remembered.
  CancellationFanOut cancellation(context.Cancellation, 1 + kMaxAddressesPerTarget);
  ProbeTrace resolving(tell);
  Result<std::vector<std::string>> addresses;
  if (auto host_port = resolvedHostPort(tcp, target); !host_port) {
    resolving.FailSetUp(host_port.error());
    addresses = std::unexpected(host_port.error());
  } else {
    ProbeContext resolution = context;
    resolution.Cancellation = cancellation.Slot(0);
    addresses = co_await resolve(resolution, std::move(*host_port), settings.Families, resolving);
    if (addresses && cancellation.Cancelled()) {
      addresses = Fail("dial tcp " + target + ": operation was canceled", reasons::kCanceled);
    }
    if (!addresses) resolving.End(&addresses.error());
  }
  if (!addresses) {
    probes.push_back(AddressProbe{"", std::unexpected(addresses.error()), std::move(resolving)});
    co_return probes;
  }

  const std::size_t count = std::min(addresses->size(), kMaxAddressesPerTarget);
  probes.resize(count);
  const auto executor = co_await asio::this_coro::executor;
  using Spawned = decltype(asio::co_spawn(executor, ProbeOneAddress(context, target, settings),
                                          asio::deferred));
  std::vector<Spawned> spawned;
  for (std::size_t i = 0; i < count; ++i) {
    AddressProbe& probe = probes[i];
    probe.Address = (*addresses)[i];
    probe.Trace = ProbeTrace(tell);
    ProbeContext own{context.Deadline, cancellation.Slot(1 + i), &probe.Trace};
    ProbeSettings dialling = settings;
    dialling.Address = probe.Address;
    spawned.push_back(asio::co_spawn(executor, ProbeOneAddress(own, target, std::move(dialling)),
                                     asio::deferred));
  }
  auto [order, failures, outcomes] =
      co_await asio::experimental::make_parallel_group(std::move(spawned))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (std::size_t i = 0; i < count; ++i) {
    if (failures[i]) std::rethrow_exception(failures[i]);
    probes[i].Outcome = std::move(outcomes[i]);
  }
  co_return probes;
}

}  // namespace quellmark::probe
