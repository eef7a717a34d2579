// The per-target mode's state: for every (target, module) pair of the latest sweep,
// the series of that pair's own latest probe, labelled with `target`, `module` and
// `name`; a module that probes every address of a name has one pair per address,
// labelled `address` too.
//
// A pair's series are rendered once, when its probe ends, by the same families and
// writers as every other exposition, into the samples of the delimited
// protocol-buffer form. Pairs are kept in blocks of consecutive keys, each holding its
// pairs' samples family by family in one run of bytes, and the text form of them
// once a scrape has asked for it. A scrape assembles the blocks' runs without copying
// them: each family's header, then that family's run of every block. A change renders
// one pair and rebuilds one block; nothing else is rendered again.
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
#include <vector>

#include "base/byte_pieces.h"
#include "base/error.h"
#include "metrics/exposition_format.h"
#include "probe/probe_result.h"

namespace quellmark::metrics {

struct TargetKey {
  std::string target;  // as the configuration file writes it
  std::string module;  // the module that the sweep probed it with
  // The IP address probed (IPv6 without brackets) when the module probes every address
  // of the target's name; empty otherwise, and then no `address` label.
  std::string address = {};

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

  // Every pair's series in `format`: each family once, its samples pair by pair in
  // key order. The pieces are shared with the store and stay valid for as long as the
  // result is held. Fails, like a gathering, when the series of a probe could not be
  // made (a label value that is not UTF-8) or decoded.
  Result<std::shared_ptr<const BytePieces>> Assemble(Format format) const;

 private:
  struct Block;
  using Blocks = std::vector<std::shared_ptr<const Block>>;

  mutable std::shared_mutex mu_;
  std::atomic<std::uint64_t> generation_{0};  // changed under mu_, read without it
  // Guarded by mu_.
  Blocks blocks_;                      // in key order, none empty
  std::map<TargetKey, Error> failed_;  // pairs whose series could not be made
};

// The process-wide store that per-target sweeps write and the metrics endpoint reads;
// made on first use and never destroyed.
TargetSeries& ProcessTargetSeries();

}  // namespace quellmark::metrics

#endif  // QUELLMARK_METRICS_TARGET_SERIES_H_
