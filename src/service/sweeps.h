// The periodic sweeps: every target of the configuration file probed at start and then
// on a schedule, each outcome handed to the mode's output. The output's policy
// (mode_output.h) says whether the file is read once or every sweep, what sets the
// period, and whether SIGHUP starts a sweep.
#ifndef QUELLMARK_SERVICE_SWEEPS_H_
#define QUELLMARK_SERVICE_SWEEPS_H_

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "service/io_runtime.h"

namespace quellmark::config {
class ConfigFileCache;
}

namespace quellmark::service {

class ModeOutput;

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

// The sweeps of one output. Each (target, module) pair's outcome, and for a module with
// resolve_all each address's, goes to the output; a target whose module is missing or
// unusable is logged and skipped. Made and prepared on the set-up thread; the sweeps
// then run on a strand of the context, their probes on the loops that the probe loop
// picks, for the life of the process.
class Sweeps {
 public:
  // Sweeps the file at `config_path`, read through `file`, on `context`, and their
  // probes on the loops that `probe_loop` picks (by default on `context` too). When the
  // policy wakes on SIGHUP, SIGHUPs are taken from here on. `output` must outlive the
  // sweeps and everything they start, and `context` the object. The sweeps that
  // Prepare's function begins go on when the object is destroyed, for as long as the
  // context runs them.
  Sweeps(boost::asio::io_context& context, NextLoop probe_loop, ModeOutput& output,
         std::string config_path, std::shared_ptr<config::ConfigFileCache> file);
  ~Sweeps();
  Sweeps(const Sweeps&) = delete;
  Sweeps& operator=(const Sweeps&) = delete;

  // What starts the sweeps. A policy that reads the file once reads it here: a file
  // that cannot be read, or one without targets, is logged and there is nothing to
  // sweep; later edits of the file do not reach the sweeps. Otherwise every sweep reads
  // it afresh; a file that cannot be read at a sweep's start, or whose interval is out
  // of bounds, is logged and the previous targets are probed again. Call once.
  BeginSweeps Prepare();

  // One sweep, ended once every probe of it has: the file read when the policy asks, the
  // targets probed kMaxProbesInFlight at a time, the sweep ended through the output.
  // What the schedule runs on each tick, on the strand; one run alone (after Prepare)
  // needs an executor that runs nothing else of the sweeps at once.
  boost::asio::awaitable<void> SweepOnce();

  // What the object and the tasks it starts share; defined in sweeps.cpp.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quellmark::service

#endif  // QUELLMARK_SERVICE_SWEEPS_H_
