#include "metrics/cert_exposition.h"

#include <algorithm>
#include <numeric>

#include "metrics/proto_writer.h"
#include "metrics/text_writer.h"

namespace quellmark::metrics {
namespace {

// Room for a sample value in the text form: "-1.2345678901234567e-308" and a blank.
constexpr std::size_t kTextValueRoom = 26;

}  // namespace

CertSamples::CertSamples(Format format, std::span<const std::string> label_names,
                         const CertTimes& not_after, const CertTimes& not_before)
    : format_(format) {
  // Both maps are in key order: one walk pairs the times of each certificate.
  struct Keyed {
    const LabelValues* key;
    Certificate certificate;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(std::max(not_after.size(), not_before.size()));
  auto after = not_after.begin();
  auto before = not_before.begin();
  while (after != not_after.end() || before != not_before.end()) {
    if (before == not_before.end() || (after != not_after.end() && after->first < before->first)) {
      keyed.push_back({&after->first, {&after->second, nullptr}});
      ++after;
    } else if (after == not_after.end() || before->first < after->first) {
      keyed.push_back({&before->first, {nullptr, &before->second}});
      ++before;
    } else {
      keyed.push_back({&after->first, {&after->second, &before->second}});
      ++after;
      ++before;
    }
  }

  // The keys hold the values in the order of the families' label names; gathering
  // orders labels by name and samples by their values in that order.
  std::vector<std::size_t> by_name(label_names.size());
  std::iota(by_name.begin(), by_name.end(), 0);
  std::ranges::sort(by_name,
                    [&](std::size_t a, std::size_t b) { return label_names[a] < label_names[b]; });
  std::ranges::sort(keyed, [&](const Keyed& a, const Keyed& b) {
    for (const std::size_t i : by_name) {
      if (const int order = (*a.key)[i].compare((*b.key)[i]); order != 0) return order < 0;
    }
    return false;
  });

  certificates_.reserve(keyed.size());
  labels_at_.reserve(keyed.size() + 1);
  std::size_t room = 0;
  for (const Keyed& each : keyed) {
    for (const std::string& value : *each.key) room += value.size();
  }
  labels_.reserve(room + keyed.size() * 64);
  for (const Keyed& each : keyed) {
    certificates_.push_back(each.certificate);
    labels_at_.push_back(static_cast<std::uint32_t>(labels_.size()));
    for (const std::size_t i : by_name) {
      if (format_ == Format::kText) {
        AppendTextLabel(labels_, label_names[i], (*each.key)[i], i == by_name.front());
      } else {
        AppendProtoLabel(labels_, label_names[i], (*each.key)[i]);
      }
    }
  }
  labels_at_.push_back(static_cast<std::uint32_t>(labels_.size()));
}

std::size_t CertSamples::FamilyRoom(std::string_view name, std::string_view help,
                                    CertTime time) const {
  std::size_t room = 0;
  for (std::size_t i = 0; i < certificates_.size(); ++i) {
    if (value(certificates_[i], time) == nullptr) continue;
    // The text line: the name, the labels in braces, the value and the line end; the
    // message field: at most the same with a five-byte length and the gauge field.
    room += name.size() + labels(i).size() + 2 + kTextValueRoom + 1;
  }
  return room == 0 ? 0 : room + 2 * name.size() + help.size() + 32;
}

void CertSamples::AppendFamily(std::string& out, std::string_view name, std::string_view help,
                               CertTime time) const {
  std::size_t samples = 0;
  std::size_t proto_size = 0;
  for (std::size_t i = 0; i < certificates_.size(); ++i) {
    if (value(certificates_[i], time) == nullptr) continue;
    ++samples;
    proto_size += ProtoSampleSize(labels(i).size());
  }
  if (samples == 0) return;

  if (format_ == Format::kText) {
    AppendTextHeader(out, name, help);
    for (std::size_t i = 0; i < certificates_.size(); ++i) {
      if (const double* seconds = value(certificates_[i], time)) {
        AppendTextSample(out, name, labels(i), *seconds);
      }
    }
    return;
  }
  const std::string header = ProtoFamilyHeader(name, help);
  AppendProtoLength(out, header.size() + proto_size);
  out += header;
  for (std::size_t i = 0; i < certificates_.size(); ++i) {
    if (const double* seconds = value(certificates_[i], time)) {
      AppendProtoSample(out, labels(i), *seconds);
    }
  }
}

}  // namespace quellmark::metrics
