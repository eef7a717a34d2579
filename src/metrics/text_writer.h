// The text exposition format, version 0.0.4: what a scraper reads by default.
#ifndef QUELLMARK_METRICS_TEXT_WRITER_H_
#define QUELLMARK_METRICS_TEXT_WRITER_H_

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "metrics/metric_family.h"

namespace quellmark::metrics {

// Appends each family as its help line, its type line (gauge) and one line per sample.
// Names are written as they are: the registry lets only plain names through.
void AppendText(std::string& out, std::span<const MetricFamily> families);

// The two parts of a family's text, for output assembled from samples written apart:
// AppendText writes the header and then the samples of each family.
void AppendTextHeader(std::string& out, std::string_view name, std::string_view help);
void AppendTextSamples(std::string& out, const MetricFamily& family);

// A sample line from labels written once for samples of several families: each label
// as name="value" (one call per label, in label-name order, `first` for the first),
// and the line of a sample with those labels, which are empty for a sample without.
void AppendTextLabel(std::string& out, std::string_view name, std::string_view value, bool first);
void AppendTextSample(std::string& out, std::string_view name, std::string_view labels,
                      double value);

// The sample lines of family `name` from its samples encoded as the repeated metric
// field of a protocol-buffer message (AppendProtoSamples), as AppendTextSamples would
// write them. Fails on bytes that are not such samples.
Status AppendTextFromProto(std::string& out, std::string_view name, std::string_view metrics);

}  // namespace quellmark::metrics

#endif  // QUELLMARK_METRICS_TEXT_WRITER_H_
