// What bounds one probe: an absolute deadline and a cancellation signal.
#ifndef QUELLMARK_PROBE_PROBE_CONTEXT_H_
#define QUELLMARK_PROBE_PROBE_CONTEXT_H_

#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <optional>

#include "config/config.h"
#include "probe/probe_trace.h"

namespace quellmark::probe {

struct ProbeContext {
  // None: the probe has no deadline of its own.
  std::optional<std::chrono::steady_clock::time_point> Deadline;
  // Emitting the signal behind this slot ends the probe at whatever step it is. The
  // signal must be emitted on the executor that awaits the probe, as every Asio
  // cancellation signal must; an unconnected slot means the probe is never
  // cancelled. The signal must outlive the probe.
  boost::asio::cancellation_slot Cancellation;
  // Where the probe tells what it did; none: it tells no one. Must outlive the probe.
  ProbeTrace* Trace = nullptr;
};

// A context whose deadline is `timeout` from now; a zero or negative timeout gives a
// deadline that has already passed, and one too long for the clock gives its end.
inline ProbeContext NewProbeContext(config::Duration timeout,
                                    boost::asio::cancellation_slot cancellation = {}) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  if (timeout <= config::Duration::zero()) return ProbeContext{now, cancellation};
  const bool beyond = timeout > Clock::time_point::max() - now;
  return ProbeContext{beyond ? Clock::time_point::max() : now + timeout, cancellation};
}

}  // namespace quellmark::probe

#endif  // QUELLMARK_PROBE_PROBE_CONTEXT_H_
