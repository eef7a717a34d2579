#include "metrics/proto_writer.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/delimited_message_util.h>

#include "base/format.h"
#include "src/metrics/metrics.pb.h"

namespace quellmark::metrics {
namespace {

namespace client = io::prometheus::client;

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
    if (!write(message)) return Fail(Sprintf("cannot encode the metric family %s", family.name));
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
  google::protobuf::io::StringOutputStream stream(&out);
  return appendEach(families, [&](const client::MetricFamily& message) {
    return google::protobuf::util::SerializeDelimitedToZeroCopyStream(message, &stream);
  });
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

std::string ProtoFamilyHeader(std::string_view name, std::string_view help) {
  client::MetricFamily message;
  message.set_name(std::string(name));
  message.set_help(std::string(help));
  message.set_type(client::GAUGE);
  return message.SerializeAsString();
}

Status AppendProtoSamples(std::string& out, const MetricFamily& family) {
  client::MetricFamily message;
  fillSamples(message, family);
  if (!message.AppendToString(&out)) {
    return Fail(Sprintf("cannot encode the metric family %s", family.name));
  }
  return {};
}

void AppendProtoLength(std::string& out, std::size_t size) {
  std::uint8_t buffer[10];  // the longest varint of 64 bits
  const std::uint8_t* end =
      google::protobuf::io::CodedOutputStream::WriteVarint64ToArray(size, buffer);
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(end - buffer));
}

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
