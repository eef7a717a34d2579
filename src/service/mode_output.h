// What the two modes of output do differently, behind one interface that set-up
// chooses once: where a sweep's outcomes go, what /probe answers, what the metrics
// endpoint and the landing page show, and how the sweeps are scheduled. Everything
// else (reading requests and files, probing, the schedule itself) is shared and
// lives in the sweeps (sweeps.h) and the probe endpoint (probe_handler.h).
#ifndef QUELLMARK_SERVICE_MODE_OUTPUT_H_
#define QUELLMARK_SERVICE_MODE_OUTPUT_H_

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "http/handler.h"
#include "http/http_message.h"
#include "metrics/target_series.h"
#include "probe/every_address.h"
#include "probe/module_probe.h"
#include "probe/probe_result.h"
#include "probe/probe_settings.h"
#include "probe/probe_trace.h"

namespace quellmark::service {

// How a mode's sweeps go: the classic mode's reads the file once at set-up, probes
// every target it lists once a minute and takes no SIGHUP (every field false); the
// per-target mode's sets every field.
struct SweepPolicy {
  // Every sweep reads the file afresh, so that targets follow its edits; a file that
  // cannot be read then leaves the previous targets to be probed again. Otherwise the
  // file is read once, and one that cannot be read or lists no targets means no sweeps.
  bool reread_file = false;
  // `ssl.interval`, within its bounds, sets the time between sweeps; otherwise it is
  // always kCollectionPeriod.
  bool interval_from_file = false;
  // A SIGHUP starts a sweep at once, or right after the one that is running.
  bool wake_on_hangup = false;
  // Each (target, module) pair is probed once a sweep, and EndSweep is told the pairs
  // to keep; otherwise every target is probed as often as the file lists it.
  bool one_probe_per_pair = false;
};

// One outcome of a sweep's probe, lent to RecordSweep for the call.
struct SweptOutcome {
  const config::Config& config;        // the file as the sweep read it
  const config::TargetConfig& target;  // as the file lists it
  const std::string& module;           // the name of the module it was probed with
  const std::string& address;          // the address probed; empty unless resolve_all
  probe::ProbeResult& result;          // the failed probe's stand-in when it failed
  probe::ProbeTrace& trace;            // what the probe told of itself
};

// One /probe request's probe, lent to AnswerProbe for the call.
struct AnsweredProbe {
  const std::string& module_name;
  const config::ModuleConfig& module;
  const std::string& target;
  probe::TraceUse traces;  // as ProbeTraces chose them
  // One outcome, or one per address with resolve_all; each holds a result (a failed
  // probe's stand-in when it failed). The answer may take them.
  std::vector<probe::AddressProbe>& outcomes;
};

// Implementations hold references to their stores, which must outlive them. Every
// call is safe from any thread at once with the others.
class ModeOutput {
 public:
  virtual ~ModeOutput() = default;

  virtual SweepPolicy Policy() const = 0;
  // The mode the settings of its probes, swept or asked for, are made in.
  virtual probe::SettingsMode Settings() const = 0;
  // What the traces of a sweep's probes are for.
  virtual probe::TraceUse SweepTraces() const = 0;
  // What the traces of the probe that `request` asks for are for.
  virtual probe::TraceUse ProbeTraces(const http::Request& request) const = 0;

  // Keeps one outcome of a sweep; called from the loop the probe ran on.
  virtual void RecordSweep(const SweptOutcome& outcome) = 0;
  // The sweep has ended; with Policy().one_probe_per_pair, `kept` holds the pairs it
  // listed and those whose outcomes it recorded, and whatever else a store holds is
  // stale. Called on the sweeps' strand.
  virtual void EndSweep(const std::set<metrics::TargetKey>& kept) = 0;

  // Answers the /probe request whose probe has run.
  virtual void AnswerProbe(const http::Request& request, http::Response& response,
                           const AnsweredProbe& probe) = 0;

  // What serves the metrics path; it refers to this output.
  virtual http::Handler MetricsEndpoint() const = 0;
  // The landing page's table of swept targets, as HTML; empty: the page has none. The
  // function refers to this output.
  virtual std::function<std::string()> StatusTable() const = 0;
};

}  // namespace quellmark::service

#endif  // QUELLMARK_SERVICE_MODE_OUTPUT_H_
