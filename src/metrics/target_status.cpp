/*
 * Keeps the latest status of each pair in a map behind one mutex. Update condenses a probe result
 * into a status, Retain drops the pairs no longer listed, and Sorted gives a ranked copy.
 * Condensing and sorting are done outside the lock, which is held only to change or copy the map.
 */
#include "metrics/target_status.h"

#include <openssl/x509.h>

#include <algorithm>
#include <tuple>

#include "metrics/cert_labels.h"
#include "metrics/metric_state.h"

namespace quellmark::metrics {
namespace {

// Certificates whose end is missing or unreadable are skipped: ends of 2000, unreadable and 1500
// give 1500.
std::optional<std::int64_t> firstNotAfter(const probe::CertificateChain& certificates) {
  std::optional<std::int64_t> first;
  for (const probe::Certificate& certificate : certificates) {
    const ASN1_TIME* not_after = X509_get0_notAfter(certificate.get());
    if (not_after == nullptr) continue;
    const auto seconds = unixSeconds(*not_after);
    if (seconds && (!first || *seconds < *first)) first = seconds;
  }
  return first;
}

}  // namespace

void TargetStatusBoard::Update(const TargetKey& key, const std::string& name,
                               const probe::ProbeResult& result, std::time_t probed_at,
                               bool probe_repeats_sweep) {
  TargetStatus status{
      .key = key,
      .name = name,
      .success = result.Success,
      .failure = result.Diagnostics ? result.Diagnostics->failure : std::nullopt,
      .subject_cn = result.Certificates.empty() ? "" : labelValues(*result.Certificates[0])[2],
      .first_not_after = firstNotAfter(result.Certificates),
      .tls_version = result.Success ? TLSVersionName(result.TLSVersion) : "",
      .probed_at = probed_at,
      .probe_repeats_sweep = probe_repeats_sweep,
  };
  std::lock_guard lock(mu_);
  statuses_.insert_or_assign(key, std::move(status));
}

void TargetStatusBoard::Retain(const std::set<TargetKey>& kept) {
  std::lock_guard lock(mu_);
  std::erase_if(statuses_, [&](const auto& entry) { return !kept.contains(entry.first); });
}

std::vector<TargetStatus> TargetStatusBoard::Sorted() const {
  std::vector<TargetStatus> sorted;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, status] : statuses_) sorted.push_back(status);
  }
  // False sorts before true: a failure ending at 1500 ranks (false, false, 1500), a failure
  // without an end (false, true, 0), and successes follow. Ties keep the map's key order because
  // the sort is stable.
  std::ranges::stable_sort(sorted, [](const TargetStatus& a, const TargetStatus& b) {
    const auto rank = [](const TargetStatus& s) {
      return std::make_tuple(s.success, !s.first_not_after.has_value(),
                             s.first_not_after.value_or(0));
    };
    return rank(a) < rank(b);
  });
  return sorted;
}

TargetStatusBoard& ProcessTargetStatus() {
  // Never deleted, so it can still be used while the process exits.
  static auto* board = new TargetStatusBoard;
  return *board;
}

}  // namespace quellmark::metrics
