// Request-target paths and query values. The input's first line is a path, the rest a
// raw query.
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "http/url_path.h"

using quellmark::fuzz::Expect;
namespace http = quellmark::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quellmark::fuzz::AsText(data, size);
  const std::size_t line_end = text.find('\n');
  // Without a line feed, line_end is npos: substr then takes the whole input as the path and the
  // query stays empty.
  const std::string_view path = text.substr(0, line_end);
  const std::string_view query =
      line_end == std::string_view::npos ? std::string_view() : text.substr(line_end + 1);

  const std::string clean = http::CleanPath(path);
  Expect(clean.starts_with('/'), "a clean path is not rooted");
  Expect(clean.find("//") == std::string::npos, "a clean path holds an empty segment");
  Expect(http::CleanPath(clean) == clean, "cleaning a clean path changes it");

  // The path is raw input, so the round trip must also hold for bytes such as NUL or a bare
  // percent sign.
  const std::string escaped = http::EscapePath(path);
  const auto unescaped = http::UnescapePath(escaped);
  Expect(unescaped.has_value() && *unescaped == path, "escaping does not round-trip");
  // Here the path was never escaped, so a refusal is accepted; only a successful decoding has its
  // length checked.
  if (const auto decoded = http::UnescapePath(path)) {
    Expect(decoded->size() <= path.size(), "decoding made the path longer");
  }

  // The keys the probe handler reads, and the first parameter's own name.
  const std::string_view first_key = query.substr(0, query.find_first_of("=&"));
  // For the query a=1&b=2 first_key is a; it is empty when the query is empty or starts with = or
  // &.
  for (const std::string_view key :
       {std::string_view("module"), std::string_view("target"), first_key}) {
    const std::string value = http::QueryValue(query, key);
    Expect(value.size() <= query.size(), "a query value longer than the query");
  }
  return 0;
}
