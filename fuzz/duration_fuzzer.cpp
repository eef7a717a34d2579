// The duration syntax.
#include <chrono>
#include <string>

#include "config/duration.h"
#include "fuzz/fuzz_check.h"

using quellmark::fuzz::Expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quellmark::fuzz::AsText(data, size);
  const auto parsed = quellmark::config::ParseDuration(text);
  if (!parsed || text.empty() || text[0] == '-' || text[0] == '+') return 0;
  // The sign only negates: a positive duration in range has its negative in range.
  const auto negated = quellmark::config::ParseDuration("-" + std::string(text));
  Expect(negated.has_value(), "the negated duration does not parse");
  Expect(*negated == -*parsed, "the negated duration is not the negative");
  const auto plus = quellmark::config::ParseDuration("+" + std::string(text));
  Expect(plus.has_value() && *plus == *parsed, "a plus sign changes the duration");
  return 0;
}
