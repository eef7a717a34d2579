// The periodic collection: every target of the configuration file probed at start
// and then once a minute, each outcome folded into the metric state.
#ifndef QUELLMARK_SERVICE_METRICS_COLLECTION_H_
#define QUELLMARK_SERVICE_METRICS_COLLECTION_H_

#include <chrono>
#include <cstddef>
#include <functional>

#include "service/io_runtime.h"

namespace quellmark::service {

// How long the collector waits between sweeps: counted from the end of the first
// sweep, one tick per period, a sweep that overruns followed at once by the next. The
// per-target mode's `ssl.interval` replaces it, within the bounds below.
inline constexpr std::chrono::seconds kCollectionPeriod{60};
inline constexpr std::chrono::seconds kMinimumCollectionPeriod{1};
// The longest: a week. The sweeps' schedule counts on the steady clock, which a time
// centuries ahead would overflow.
inline constexpr std::chrono::hours kMaximumCollectionPeriod{7 * 24};

// How many probes of one sweep run at the same time. Each holds a socket and a TLS
// connection's buffers until it ends; started all at once, a list of thousands would
// exhaust descriptors and memory and queue so many handshakes that the last ones
// reach their deadline before their turn. 256 keeps two cores busy on handshakes and,
// at a few hundred milliseconds a probe, still sweeps 10,000 targets well within the
// minute.
inline constexpr std::size_t kMaxProbesInFlight = 256;

// Starts the first sweep and the schedule of those after it; call it once, when the
// service is ready to serve (its listener and signal watcher hold their descriptors:
// the sweep's probes may take every one that is left). Empty when there is nothing to
// collect.
using BeginSweeps = std::function<void()>;

// Reads the configuration file once and, when it lists targets, returns what starts
// the collector on `context`, and its probes on the loops that `probe_loop` picks (by
// default on `context` too); it then runs for the life of the process. A file that
// cannot be read, or one without targets, is logged and nothing is collected: later
// edits of the file do not reach the collector. Call once.
BeginSweeps SetUpMetricsCollection(boost::asio::io_context& context, NextLoop probe_loop = {});

// The same in the per-target mode: every sweep reads the file afresh, so targets and
// the interval follow its edits; each (target, module) pair's outcome is kept apart
// from the others', and, for a module with resolve_all, each address's; a pair or
// address that a sweep no longer probes loses its series when that sweep ends; a SIGHUP
// starts a sweep at once (or right after the running one). A file that cannot be read
// at a sweep's start, or whose interval is below the minimum, is logged, and the
// previous targets are probed again. SIGHUPs are taken from the call on. Call once.
BeginSweeps SetUpPerTargetCollection(boost::asio::io_context& context, NextLoop probe_loop = {});

}  // namespace quellmark::service

#endif  // QUELLMARK_SERVICE_METRICS_COLLECTION_H_
