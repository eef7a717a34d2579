// The per-target mode's state: for every (target, module) pair of the latest sweep,
// the series of that pair's own latest probe, labelled with `target`, `module` and
// `name`.
//
// A pair's series are rendered once, when its probe ends, in the two formats that
// scrapers read (text and delimited protocol buffers), and kept as bytes, family by
// family. A scrape assembles the pieces: each family's header once, then its samples
// pair by pair in key order. It costs a copy of bytes, never a render of what did not
// change, and holds no lock while it copies.
#ifndef QUELLMARK_METRICS_TARGET_SERIES_H_
#define QUELLMARK_METRICS_TARGET_SERIES_H_

#include <atomic>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "metrics/exposition_format.h"
#include "probe/probe_result.h"

namespace quellmark::metrics {

struct TargetKey {
  std::string target;  // as the configuration file writes it
  std::string module;  // the module that the sweep probed it with

  friend auto operator<=>(const TargetKey&, const TargetKey&) = default;
};

// Safe for use from any thread; an update replaces a pair's series whole, so a scrape
// shows each pair either before or after it.
class TargetSeries {
 public:
  TargetSeries();
  ~TargetSeries();

  // Replaces the series of `key` with those of `result` alone, `name` being the value of
  // the `name` label. The rendering is done before the lock is taken.
  void Collect(const TargetKey& key, std::string_view name, const probe::ProbeResult& result);

  // Drops the series of every pair that `kept` does not hold.
  void Retain(const std::set<TargetKey>& kept);

  // A number that changes with every change of the series.
  std::uint64_t Generation() const;

  // Appends every pair's series in `format`. Fails, like a gathering, when the series
  // of a probe could not be made (a label value that is not UTF-8) or encoded.
  Status AppendExposition(std::string& out, Format format) const;

 private:
  struct Rendered;

  mutable std::shared_mutex mu_;
  std::atomic<std::uint64_t> generation_{0};  // changed under mu_, read without it
  std::map<TargetKey, std::shared_ptr<const Rendered>> pairs_;  // guarded by mu_
};

// The process-wide store that per-target sweeps write and the metrics endpoint reads;
// made on first use and never destroyed.
TargetSeries& ProcessTargetSeries();

}  // namespace quellmark::metrics

#endif  // QUELLMARK_METRICS_TARGET_SERIES_H_
