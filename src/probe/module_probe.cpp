#include "probe/module_probe.h"

#include <utility>

#include "probe/probe_trace.h"
#include "probe/ssl_prober.h"

// As in tcp_prober.cpp: GCC 12 misreads Asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quellmark::probe {

namespace asio = boost::asio;

// A plain function that hands back the prober's own task: no coroutine frame of its
// own between the caller and the probe.
asio::awaitable<Result<ProbeResult>> ProbeOneAddress(ProbeContext context, std::string target,
                                                     ProbeSettings settings) {
  if (settings.Prober == "tcp") {
    return sslProber.ProbeTCP(context, std::move(target), std::move(settings));
  }
  return sslProber.ProbeHTTPS(context, std::move(target), std::move(settings));
}

asio::awaitable<std::vector<AddressProbe>> ProbeModule(ProbeContext context, std::string target,
                                                       ProbeSettings settings, TraceUse traces) {
  const bool tell = traces == TraceUse::kTold;
  if (settings.ResolveAll) {
    co_return co_await ProbeEveryAddress(context, std::move(target), std::move(settings), tell);
  }
  std::vector<AddressProbe> one(1);
  one[0].Trace = traces == TraceUse::kUnread ? ProbeTrace::Unread() : ProbeTrace(tell);
  context.Trace = &one[0].Trace;
  one[0].Outcome = co_await ProbeOneAddress(context, std::move(target), std::move(settings));
  co_return one;
}

}  // namespace quellmark::probe
