#include "metrics/proto_writer.h"

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/delimited_message_util.h>

#include "base/format.h"
#include "src/metrics/metrics.pb.h"

namespace quellmark::metrics {
namespace {

namespace client = io::prometheus::client;

// Refills `message` from `family`. Clearing keeps the message's sub-objects and
// strings, so one message serves every family without allocating again.
void fill(client::MetricFamily& message, const MetricFamily& family) {
  message.Clear();
  message.set_name(family.name);
  message.set_help(family.help);
  message.set_type(client::GAUGE);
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

}  // namespace quellmark::metrics
