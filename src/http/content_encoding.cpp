/*
 * Chooses the coding in two passes. A reader walks each header line once from left to right and
 * yields pairs of coding and quality, which are gathered from all the lines into one list. That
 * list is then matched against a fixed table of offers, and the highest quality decides. The pairs
 * hold views into the caller's header text, which must therefore stay in place during the call.
 */
#include "http/content_encoding.h"

#include <array>
#include <charconv>
#include <optional>
#include <vector>

namespace quellmark::http {
namespace {

struct Offer {
  std::string_view name;
  ContentCoding coding;
};
constexpr std::array<Offer, 2> kOffers{{
    {"identity", ContentCoding::kIdentity},
    {"gzip", ContentCoding::kGzip},
}};

struct Listed {
  std::string_view coding;
  double quality;
};

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~/").find(c) != std::string_view::npos;
}

// Reads one header line element by element.
class LineReader {
 public:
  explicit LineReader(std::string_view line) : line_(line) { skipSpace(); }

  // The next element, or nothing when the line ends or stops parsing.
  std::optional<Listed> Next() {
    if (stopped_) return std::nullopt;
    // Assumes that the line ends here. Only a comma after a whole element clears the flag, so
    // after any early return below later calls give nothing.
    stopped_ = true;
    const std::size_t start = at_;
    while (at_ < line_.size() && isTokenChar(line_[at_])) ++at_;
    // An empty element ends the line as well: "gzip,,br" yields gzip and nothing more.
    if (at_ == start) return std::nullopt;
    Listed listed{line_.substr(start, at_ - start), 1};
    skipSpace();
    if (consume(';')) {
      skipSpace();
      if (!consume('q') || !consume('=')) return std::nullopt;
      const std::optional<double> quality = readQuality();
      if (!quality) return std::nullopt;
      listed.quality = *quality;
      skipSpace();
    }
    // The element counts even when no comma follows; then the line ends here.
    if (consume(',')) {
      skipSpace();
      stopped_ = false;
    }
    return listed;
  }

 private:
  void skipSpace() {
    while (at_ < line_.size() && (line_[at_] == ' ' || line_[at_] == '\t')) ++at_;
  }

  bool consume(char c) {
    if (at_ == line_.size() || line_[at_] != c) return false;
    ++at_;
    return true;
  }

  // "0" or "1", optionally followed by "." and decimal digits, at most 1.
  std::optional<double> readQuality() {
    const std::size_t start = at_;
    if (!consume('0') && !consume('1')) return std::nullopt;
    if (consume('.')) {
      while (at_ < line_.size() && line_[at_] >= '0' && line_[at_] <= '9') ++at_;
    }
    double quality = 0;
    // The scan above lets through only digits and one point, never a sign or an exponent. "1.5"
    // gets this far and is turned away by the bound below.
    std::from_chars(line_.data() + start, line_.data() + at_, quality);
    if (quality > 1) return std::nullopt;
    return quality;
  }

  std::string_view line_;
  std::size_t at_ = 0;
  bool stopped_ = false;
};

}  // namespace

ContentCoding NegotiateContentCoding(std::span<const std::string_view> accept_encoding) {
  std::vector<Listed> listed;
  for (const std::string_view line : accept_encoding) {
    LineReader reader(line);
    while (const std::optional<Listed> next = reader.Next()) listed.push_back(*next);
  }
  ContentCoding chosen = ContentCoding::kIdentity;
  // Below any quality that parses, so an entry with q=0 is still recorded. For "gzip;q=0" the loop
  // ends with gzip at 0, which the return turns into identity; for "br" nothing matches and
  // identity stands at -1.
  double quality = -1;
  for (const Offer& offer : kOffers) {
    for (const Listed& entry : listed) {
      if (entry.quality > quality && (entry.coding == "*" || entry.coding == offer.name)) {
        chosen = offer.coding;
        quality = entry.quality;
      }
    }
  }
  return quality == 0 ? ContentCoding::kIdentity : chosen;
}

}  // namespace quellmark::http
