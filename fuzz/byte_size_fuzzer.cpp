// The byte-size syntax of max_size.
#include <algorithm>
#include <string>

#include "config/byte_size.h"
#include "fuzz/fuzz_check.h"

using quellmark::fuzz::Expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quellmark::fuzz::AsText(data, size);
  const auto parsed = quellmark::config::ParseByteSize(text);
  // Units ignore case and numbers have no letters, so the upper-case text means the same.
  std::string upper(text);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
  const auto parsed_upper = quellmark::config::ParseByteSize(upper);
  Expect(parsed.has_value() == parsed_upper.has_value(), "case decides whether a size parses");
  if (parsed) Expect(*parsed == *parsed_upper, "case changes the size");
  return 0;
}
