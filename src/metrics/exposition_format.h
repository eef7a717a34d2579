// Choosing the exposition format from a scraper's Accept header, and writing gathered
// families in it.
#ifndef QUELLMARK_METRICS_EXPOSITION_FORMAT_H_
#define QUELLMARK_METRICS_EXPOSITION_FORMAT_H_

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "metrics/metric_family.h"

namespace quellmark::metrics {

enum class Format { kText, kProtoDelimited, kProtoText, kProtoCompactText };

struct ExpositionFormat {
  Format format = Format::kText;
  // How names outside the plain name characters would be written: "allow-utf-8",
  // "underscores", "dots" or "values". Every name of this service is plain, so the
  // term shows only in the Content-Type. Refers to static text.
  std::string_view escaping = "underscores";

  // The Content-Type of a reply in this format, ending in "; escaping=" and the term.
  std::string ContentType() const;

  friend bool operator==(const ExpositionFormat&, const ExpositionFormat&) = default;
};

// The format a scraper prefers according to `accept`, the value of its first Accept
// header line (empty when it sent none). Falls back to the text format.
ExpositionFormat NegotiateFormat(std::string_view accept);

// Appends `families` to `out` in `format`. Fails only when a protocol-buffer message
// cannot be encoded.
Status AppendExposition(std::string& out, Format format, std::span<const MetricFamily> families);

}  // namespace quellmark::metrics

#endif  // QUELLMARK_METRICS_EXPOSITION_FORMAT_H_
