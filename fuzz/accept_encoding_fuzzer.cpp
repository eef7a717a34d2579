// Choosing the reply's compression from Accept-Encoding lines (one per input line).
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "http/content_encoding.h"

using quellmark::fuzz::Expect;
using quellmark::http::ContentCoding;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = quellmark::fuzz::AsText(data, size);
  std::vector<std::string_view> lines;
  while (true) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  const ContentCoding coding = quellmark::http::NegotiateContentCoding(lines);
  Expect(coding == ContentCoding::kIdentity || coding == ContentCoding::kGzip,
         "a coding outside the enumeration");
  // A line that offers nothing cannot change the choice.
  lines.emplace_back();
  Expect(quellmark::http::NegotiateContentCoding(lines) == coding,
         "an empty header line changes the coding");
  return 0;
}
