// The protocol-buffer expositions: each family as a MetricFamily message of the client
// data model (gauge type, label pairs, gauge value, no timestamp).
#ifndef QUELLMARK_METRICS_PROTO_WRITER_H_
#define QUELLMARK_METRICS_PROTO_WRITER_H_

#include <span>
#include <string>

#include "base/error.h"
#include "metrics/metric_family.h"

namespace quellmark::metrics {

// Each message in binary form, preceded by its length as a varint.
Status AppendProtoDelimited(std::string& out, std::span<const MetricFamily> families);

// Each message in the multi-line text form.
Status AppendProtoText(std::string& out, std::span<const MetricFamily> families);

// Each message in the single-line text form, one line per family.
Status AppendProtoCompactText(std::string& out, std::span<const MetricFamily> families);

}  // namespace quellmark::metrics

#endif  // QUELLMARK_METRICS_PROTO_WRITER_H_
