// The protocol-buffer expositions: each family as a MetricFamily message of the client
// data model (gauge type, label pairs, gauge value, no timestamp).
#ifndef QUELLMARK_METRICS_PROTO_WRITER_H_
#define QUELLMARK_METRICS_PROTO_WRITER_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "metrics/metric_family.h"

namespace quellmark::metrics {

// Each message in binary form, preceded by its length as a varint.
Status AppendProtoDelimited(std::string& out, std::span<const MetricFamily> families);

// Each message in the multi-line text form.
Status AppendProtoText(std::string& out, std::span<const MetricFamily> families);

// Each message in the single-line text form, one line per family.
Status AppendProtoCompactText(std::string& out, std::span<const MetricFamily> families);

// One sample's labels and value, for samples whose labels are encoded once and written
// into several families: the label's Metric.label field (append one per label, in
// label-name order), and the sample's Metric field from those fields and its value.
void AppendProtoLabel(std::string& out, std::string_view name, std::string_view value);
void AppendProtoSample(std::string& out, std::string_view labels, double value);
// The bytes AppendProtoSample writes for labels encoded in `labels_size` bytes.
std::size_t ProtoSampleSize(std::size_t labels_size);

// A delimited message assembled from pieces encoded apart. The fields of a message may
// follow each other in any number of runs, so a family's message is its header (name,
// help and type) followed by the encoded samples of any number of sources, in the
// bytes that encoding the whole family at once would give.
std::string ProtoFamilyHeader(std::string_view name, std::string_view help);
// The samples of `family` as the message's repeated metric field; name and help are
// left out.
Status AppendProtoSamples(std::string& out, const MetricFamily& family);
// The length prefix of a delimited message of `size` bytes.
void AppendProtoLength(std::string& out, std::size_t size);

// Reads delimited messages back into families: the text forms of an exposition that
// was assembled in the delimited form.
Result<std::vector<MetricFamily>> ParseProtoDelimited(std::string_view bytes);

}  // namespace quellmark::metrics

#endif  // QUELLMARK_METRICS_PROTO_WRITER_H_
