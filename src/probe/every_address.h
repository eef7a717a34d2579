// Probing every address behind a target's name: the name resolved once, then one probe
// per address, each dialling its address and naming the server as the target does.
#ifndef QUELLMARK_PROBE_EVERY_ADDRESS_H_
#define QUELLMARK_PROBE_EVERY_ADDRESS_H_

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"
#include "probe/probe_context.h"
#include "probe/probe_result.h"
#include "probe/probe_settings.h"
#include "probe/probe_trace.h"

namespace quellmark::probe {

// The addresses of one name that are probed, the first in the resolver's order after
// the family preference: a name answered with hundreds of addresses must not turn one
// target into hundreds of probes and series.
inline constexpr std::size_t kMaxAddressesPerTarget = 16;

struct AddressProbe {
  std::string Address;  // as dialled, IPv6 without brackets; empty: the name gave none
  Result<ProbeResult> Outcome;
  ProbeTrace Trace;  // what the probe told, or the failed resolution
};

// Resolves the host of `target` (the URL's for a prober other than "tcp") with the
// settings' families, then probes each of its first kMaxAddressesPerTarget addresses,
// all at once, with the prober that `settings.Prober` names ("tcp", else HTTPS) and
// `settings` whose Address is that address. The context's deadline bounds the
// resolution and every probe; its cancellation ends them all. A target that cannot be
// read, or a name without an address that the families admit, gives one entry without
// an address whose trace failed at resolve. Traces tell their lines when `tell`.
boost::asio::awaitable<std::vector<AddressProbe>> ProbeEveryAddress(ProbeContext context,
                                                                    std::string target,
                                                                    ProbeSettings settings,
                                                                    bool tell = false);

}  // namespace quellmark::probe

#endif  // QUELLMARK_PROBE_EVERY_ADDRESS_H_
