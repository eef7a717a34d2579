#include "metrics/text_writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/format.h"

namespace quellmark::metrics {
namespace {

// Whether any of the eight bytes of `word` is `byte`: the classic test for a zero byte
// in a word, after turning the bytes equal to `byte` into zeros.
constexpr bool holdsByte(std::uint64_t word, unsigned char byte) {
  const std::uint64_t x = word ^ (0x0101010101010101ULL * byte);
  return ((x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL) != 0;
}

// Help texts escape only the backslash and the line feed; label values also the
// double quote that would end them.
void appendEscaped(std::string& out, std::string_view text, bool escapeQuote) {
  // Most texts have nothing to escape: eight bytes at a time until one might.
  std::size_t clean = 0;
  for (std::uint64_t word; clean + 8 <= text.size(); clean += 8) {
    std::memcpy(&word, text.data() + clean, 8);
    if (holdsByte(word, '\\') || holdsByte(word, '\n') || (escapeQuote && holdsByte(word, '"'))) {
      break;
    }
  }
  // Runs without a character to escape go in whole.
  std::size_t run = 0;
  for (std::size_t i = clean; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\' && c != '\n' && (c != '"' || !escapeQuote)) continue;
    out.append(text.data() + run, i - run);
    out += c == '\n' ? "\\n" : c == '\\' ? "\\\\" : "\\\"";
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

// The shortest decimal that reads back to the same double, in exponent form when the
// decimal exponent is below -4 or at least 6. The common values 1, 0 and -1 are
// written as such; -0 compares equal to 0 and is written "0" too, so a sign that
// carries no meaning for a gauge never reaches the scraper.
void appendValue(std::string& out, double value) {
  if (value == 1) {
    out += '1';
  } else if (value == 0) {
    out += '0';
  } else if (value == -1) {
    out += "-1";
  } else if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    // Large enough for any double in either form: the plain form is used only for
    // decimal exponents from -4 to 5.
    char buffer[64];
    const auto write = [&](std::chars_format form) {
      return std::string_view(buffer,
                              std::to_chars(buffer, buffer + sizeof buffer, value, form).ptr);
    };
    const std::string_view scientific = write(std::chars_format::scientific);
    const std::string_view exponentText = scientific.substr(scientific.rfind('e') + 1);
    int exponent = 0;
    std::from_chars(exponentText.data() + (exponentText[0] == '+' ? 1 : 0),
                    exponentText.data() + exponentText.size(), exponent);
    out += exponent < -4 || exponent >= 6 ? scientific : write(std::chars_format::fixed);
  }
}

void appendSample(std::string& out, std::string_view name, const Sample& sample) {
  out += name;
  if (!sample.labels.empty()) {
    out += '{';
    for (const LabelPair& label : sample.labels) {
      AppendTextLabel(out, label.name, label.value, &label == &sample.labels.front());
    }
    out += '}';
  }
  out += ' ';
  appendValue(out, sample.value);
  out += '\n';
}

// Walks the fields of a protocol-buffer message of length-delimited and 64-bit fields,
// giving each one's tag and bytes as a view.
class ProtoReader {
 public:
  explicit ProtoReader(std::string_view bytes) : rest_(bytes) {}

  // The next field, or false at the end or at bytes that are no field (see Done).
  bool Next(std::uint64_t& tag, std::string_view& bytes) {
    if (rest_.empty()) return false;
    if (!varint(tag)) return false;
    std::uint64_t size = 0;
    switch (tag & 7) {
      case 1:
        size = 8;
        break;
      case 2:
        if (!varint(size)) return false;
        break;
      default:
        return broken();
    }
    if (size > rest_.size()) return broken();
    bytes = rest_.substr(0, size);
    rest_.remove_prefix(size);
    return true;
  }

  // Whether the walk ended at the end of the message rather than at broken bytes.
  bool Done() const { return rest_.empty() && !broken_; }

 private:
  bool varint(std::uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64 && !rest_.empty(); shift += 7) {
      const auto byte = static_cast<unsigned char>(rest_.front());
      rest_.remove_prefix(1);
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if (byte < 0x80) return true;
    }
    return broken();
  }

  bool broken() {
    broken_ = true;
    return false;
  }

  std::string_view rest_;
  bool broken_ = false;
};

}  // namespace

void AppendText(std::string& out, std::span<const MetricFamily> families) {
  for (const MetricFamily& family : families) {
    AppendTextHeader(out, family.name, family.help);
    AppendTextSamples(out, family);
  }
}

void AppendTextHeader(std::string& out, std::string_view name, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  appendEscaped(out, help, false);
  out += "\n# TYPE ";
  out += name;
  out += " gauge\n";
}

void AppendTextSamples(std::string& out, const MetricFamily& family) {
  for (const Sample& sample : family.samples) appendSample(out, family.name, sample);
}

void AppendTextLabel(std::string& out, std::string_view name, std::string_view value, bool first) {
  if (!first) out += ',';
  out += name;
  out += "=\"";
  appendEscaped(out, value, true);
  out += '"';
}

void AppendTextSample(std::string& out, std::string_view name, std::string_view labels,
                      double value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  appendValue(out, value);
  out += '\n';
}

Status AppendTextFromProto(std::string& out, std::string_view name, std::string_view metrics) {
  // The fields that AppendProtoSamples writes, each with its wire type.
  constexpr std::uint64_t kMetric = 4 << 3 | 2;      // MetricFamily.metric
  constexpr std::uint64_t kLabel = 1 << 3 | 2;       // Metric.label
  constexpr std::uint64_t kGauge = 2 << 3 | 2;       // Metric.gauge
  constexpr std::uint64_t kName = 1 << 3 | 2;        // LabelPair.name
  constexpr std::uint64_t kValue = 2 << 3 | 2;       // LabelPair.value
  constexpr std::uint64_t kGaugeValue = 1 << 3 | 1;  // Gauge.value, a double
  const auto malformed = [&] { return Fail(Sprintf("cannot decode the samples of %s", name)); };

  // Each sample is decoded into one Sample, reused so that its strings keep their room,
  // and written as AppendTextSamples writes it.
  Sample sample;
  ProtoReader metric_fields(metrics);
  std::uint64_t tag = 0;
  std::string_view metric;
  while (metric_fields.Next(tag, metric)) {
    if (tag != kMetric) return malformed();
    std::size_t labels = 0;
    sample.value = 0;
    ProtoReader fields(metric);
    std::string_view field;
    while (fields.Next(tag, field)) {
      ProtoReader parts(field);
      std::string_view part;
      if (tag == kLabel) {
        if (labels == sample.labels.size()) sample.labels.emplace_back();
        LabelPair& label = sample.labels[labels++];
        label.name.clear();
        label.value.clear();
        while (parts.Next(tag, part)) {
          if (tag != kName && tag != kValue) return malformed();
          (tag == kName ? label.name : label.value).assign(part);
        }
      } else if (tag == kGauge) {
        while (parts.Next(tag, part)) {
          if (tag != kGaugeValue) return malformed();
          std::memcpy(&sample.value, part.data(), sizeof sample.value);
        }
      } else {
        return malformed();
      }
      if (!parts.Done()) return malformed();
    }
    if (!fields.Done()) return malformed();
    sample.labels.resize(labels);
    appendSample(out, name, sample);
  }
  if (!metric_fields.Done()) return malformed();
  return {};
}

}  // namespace quellmark::metrics
