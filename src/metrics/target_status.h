// The status of every swept (target, module) pair in the per-target mode, as the
// status page lists it: the latest probe's outcome, why it failed, and when the first
// of the certificates it saw ends.
#ifndef QUELLMARK_METRICS_TARGET_STATUS_H_
#define QUELLMARK_METRICS_TARGET_STATUS_H_

#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "metrics/target_series.h"
#include "probe/probe_result.h"
#include "probe/probe_trace.h"

namespace quellmark::metrics {

struct TargetStatus {
  TargetKey key;
  std::string name;
  bool success = false;
  std::optional<probe::ProbeFailure> failure;
  std::string subject_cn;  // of the certificate the server sent first
  // The earliest NotAfter of the certificates the server sent, in Unix seconds; none
  // when it sent none that could be read.
  std::optional<std::int64_t> first_not_after;
  std::string tls_version;  // "TLS 1.3"; empty after a failed probe
  std::time_t probed_at = 0;
  // Whether "/probe" with this pair's module and target probes what the sweep probed:
  // not when the module names a target of its own, which "/probe" would probe instead.
  bool probe_repeats_sweep = true;
};

// Safe for use from any thread.
class TargetStatusBoard {
 public:
  // Replaces the status of `key` with that of `result`, probed at `probed_at`.
  void Update(const TargetKey& key, const std::string& name, const probe::ProbeResult& result,
              std::time_t probed_at, bool probe_repeats_sweep);
  // Drops every pair that `kept` does not hold.
  void Retain(const std::set<TargetKey>& kept);
  // Every pair: failures first, then by the time left to their first certificate's end,
  // soonest first (pairs without one last), then by key.
  std::vector<TargetStatus> Sorted() const;

 private:
  mutable std::mutex mu_;
  std::map<TargetKey, TargetStatus> statuses_;  // guarded by mu_
};

// The process-wide board that per-target sweeps write and the status page reads.
TargetStatusBoard& ProcessTargetStatus();

}  // namespace quellmark::metrics

#endif  // QUELLMARK_METRICS_TARGET_STATUS_H_
