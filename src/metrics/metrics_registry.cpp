#include "metrics/metrics_registry.h"

#include <algorithm>
#include <mutex>
#include <numeric>
#include <optional>

#include "base/format.h"
#include "base/quote.h"

namespace quellmark::metrics {
namespace {

bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }

// The exposition writers print names without quotes, so only the characters every
// scraper reads as a name are allowed.
bool isValidMetricName(std::string_view name) {
  if (name.empty() || isASCIIDigit(name[0])) return false;
  return std::ranges::all_of(
      name, [](char c) { return isASCIILetter(c) || isASCIIDigit(c) || c == '_' || c == ':'; });
}

// Names beginning with "__" are the scraper's own.
bool isValidLabelName(std::string_view name) {
  if (name.empty() || isASCIIDigit(name[0]) || name.starts_with("__")) return false;
  return std::ranges::all_of(
      name, [](char c) { return isASCIILetter(c) || isASCIIDigit(c) || c == '_'; });
}

// What is wrong with a descriptor's names, if anything.
std::optional<std::string> descProblem(const Desc& desc) {
  if (!isValidMetricName(desc.fq_name())) {
    return Sprintf("metric name %q is not valid", desc.fq_name());
  }
  const std::vector<std::string>& names = desc.variable_labels();
  for (auto name = names.begin(); name != names.end(); ++name) {
    if (!isValidLabelName(*name)) {
      return Sprintf("label name %q of metric %s is not valid", *name, desc.fq_name());
    }
    if (std::find(names.begin(), name, *name) != name) {
      return Sprintf("label name %q of metric %s is repeated", *name, desc.fq_name());
    }
  }
  return std::nullopt;
}

// name{label="value",...}, with the values quoted so that any bytes show.
std::string sampleText(std::string_view name, const std::vector<LabelPair>& labels) {
  std::string text(name);
  text += '{';
  for (const LabelPair& label : labels) {
    if (&label != &labels.front()) text += ',';
    text += label.name;
    text += '=';
    AppendQuoted(text, label.value);
  }
  text += '}';
  return text;
}

std::string labelNamesText(const std::vector<LabelPair>& labels) {
  std::string text;
  for (const LabelPair& label : labels) {
    if (!text.empty()) text += ',';
    text += label.name;
  }
  return text;
}

bool sameLabelNames(const std::vector<LabelPair>& a, const std::vector<LabelPair>& b) {
  return std::ranges::equal(
      a, b, [](const LabelPair& x, const LabelPair& y) { return x.name == y.name; });
}

bool sameLabelValues(const std::vector<LabelPair>& a, const std::vector<LabelPair>& b) {
  return std::ranges::equal(
      a, b, [](const LabelPair& x, const LabelPair& y) { return x.value == y.value; });
}

// A sample that passed the checks that need no other sample, with its labels already
// in label-name order.
struct Accepted {
  const Desc* desc;
  Sample sample;
};

bool gatherOrder(const Accepted& a, const Accepted& b) {
  if (a.desc != b.desc) {
    if (const int names = a.desc->fq_name().compare(b.desc->fq_name()); names != 0) {
      return names < 0;
    }
  }
  const std::vector<LabelPair>& x = a.sample.labels;
  const std::vector<LabelPair>& y = b.sample.labels;
  // Samples of one name with different label counts are refused later; ordering them
  // by count only keeps the comparison a strict weak order.
  if (x.size() != y.size()) return x.size() < y.size();
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i].value != y[i].value) return x[i].value < y[i].value;
  }
  return false;
}

// Checks every collected sample on its own and turns the good ones into label-ordered
// samples, moving the label values rather than copying them. Descriptor checks and the
// label-name order are worked out once per run of samples that share a descriptor,
// which is how collectors emit them.
std::vector<Accepted> acceptSamples(std::vector<ConstGauge>& gauges, std::vector<Error>& errors) {
  std::vector<Accepted> accepted;
  accepted.reserve(gauges.size());
  const Desc* checked = nullptr;
  std::optional<std::string> problem;
  std::vector<std::size_t> byName;
  for (ConstGauge& gauge : gauges) {
    const Desc* desc = gauge.desc.get();
    if (desc == nullptr) {
      errors.emplace_back("collected a sample without a descriptor");
      continue;
    }
    const std::vector<std::string>& names = desc->variable_labels();
    if (desc != checked) {
      checked = desc;
      problem = descProblem(*desc);
      byName.resize(names.size());
      std::iota(byName.begin(), byName.end(), 0);
      std::ranges::sort(byName, [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
    }
    if (problem) {
      errors.emplace_back(*problem);
      continue;
    }
    if (gauge.label_values.size() != names.size()) {
      errors.emplace_back(Sprintf("collected metric %s has %d label values for %d label names",
                                  desc->fq_name(), gauge.label_values.size(), names.size()));
      continue;
    }
    Sample sample{.labels = {}, .value = gauge.value};
    sample.labels.reserve(names.size());
    for (const std::size_t i : byName) {
      sample.labels.push_back({names[i], std::move(gauge.label_values[i])});
    }
    const auto invalid = std::ranges::find_if(
        sample.labels, [](const LabelPair& label) { return !IsValidUTF8(label.value); });
    if (invalid != sample.labels.end()) {
      errors.emplace_back(
          Sprintf("collected metric %s has a value of label %s that is not valid UTF-8",
                  sampleText(desc->fq_name(), sample.labels), invalid->name));
      continue;
    }
    accepted.push_back({desc, std::move(sample)});
  }
  return accepted;
}

// Groups sorted samples into families, refusing those that disagree with the samples
// of their name before them.
std::vector<MetricFamily> groupFamilies(std::vector<Accepted>& accepted,
                                        std::vector<Error>& errors) {
  std::vector<MetricFamily> families;
  const Desc* lastDesc = nullptr;
  for (Accepted& next : accepted) {
    const std::string& name = next.desc->fq_name();
    if (families.empty() || families.back().name != name) {
      families.push_back({.name = name, .help = next.desc->help(), .samples = {}});
    } else {
      MetricFamily& family = families.back();
      const Sample& last = family.samples.back();
      // Samples of one descriptor agree on help and label names by construction.
      if (next.desc != lastDesc && next.desc->help() != family.help) {
        errors.emplace_back(
            Sprintf("collected metric %s has help %q, but other samples of that name have help %q",
                    sampleText(name, next.sample.labels), next.desc->help(), family.help));
        continue;
      }
      if (next.desc != lastDesc && !sameLabelNames(last.labels, next.sample.labels)) {
        errors.emplace_back(
            Sprintf("collected metric %s has the label names (%s), but other samples of that name "
                    "have (%s)",
                    sampleText(name, next.sample.labels), labelNamesText(next.sample.labels),
                    labelNamesText(last.labels)));
        continue;
      }
      if (sameLabelValues(last.labels, next.sample.labels)) {
        errors.emplace_back(Sprintf("collected metric %s was collected more than once",
                                    sampleText(name, next.sample.labels)));
        continue;
      }
    }
    families.back().samples.push_back(std::move(next.sample));
    lastDesc = next.desc;
  }
  return families;
}

}  // namespace

std::shared_ptr<const Desc> NewDesc(std::string fq_name, std::string help,
                                    std::vector<std::string> variable_labels) {
  return std::make_shared<const Desc>(std::move(fq_name), std::move(help),
                                      std::move(variable_labels));
}

Result<ConstGauge> NewConstGauge(std::shared_ptr<const Desc> desc, double value,
                                 std::vector<std::string> label_values) {
  if (desc == nullptr) return Fail("a constant gauge needs a descriptor");
  const std::vector<std::string>& names = desc->variable_labels();
  if (label_values.size() != names.size()) {
    return Fail(Sprintf("metric %s has %d label names, but %d label values were given",
                        desc->fq_name(), names.size(), label_values.size()));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!IsValidUTF8(label_values[i])) {
      return Fail(Sprintf("the value %q of label %s of metric %s is not valid UTF-8",
                          label_values[i], names[i], desc->fq_name()));
    }
  }
  return ConstGauge{
      .desc = std::move(desc), .value = value, .label_values = std::move(label_values)};
}

void SampleSink::Send(Result<ConstGauge> sample) {
  if (sample) {
    samples_.push_back(*std::move(sample));
  } else {
    errors_.push_back(std::move(sample).error());
  }
}

Status MetricsRegistry::Register(std::shared_ptr<Collector> collector) {
  if (collector == nullptr) return Fail("a null collector cannot be registered");
  // Describe runs outside the lock: it is the collector's code.
  DescSink described;
  collector->Describe(described);

  std::unique_lock lock(mu_);
  if (std::ranges::find(collectors_, collector) != collectors_.end()) {
    return Fail("the collector is already registered");
  }
  std::unordered_set<std::string> names;
  for (const std::shared_ptr<const Desc>& desc : described.descs()) {
    if (desc == nullptr) return Fail("a collector described a null descriptor");
    if (auto problem = descProblem(*desc)) return Fail(*std::move(problem));
    if (described_names_.contains(desc->fq_name()) || !names.insert(desc->fq_name()).second) {
      return Fail(Sprintf("a descriptor named %s is already registered", desc->fq_name()));
    }
  }
  described_names_.merge(names);
  collectors_.push_back(std::move(collector));
  return {};
}

Result<std::vector<MetricFamily>> MetricsRegistry::Gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    // Collecting can take other locks and a while; hold this one only for the copy.
    std::shared_lock lock(mu_);
    collectors = collectors_;
  }
  SampleSink sink;
  for (const std::shared_ptr<Collector>& collector : collectors) collector->Collect(sink);

  std::vector<Error>& errors = sink.errors_;
  std::vector<Accepted> accepted = acceptSamples(sink.samples_, errors);
  std::ranges::sort(accepted, gatherOrder);
  std::vector<MetricFamily> families = groupFamilies(accepted, errors);
  if (errors.empty()) return families;

  std::string text = Sprintf("%d error(s) occurred:", errors.size());
  for (const Error& error : errors) text += Sprintf("\n* %s", error);
  return Fail(std::move(text));
}

}  // namespace quellmark::metrics
