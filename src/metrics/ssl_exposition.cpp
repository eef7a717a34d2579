#include "metrics/ssl_exposition.h"

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "metrics/cert_exposition.h"
#include "metrics/exporter_registry.h"

namespace quellmark::metrics {
namespace {

// Enough for the families other than the certificates' in either format: a few short
// samples each.
constexpr std::size_t kOtherFamiliesRoom = 4096;

}  // namespace

SSLExposition::SSLExposition(const MetricState& state) : state_(state) {
  // Both registries hold the exporter's own families, which always register.
  (void)all_.Register(NewSSLRegistry(state));
  (void)others_.Register(NewSSLRegistryWithoutCertificates(state));
}

Status SSLExposition::Append(std::string& out, Format format) const {
  if (format != Format::kText && format != Format::kProtoDelimited) {
    // The text forms of the messages are written by the library from gathered families.
    const Result<std::vector<MetricFamily>> families = all_.Gather();
    if (!families) return std::unexpected(families.error());
    return AppendExposition(out, format, *families);
  }
  const Result<std::vector<MetricFamily>> others = others_.Gather();
  if (!others) return std::unexpected(others.error());

  // Each pair of time maps is read once, and its certificates' labels are written once
  // for both of its families.
  const MetricState::SharedCertTimes sent = state_.SentCertTimes();
  const MetricState::SharedCertTimes verified = state_.VerifiedCertTimes();
  std::optional<CertSamples> sent_samples;
  std::optional<CertSamples> verified_samples;
  const auto samplesOf = [&](const CertFamilyDescription& family) -> const CertSamples& {
    std::optional<CertSamples>& samples = family.verified ? verified_samples : sent_samples;
    const MetricState::SharedCertTimes& times = family.verified ? verified : sent;
    if (!samples) samples.emplace(format, family.labels, *times.not_after, *times.not_before);
    return *samples;
  };
  std::size_t room = out.size() + kOtherFamiliesRoom;
  for (const CertFamilyDescription& family : SSLCertFamilies()) {
    room += samplesOf(family).FamilyRoom(family.name, family.help, family.time);
  }
  out.reserve(room);

  // Gathering orders families by name: each certificate family goes where its name sorts.
  auto next = others->begin();
  const auto appendOthersUpTo = [&](auto end) {
    const Status written = AppendExposition(out, format, std::span(next, end));
    next = end;
    return written;
  };
  for (const CertFamilyDescription& family : SSLCertFamilies()) {
    const auto end = std::find_if(
        next, others->end(), [&](const MetricFamily& other) { return other.name > family.name; });
    if (Status written = appendOthersUpTo(end); !written) return written;
    samplesOf(family).AppendFamily(out, family.name, family.help, family.time);
  }
  return appendOthersUpTo(others->end());
}

}  // namespace quellmark::metrics
