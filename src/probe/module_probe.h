// One module's probe of one target: the prober that the module names, at the target's
// name or, for a module with resolve_all, at every address behind it. The one place
// that turns a prober's name into the prober that runs.
#ifndef QUELLMARK_PROBE_MODULE_PROBE_H_
#define QUELLMARK_PROBE_MODULE_PROBE_H_

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "probe/every_address.h"
#include "probe/probe_context.h"
#include "probe/probe_result.h"
#include "probe/probe_settings.h"

namespace quellmark::probe {

// What the probes' traces are for: nothing (the classic mode reads none, and its probes
// skip the work that only diagnostics need), the diagnostics, or those and the lines
// of the story that a debug request tells.
enum class TraceUse { kUnread, kRead, kTold };

// One probe of `target` with the prober that `settings.Prober` names: TCP for "tcp",
// HTTPS for anything else; the caller refuses other names first. Dials
// `settings.Address` when it is set. Bounded and told as the prober's own call is
// (ssl_prober.h).
boost::asio::awaitable<Result<ProbeResult>> ProbeOneAddress(ProbeContext context,
                                                            std::string target,
                                                            ProbeSettings settings);

// The probe of `target` with the module's settings: with `settings.ResolveAll`, one
// outcome per address (ProbeEveryAddress), else one outcome without an address, whose
// trace the probe tells into; the context's own trace is not used. Traces are made for
// `traces`; a module with resolve_all reads its traces in any case. Any number may run
// at once.
boost::asio::awaitable<std::vector<AddressProbe>> ProbeModule(ProbeContext context,
                                                              std::string target,
                                                              ProbeSettings settings,
                                                              TraceUse traces);

}  // namespace quellmark::probe

#endif  // QUELLMARK_PROBE_MODULE_PROBE_H_
