// The text exposition format, version 0.0.4: what a scraper reads by default.
#ifndef QUELLMARK_METRICS_TEXT_WRITER_H_
#define QUELLMARK_METRICS_TEXT_WRITER_H_

#include <span>
#include <string>

#include "metrics/metric_family.h"

namespace quellmark::metrics {

// Appends each family as its help line, its type line (gauge) and one line per sample.
// Names are written as they are: the registry lets only plain names through.
void AppendText(std::string& out, std::span<const MetricFamily> families);

}  // namespace quellmark::metrics

#endif  // QUELLMARK_METRICS_TEXT_WRITER_H_
