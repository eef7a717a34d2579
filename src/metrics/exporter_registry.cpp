/*
 * Builds registries of metric families from tables and gathers them. A row joins a constructor
 * with the name suffix, help and label names, and the registries, the certificate families and the
 * descriptions are derived from the same rows, so they agree. A metric reads its state at
 * collection, so the state must be filled before gathering and outlive the registry. The
 * process-wide registry is made once, while GatherOneProbe makes a state and registries of its own
 * for each call.
 */
#include "metrics/exporter_registry.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

#include "metrics/diagnostic_metrics.h"

namespace quellmark::metrics {
namespace {

using Constructor = std::shared_ptr<Metric> (*)(std::string, std::string, std::vector<std::string>,
                                                const MetricState&);

// Which of the state's certificate times a family shows, for the exposition that
// writes those families itself.
struct CertSource {
  // True for the families whose labels start with chain_no, false for those over the certificates
  // as sent.
  bool verified;
  CertTime time;
};

// A row that sets `certificates` appears in SSLCertFamilies and is dropped from
// NewSSLRegistryWithoutCertificates; other rows leave it empty. `suffix` is the name without
// "ssl_".
struct FamilyRow {
  Constructor make;
  const char* suffix;
  const char* help;
  std::vector<std::string> labels;
  std::optional<CertSource> certificates = std::nullopt;
};

// Must keep the order in which labelValues returns its values, since names and values are matched
// by position. These vectors are filled during static initialization, so the tables must not be
// built from a static initializer elsewhere that may run earlier.
const std::vector<std::string> kCertLabels = {"serial_no", "issuer_cn", "cn", "dnsnames",
                                              "ips",       "emails",    "ou"};
// The same seven names after the chain number.
const std::vector<std::string> kVerifiedCertLabels = {"chain_no", "serial_no", "issuer_cn", "cn",
                                                      "dnsnames", "ips",       "emails",    "ou"};

// Registration order is the order of this table.
std::vector<FamilyRow> familyTable() {
  return {
      {NewSSLCertNotAfter, "cert_not_after", "NotAfter expressed as a Unix Epoch Time", kCertLabels,
       CertSource{false, CertTime::kNotAfter}},
      {NewSSLCertNotBefore, "cert_not_before", "NotBefore expressed as a Unix Epoch Time",
       kCertLabels, CertSource{false, CertTime::kNotBefore}},
      {NewSSLVerifiedCertNotAfter, "verified_cert_not_after",
       "NotAfter expressed as a Unix Epoch Time", kVerifiedCertLabels,
       CertSource{true, CertTime::kNotAfter}},
      {NewSSLVerifiedCertNotBefore, "verified_cert_not_before",
       "NotBefore expressed as a Unix Epoch Time", kVerifiedCertLabels,
       CertSource{true, CertTime::kNotBefore}},
      {NewSSLTLSVersion, "tls_version_info", "The TLS version used", {"version"}},
      {NewSSLOCSPResponseStapled,
       "ocsp_response_stapled",
       "If the connection state contains a stapled OCSP response",
       {}},
      {NewSSLOCSPResponseStatus,
       "ocsp_response_status",
       "The status in the OCSP response 0=Good 1=Revoked 2=Unknown",
       {}},
      {NewSSLOCSPResponseProducedAt,
       "ocsp_response_produced_at",
       "The producedAt value in the OCSP response, expressed as a Unix Epoch Time",
       {}},
      {NewSSLOCSPResponseThisUpdate,
       "ocsp_response_this_update",
       "The thisUpdate value in the OCSP response, expressed as a Unix Epoch Time",
       {}},
      {NewSSLOCSPResponseNextUpdate,
       "ocsp_response_next_update",
       "The nextUpdate value in the OCSP response, expressed as a Unix Epoch Time",
       {}},
      {NewSSLOCSPResponseRevokedAt,
       "ocsp_response_revoked_at",
       "The revocationTime value in the OCSP response, expressed as a Unix Epoch Time",
       {}},
      {NewSSLProbeSuccess, "probe_success", "If the probe was a success", {}},
      {NewSSLProberType,
       "prober",
       "The prober used by the exporter to connect to the target",
       {"prober"}},
  };
}

// The families that only the per-target mode shows, after the thirteen.
std::vector<FamilyRow> diagnosticFamilyTable() {
  return {
      {NewSSLProbeFailureInfo,
       "probe_failure_info",
       "Why the probe failed: the stage it failed in and the reason",
       {"stage", "reason"}},
      {NewSSLProbeDuration, "probe_duration_seconds", "How long the probe took in seconds", {}},
      {NewSSLProbePhaseDuration,
       "probe_phase_duration_seconds",
       "How long each step of the probe took in seconds",
       {"phase"}},
      {NewSSLTLSCipher,
       "tls_cipher_info",
       "The cipher suite negotiated, by its IANA name",
       {"cipher"}},
      {NewSSLServedChainProblem,
       "served_chain_problem",
       "A problem of the certificate chain that the server sent",
       {"problem"}},
  };
}

// The families of one probe in the per-target mode.
std::vector<FamilyRow> oneProbeFamilyTable() {
  std::vector<FamilyRow> table = familyTable();
  // The temporary table lives until the loop ends, so its rows can be moved out of it.
  for (FamilyRow& row : diagnosticFamilyTable()) table.push_back(std::move(row));
  return table;
}

// The suffix "prober" gives "ssl_prober". Registration and both description lists take their names
// from here, which keeps them equal.
std::string familyName(const FamilyRow& row) { return std::string("ssl_") + row.suffix; }

std::shared_ptr<Registry> newRegistry(const std::vector<FamilyRow>& table,
                                      const MetricState& state) {
  auto registry = std::make_shared<Registry>();
  for (const FamilyRow& row : table) {
    // The metric gets its own copy of the texts and labels, so the table may go away afterwards,
    // but it refers to `state`.
    registry->Register(row.make(familyName(row), row.help, row.labels, state));
  }
  return registry;
}

}  // namespace

void Registry::Register(std::shared_ptr<Metric> metric) {
  std::unique_lock lock(mu_);
  metrics_.push_back(std::move(metric));
}

std::vector<std::shared_ptr<Metric>> Registry::GetMetrics() const {
  std::shared_lock lock(mu_);
  // Returns a copy made under the lock, so the caller can walk it while another thread registers.
  return metrics_;
}

void Registry::Describe(DescSink&) const {}

void Registry::Collect(SampleSink& sink) const {
  // Works on the copy from GetMetrics, so mu_ is not held while the metrics collect and a slow one
  // does not block Register. A family registered meanwhile shows up at the next collection.
  for (const auto& metric : GetMetrics()) metric->Collect(sink);
}

std::shared_ptr<Registry> NewSSLRegistry(const MetricState& state) {
  return newRegistry(familyTable(), state);
}

const std::shared_ptr<Registry>& ExporterRegistry() {
  // Initialization of a local static runs once even when threads race for it. The object is left
  // allocated so that code running at process exit can still use it.
  static const auto* registry = new std::shared_ptr<Registry>(NewSSLRegistry(ProcessMetricState()));
  return *registry;
}

Status RegisterPrometheus(MetricsRegistry& registry) {
  return registry.Register(ExporterRegistry());
}

Result<std::vector<MetricFamily>> GatherOneProbe(const probe::ProbeResult& result) {
  // Declared before the registry, and therefore destroyed after it, because the metrics registered
  // below refer to this state.
  MetricState state(MetricState::Scope::kOneProbe);
  // Has to come before Gather, which reads what this call stores.
  state.Collect(&result);
  MetricsRegistry registry;
  if (auto registered = registry.Register(newRegistry(oneProbeFamilyTable(), state)); !registered) {
    return std::unexpected(registered.error());
  }
  // The families are returned by value, so nothing in them needs the local state once this
  // function returns.
  return registry.Gather();
}

std::shared_ptr<Registry> NewSSLRegistryWithoutCertificates(const MetricState& state) {
  std::vector<FamilyRow> others = familyTable();
  // Removes the four certificate rows and leaves nine, still in table order.
  std::erase_if(others, [](const FamilyRow& row) { return row.certificates.has_value(); });
  return newRegistry(others, state);
}

// Built on first use and then shared, so the reference stays valid for the rest of the process.
const std::vector<CertFamilyDescription>& SSLCertFamilies() {
  static const auto* const families = [] {
    auto* list = new std::vector<CertFamilyDescription>;
    for (const FamilyRow& row : familyTable()) {
      // Rows without a certificate source have no times for the caller to write.
      if (!row.certificates) continue;
      list->push_back({familyName(row), row.help, row.labels, row.certificates->verified,
                       row.certificates->time});
    }
    // Sorted by full name, so the order does not depend on how the table is arranged.
    std::ranges::sort(*list, {}, &CertFamilyDescription::name);
    return list;
  }();
  return *families;
}

const std::vector<FamilyDescription>& SSLFamilyDescriptions() {
  static const auto* const descriptions = [] {
    auto* list = new std::vector<FamilyDescription>;
    for (const FamilyRow& row : oneProbeFamilyTable()) {
      list->push_back({familyName(row), row.help});
    }
    // Here the sort does change the order: ssl_ocsp_response_produced_at moves ahead of
    // ssl_ocsp_response_stapled, and ssl_probe_duration_seconds, from the diagnostic rows, ahead
    // of ssl_probe_success.
    std::ranges::sort(*list, {}, &FamilyDescription::name);
    return list;
  }();
  return *descriptions;
}

}  // namespace quellmark::metrics
