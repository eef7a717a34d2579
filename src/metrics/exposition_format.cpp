/*
 * Picks the reply format from a scraper's Accept value and writes metric families in it.
 * parseAccept cuts the value into media ranges in order of preference, and NegotiateFormat walks
 * them up to the first that names a known format, collecting the escaping term on the way.
 * ContentType then describes the choice, and AppendExposition passes the families to the matching
 * writer. The parsed pieces are views into the Accept text, which must outlive them, while the
 * chosen escaping refers to a static table.
 */
#include "metrics/exposition_format.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include "metrics/proto_writer.h"
#include "metrics/text_writer.h"

namespace quellmark::metrics {
namespace {

// NegotiateFormat stores the matching element of this table rather than the header's own text, so
// the chosen term stays valid after the header is gone.
constexpr std::array<std::string_view, 4> kEscapingTerms{"allow-utf-8", "underscores", "dots",
                                                         "values"};
constexpr std::string_view kProtoSubtype = "vnd.google.protobuf";  // of "application"
constexpr std::string_view kProtoMessage = "io.prometheus.client.MetricFamily";

struct ProtoEncoding {
  std::string_view name;
  Format format;
};
// Searched by name when negotiating and by format when building the Content-Type. Each Format
// other than kText needs a row here, because ContentType uses the row it finds without checking
// for a miss.
constexpr std::array<ProtoEncoding, 3> kProtoEncodings{{
    {"delimited", Format::kProtoDelimited},
    {"text", Format::kProtoText},
    {"compact-text", Format::kProtoCompactText},
}};

std::string_view trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  // Blank text has to return here: substr throws when its start, npos in this case, lies past the
  // end.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Cuts `text` at the first `separator`: returns what comes before it and leaves the
// rest (empty after the last piece) in `text`.
std::string_view cut(std::string_view& text, char separator) {
  const std::size_t at = text.find(separator);
  const std::string_view piece = text.substr(0, at);
  // A separator at the very end leaves nothing behind, so callers looping until the text is empty
  // see no last empty piece: "a," yields just "a", while ",a" yields "" and then "a".
  text = at == std::string_view::npos ? std::string_view() : text.substr(at + 1);
  return piece;
}

struct Parameter {
  std::string_view name;
  std::string_view value;
};

struct MediaRange {
  std::string_view type;
  std::string_view subtype;
  double q = 1;
  std::vector<Parameter> parameters;

  // The named parameter's value; empty when absent.
  std::string_view parameter(std::string_view name) const {
    // The first parameter of that name counts if it is repeated. Names compare exactly, including
    // case.
    const auto found = std::ranges::find(parameters, name, &Parameter::name);
    return found == parameters.end() ? std::string_view() : found->value;
  }
};

// A quality that does not read as a finite number ranks last.
double parseQuality(std::string_view text) {
  double q = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), q);
  // The whole text must be consumed, so "0.5x" and an empty value both give 0. Refusing NaN also
  // protects the sort in parseAccept, whose comparison needs values that can be ordered.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(q)) return 0;
  return q;
}

// Splits an Accept value into media ranges, skipping elements that are no media range,
// and orders them by preference: higher quality first, then a concrete type before
// "*", then a concrete subtype before "*"; ties keep the header's order.
std::vector<MediaRange> parseAccept(std::string_view accept) {
  std::vector<MediaRange> ranges;
  while (!accept.empty()) {
    std::string_view element = cut(accept, ',');
    // From here on `element` holds just the parameters that follow the media type.
    const std::string_view mediaType = cut(element, ';');
    MediaRange range;
    if (const std::size_t slash = mediaType.find('/'); slash != std::string_view::npos) {
      range.type = trim(mediaType.substr(0, slash));
      range.subtype = trim(mediaType.substr(slash + 1));
    } else if (trim(mediaType) == "*") {
      range.type = range.subtype = "*";  // a bare "*" stands for "*/*"
    } else {
      continue;
    }
    while (!element.empty()) {
      const std::string_view parameter = cut(element, ';');
      const std::size_t equals = parameter.find('=');
      if (equals == std::string_view::npos) continue;
      const std::string_view name = trim(parameter.substr(0, equals));
      std::string_view value = trim(parameter.substr(equals + 1));
      // The size check keeps a single quote character, which is both front and back, from being
      // cut as a pair.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      // The quality goes to its own field and is not kept among the parameters. Without one the
      // range keeps the default of 1.
      if (name == "q") {
        range.q = parseQuality(value);
      } else {
        range.parameters.push_back({name, value});
      }
    }
    ranges.push_back(std::move(range));
  }
  std::ranges::stable_sort(ranges, [](const MediaRange& a, const MediaRange& b) {
    if (a.q != b.q) return a.q > b.q;
    if ((a.type == "*") != (b.type == "*")) return b.type == "*";
    return a.subtype != "*" && b.subtype == "*";
  });
  return ranges;
}

}  // namespace

std::string ExpositionFormat::ContentType() const {
  std::string type;
  if (format == Format::kText) {
    type = "text/plain; version=0.0.4; charset=utf-8";
  } else {
    const auto encoding = std::ranges::find(kProtoEncodings, format, &ProtoEncoding::format);
    type = "application/";
    type += kProtoSubtype;
    type += "; proto=";
    type += kProtoMessage;
    type += "; encoding=";
    type += encoding->name;
  }
  type += "; escaping=";
  type += escaping;
  return type;
}

ExpositionFormat NegotiateFormat(std::string_view accept) {
  ExpositionFormat chosen;
  for (const MediaRange& range : parseAccept(accept)) {
    // Read before the range is tested, so a range that selects no format still sets the escaping.
    // A later known term replaces an earlier one; an absent or unknown term leaves it as it was.
    const auto term = std::ranges::find(kEscapingTerms, range.parameter("escaping"));
    if (term != kEscapingTerms.end()) chosen.escaping = *term;

    if (range.type == "application" && range.subtype == kProtoSubtype &&
        range.parameter("proto") == kProtoMessage) {
      const auto encoding =
          std::ranges::find(kProtoEncodings, range.parameter("encoding"), &ProtoEncoding::name);
      // An unknown encoding does not end the search: the walk goes on to the next range.
      if (encoding != kProtoEncodings.end()) {
        chosen.format = encoding->format;
        return chosen;
      }
    }
    if (range.type == "text" && range.subtype == "plain") {
      const std::string_view version = range.parameter("version");
      // The format is still kText here, since a protocol-buffer match returns as soon as it is
      // set.
      if (version.empty() || version == "0.0.4") return chosen;
    }
  }
  return chosen;
}

Status AppendExposition(std::string& out, Format format, std::span<const MetricFamily> families) {
  switch (format) {
    case Format::kText:
      AppendText(out, families);
      return {};
    case Format::kProtoDelimited:
      return AppendProtoDelimited(out, families);
    case Format::kProtoText:
      return AppendProtoText(out, families);
    case Format::kProtoCompactText:
      return AppendProtoCompactText(out, families);
  }
  // Reached only by a value outside the four enumerators, as each case above returns.
  return Fail("unknown exposition format");
}

}  // namespace quellmark::metrics
