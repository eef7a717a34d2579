#include "metrics/proto_writer.h"

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/delimited_message_util.h>

#include <cstdint>
#include <cstring>

#include "base/format.h"
#include "src/metrics/metrics.pb.h"

namespace quellmark::metrics {
namespace {

namespace client = io::prometheus::client;

// The delimited form is encoded here rather than by the library: filling a message
// copies every label into it first, and that copy was most of a large rendering. The
// fields are written in field-number order with every field set, as the library
// serializes a proto2 message, so the bytes are the same.
constexpr char kFamilyName = 1 << 3 | 2;  // a field's number, then its wire type
constexpr char kFamilyHelp = 2 << 3 | 2;
constexpr char kFamilyType = 3 << 3 | 0;
constexpr char kFamilyMetric = 4 << 3 | 2;
constexpr char kMetricLabel = 1 << 3 | 2;
constexpr char kMetricGauge = 2 << 3 | 2;
constexpr char kLabelName = 1 << 3 | 2;
constexpr char kLabelValue = 2 << 3 | 2;
constexpr char kGaugeValue = 1 << 3 | 1;
constexpr char kGaugeType = 1;  // MetricType.GAUGE
// The gauge field: its tag and length, the value's tag and its eight bytes.
constexpr std::size_t kGaugeFieldSize = 2 + 1 + 8;
// The library refuses a message whose size does not fit in an int.
constexpr std::size_t kMaxMessageSize = 0x7fffffff;

std::size_t varintSize(std::uint64_t value) {
  std::size_t size = 1;
  for (; value >= 0x80; value >>= 7) ++size;
  return size;
}

void appendVarint(std::string& out, std::uint64_t value) {
  for (; value >= 0x80; value >>= 7) out += static_cast<char>(value | 0x80);
  out += static_cast<char>(value);
}

// A length-delimited field of `size` bytes: its tag, its length and the bytes.
std::size_t fieldSize(std::size_t size) { return 1 + varintSize(size) + size; }

void appendField(std::string& out, char tag, std::string_view bytes) {
  out += tag;
  appendVarint(out, bytes.size());
  out += bytes;
}

std::size_t labelsSize(const std::vector<LabelPair>& labels) {
  std::size_t size = 0;
  for (const LabelPair& label : labels) {
    size += fieldSize(fieldSize(label.name.size()) + fieldSize(label.value.size()));
  }
  return size;
}

// The Metric.gauge field: a double's eight bytes, little-endian, as the library writes
// them whatever the host's order.
void appendGauge(std::string& out, double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  char gauge[kGaugeFieldSize] = {kMetricGauge, 1 + 8, kGaugeValue};
  for (std::size_t i = 3; i < kGaugeFieldSize; ++i, bits >>= 8) {
    gauge[i] = static_cast<char>(bits & 0xff);
  }
  out.append(gauge, sizeof gauge);
}

// The Metric field of `sample`, whose labels take `labels_size` bytes.
void appendSample(std::string& out, const Sample& sample, std::size_t labels_size) {
  out += kFamilyMetric;
  appendVarint(out, labels_size + kGaugeFieldSize);
  for (const LabelPair& label : sample.labels) AppendProtoLabel(out, label.name, label.value);
  appendGauge(out, sample.value);
}

std::size_t headerSize(std::string_view name, std::string_view help) {
  return fieldSize(name.size()) + fieldSize(help.size()) + 2;
}

void appendHeader(std::string& out, std::string_view name, std::string_view help) {
  appendField(out, kFamilyName, name);
  appendField(out, kFamilyHelp, help);
  out += kFamilyType;
  out += kGaugeType;
}

Status cannotEncode(std::string_view name) {
  return Fail(Sprintf("cannot encode the metric family %s", name));
}

void fillSamples(client::MetricFamily& message, const MetricFamily& family) {
  for (const Sample& sample : family.samples) {
    client::Metric* metric = message.add_metric();
    for (const LabelPair& label : sample.labels) {
      client::LabelPair* pair = metric->add_label();
      pair->set_name(label.name);
      pair->set_value(label.value);
    }
    metric->mutable_gauge()->set_value(sample.value);
  }
}

// Refills `message` from `family`. Clearing keeps the message's sub-objects and
// strings, so one message serves every family without allocating again.
void fill(client::MetricFamily& message, const MetricFamily& family) {
  message.Clear();
  message.set_name(family.name);
  message.set_help(family.help);
  message.set_type(client::GAUGE);
  fillSamples(message, family);
}

// Appends each family's message with `write`, which reports whether it succeeded.
template <typename Write>
Status appendEach(std::span<const MetricFamily> families, Write write) {
  client::MetricFamily message;
  for (const MetricFamily& family : families) {
    fill(message, family);
    if (!write(message)) return cannotEncode(family.name);
  }
  return {};
}

google::protobuf::TextFormat::Printer textPrinter(bool singleLine) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(singleLine);
  // Label values are UTF-8; keep them readable rather than octal-escaped.
  printer.SetUseUtf8StringEscaping(true);
  return printer;
}

}  // namespace

Status AppendProtoDelimited(std::string& out, std::span<const MetricFamily> families) {
  // Every message's size is known before it is written, and all of them before the
  // first: the output grows once.
  std::vector<std::size_t> message_sizes;
  std::vector<std::size_t> labels_sizes;
  std::size_t room = out.size();
  for (const MetricFamily& family : families) {
    std::size_t size = headerSize(family.name, family.help);
    for (const Sample& sample : family.samples) {
      labels_sizes.push_back(labelsSize(sample.labels));
      size += ProtoSampleSize(labels_sizes.back());
    }
    if (size > kMaxMessageSize) return cannotEncode(family.name);
    message_sizes.push_back(size);
    room += varintSize(size) + size;
  }
  out.reserve(room);
  auto labels_size = labels_sizes.begin();
  for (std::size_t f = 0; f < families.size(); ++f) {
    appendVarint(out, message_sizes[f]);
    appendHeader(out, families[f].name, families[f].help);
    for (const Sample& sample : families[f].samples) appendSample(out, sample, *labels_size++);
  }
  return {};
}

Status AppendProtoText(std::string& out, std::span<const MetricFamily> families) {
  const google::protobuf::TextFormat::Printer printer = textPrinter(false);
  google::protobuf::io::StringOutputStream stream(&out);
  return appendEach(families, [&](const client::MetricFamily& message) {
    return printer.Print(message, &stream);
  });
}

Status AppendProtoCompactText(std::string& out, std::span<const MetricFamily> families) {
  const google::protobuf::TextFormat::Printer printer = textPrinter(true);
  return appendEach(families, [&](const client::MetricFamily& message) {
    const std::size_t start = out.size();
    {
      google::protobuf::io::StringOutputStream stream(&out);
      if (!printer.Print(message, &stream)) return false;
    }
    // The single-line form ends every field with a blank; the line ends at the last.
    if (out.size() > start && out.back() == ' ') out.pop_back();
    out += '\n';
    return true;
  });
}

void AppendProtoLabel(std::string& out, std::string_view name, std::string_view value) {
  out += kMetricLabel;
  appendVarint(out, fieldSize(name.size()) + fieldSize(value.size()));
  appendField(out, kLabelName, name);
  appendField(out, kLabelValue, value);
}

void AppendProtoSample(std::string& out, std::string_view labels, double value) {
  out += kFamilyMetric;
  appendVarint(out, labels.size() + kGaugeFieldSize);
  out += labels;
  appendGauge(out, value);
}

std::size_t ProtoSampleSize(std::size_t labels_size) {
  return fieldSize(labels_size + kGaugeFieldSize);
}

std::string ProtoFamilyHeader(std::string_view name, std::string_view help) {
  std::string header;
  appendHeader(header, name, help);
  return header;
}

Status AppendProtoSamples(std::string& out, const MetricFamily& family) {
  for (const Sample& sample : family.samples) {
    appendSample(out, sample, labelsSize(sample.labels));
  }
  return {};
}

void AppendProtoLength(std::string& out, std::size_t size) { appendVarint(out, size); }

Result<std::vector<MetricFamily>> ParseProtoDelimited(std::string_view bytes) {
  google::protobuf::io::ArrayInputStream stream(bytes.data(), static_cast<int>(bytes.size()));
  std::vector<MetricFamily> families;
  client::MetricFamily message;
  for (;;) {
    message.Clear();  // a parse merges into what the message holds
    bool clean_eof = false;
    if (!google::protobuf::util::ParseDelimitedFromZeroCopyStream(&message, &stream, &clean_eof)) {
      if (clean_eof) return families;
      return Fail("cannot decode a metric family");
    }
    MetricFamily& family = families.emplace_back();
    family.name = message.name();
    family.help = message.help();
    for (const client::Metric& metric : message.metric()) {
      Sample& sample = family.samples.emplace_back();
      for (const client::LabelPair& label : metric.label()) {
        sample.labels.push_back({label.name(), label.value()});
      }
      sample.value = metric.gauge().value();
    }
  }
}

}  // namespace quellmark::metrics
