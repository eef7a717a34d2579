#include "metrics/target_series.h"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/quote.h"
#include "metrics/exporter_registry.h"
#include "metrics/proto_writer.h"
#include "metrics/text_writer.h"

namespace quellmark::metrics {

// One pair's samples in both formats. Family i of SSLFamilyDescriptions() is the byte
// range [at[i], at[i + 1]) of each text; a family without samples is an empty range.
struct TargetSeries::Rendered {
  std::string text;
  std::vector<std::uint32_t> text_at;
  std::string proto;
  std::vector<std::uint32_t> proto_at;
  std::optional<Error> error;  // why the probe's series could not be made

  std::string_view Text(std::size_t family) const { return slice(text, text_at, family); }
  std::string_view Proto(std::size_t family) const { return slice(proto, proto_at, family); }

 private:
  static std::string_view slice(const std::string& bytes, const std::vector<std::uint32_t>& at,
                                std::size_t family) {
    return std::string_view(bytes).substr(at[family], at[family + 1] - at[family]);
  }
};

namespace {

// The help and type lines of each family, in both formats, made once.
struct FamilyHeaders {
  std::vector<std::string> text;
  std::vector<std::string> proto;
};

const FamilyHeaders& familyHeaders() {
  static const auto* const headers = [] {
    auto* made = new FamilyHeaders;
    for (const FamilyDescription& family : SSLFamilyDescriptions()) {
      AppendTextHeader(made->text.emplace_back(), family.name, family.help);
      made->proto.push_back(ProtoFamilyHeader(family.name, family.help));
    }
    return made;
  }();
  return *headers;
}

// Adds the pair's labels to every sample, each where its name sorts.
Status addPairLabels(std::vector<MetricFamily>& families, const TargetKey& key,
                     std::string_view name) {
  const LabelPair added[] = {
      {"module", key.module}, {"name", std::string(name)}, {"target", key.target}};
  for (const LabelPair& label : added) {
    if (!IsValidUTF8(label.value)) {
      return Fail(Sprintf("the value %q of label %s is not valid UTF-8", label.value, label.name));
    }
  }
  for (MetricFamily& family : families) {
    for (Sample& sample : family.samples) {
      for (const LabelPair& label : added) {
        const auto at = std::ranges::lower_bound(sample.labels, label.name, {}, &LabelPair::name);
        sample.labels.insert(at, label);
      }
    }
  }
  return {};
}

// Appends the samples of the families in `families` that family `index` of the
// descriptions names; `next` walks `families`, which is ordered the same way.
Status renderFamily(std::size_t index, const std::vector<MetricFamily>& families, std::size_t& next,
                    std::string& text, std::string& proto) {
  if (next == families.size() || families[next].name != SSLFamilyDescriptions()[index].name) {
    return {};
  }
  const MetricFamily& family = families[next++];
  AppendTextSamples(text, family);
  return AppendProtoSamples(proto, family);
}

}  // namespace

TargetSeries::TargetSeries() = default;
TargetSeries::~TargetSeries() = default;

void TargetSeries::Collect(const TargetKey& key, std::string_view name,
                           const probe::ProbeResult& result) {
  auto rendered = std::make_shared<Rendered>();
  Result<std::vector<MetricFamily>> families = GatherOneProbe(result);
  if (families) {
    if (Status labelled = addPairLabels(*families, key, name); !labelled) {
      families = std::unexpected(labelled.error());
    }
  }
  const std::size_t count = SSLFamilyDescriptions().size();
  rendered->text_at.assign(count + 1, 0);
  rendered->proto_at.assign(count + 1, 0);
  if (families) {
    std::size_t next = 0;
    for (std::size_t i = 0; i < count && !rendered->error; ++i) {
      rendered->text_at[i] = static_cast<std::uint32_t>(rendered->text.size());
      rendered->proto_at[i] = static_cast<std::uint32_t>(rendered->proto.size());
      if (Status done = renderFamily(i, *families, next, rendered->text, rendered->proto); !done) {
        rendered->error = done.error();
      }
    }
    rendered->text_at[count] = static_cast<std::uint32_t>(rendered->text.size());
    rendered->proto_at[count] = static_cast<std::uint32_t>(rendered->proto.size());
  } else {
    rendered->error = families.error();
  }
  if (rendered->error) {
    rendered->text.clear();
    rendered->proto.clear();
    rendered->text_at.assign(count + 1, 0);
    rendered->proto_at.assign(count + 1, 0);
  }
  // Kept for as long as the pair is: no room left over from growing.
  rendered->text.shrink_to_fit();
  rendered->proto.shrink_to_fit();

  std::shared_ptr<const Rendered> replaced = std::move(rendered);
  {
    std::unique_lock lock(mu_);
    ++generation_;
    pairs_[key].swap(replaced);
  }
  // `replaced` now holds the old series, freed here rather than under the lock.
}

void TargetSeries::Retain(const std::set<TargetKey>& kept) {
  // Declared before the lock, so freed after it is released.
  std::vector<std::shared_ptr<const Rendered>> dropped;
  std::unique_lock lock(mu_);
  for (auto pair = pairs_.begin(); pair != pairs_.end();) {
    if (kept.contains(pair->first)) {
      ++pair;
      continue;
    }
    dropped.push_back(std::move(pair->second));
    pair = pairs_.erase(pair);
  }
  if (!dropped.empty()) ++generation_;
}

std::uint64_t TargetSeries::Generation() const { return generation_.load(); }

Status TargetSeries::AppendExposition(std::string& out, Format format) const {
  std::vector<std::shared_ptr<const Rendered>> pairs;
  {
    std::shared_lock lock(mu_);
    pairs.reserve(pairs_.size());
    for (const auto& [key, rendered] : pairs_) pairs.push_back(rendered);
  }
  for (const auto& rendered : pairs) {
    if (rendered->error) return std::unexpected(*rendered->error);
  }

  const FamilyHeaders& headers = familyHeaders();
  const std::size_t count = headers.text.size();
  if (format == Format::kText) {
    std::size_t size = 0;
    for (const auto& rendered : pairs) size += rendered->text.size();
    out.reserve(out.size() + size + count * 128);
    for (std::size_t i = 0; i < count; ++i) {
      const bool any =
          std::ranges::any_of(pairs, [i](const auto& r) { return !r->Text(i).empty(); });
      if (!any) continue;
      out += headers.text[i];
      for (const auto& rendered : pairs) out += rendered->Text(i);
    }
    return {};
  }

  // The text forms of protocol buffers are read back from the delimited form: they
  // serve people reading the exposition, never a scraper's every scrape.
  std::string delimited;
  std::string& target = format == Format::kProtoDelimited ? out : delimited;
  std::size_t size = 0;
  for (const auto& rendered : pairs) size += rendered->proto.size();
  target.reserve(target.size() + size + count * 128);
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t samples = 0;
    for (const auto& rendered : pairs) samples += rendered->Proto(i).size();
    if (samples == 0) continue;
    AppendProtoLength(target, headers.proto[i].size() + samples);
    target += headers.proto[i];
    for (const auto& rendered : pairs) target += rendered->Proto(i);
  }
  if (format == Format::kProtoDelimited) return {};
  auto families = ParseProtoDelimited(delimited);
  if (!families) return std::unexpected(families.error());
  return metrics::AppendExposition(out, format, *families);
}

TargetSeries& ProcessTargetSeries() {
  static auto* const series = new TargetSeries;
  return *series;
}

}  // namespace quellmark::metrics
