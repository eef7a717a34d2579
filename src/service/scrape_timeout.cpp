#include "service/scrape_timeout.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/ascii.h"
#include "base/format.h"
#include "probe/probe_settings.h"

namespace quellmark::service {
namespace {

std::unexpected<Error> parseError(std::string_view text, std::string_view reason) {
  return std::unexpected(Error(Sprintf("parsing %q: %s", text, reason)));
}

// A 64-bit floating-point number in the syntax of numeric literals, with an optional
// sign and the special values; rounding is to nearest, and a number too small for the
// type becomes zero rather than an error.
Result<double> parseFloat(std::string_view text) {
  std::string_view rest = text;
  const bool negative = rest.starts_with('-');
  if (negative || rest.starts_with('+')) rest.remove_prefix(1);
  const double sign = negative ? -1.0 : 1.0;
  const std::string special = ToLowerASCII(rest);
  if (special == "inf" || special == "infinity") {
    return sign * std::numeric_limits<double>::infinity();
  }
  if (special == "nan") return std::numeric_limits<double>::quiet_NaN();

  auto format = std::chars_format::general;
  if (special.starts_with("0x")) {
    // A hexadecimal literal needs its binary exponent.
    if (special.find('p') == std::string::npos) return parseError(text, "invalid syntax");
    rest.remove_prefix(2);
    format = std::chars_format::hex;
  }
  if (rest.empty() || rest.front() == '+' || rest.front() == '-') {
    return parseError(text, "invalid syntax");
  }
  double value = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value, format);
  if (end != rest.data() + rest.size() || error == std::errc::invalid_argument) {
    return parseError(text, "invalid syntax");
  }
  if (error == std::errc::result_out_of_range) {
    // Too large is an error; too small is as near to zero as the type gets.
    const std::string copy(text);
    value = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(value)) return parseError(text, "value out of range");
    return value;
  }
  return sign * value;
}

}  // namespace

Result<config::Duration> TimeoutFromScrapeHeader(std::string_view value) {
  if (value.empty()) return probe::kDefaultProbeTimeout;
  const auto seconds = parseFloat(value);
  if (!seconds) return std::unexpected(seconds.error());
  if (*seconds == 0) return probe::kDefaultProbeTimeout;
  if (std::isnan(*seconds)) return config::Duration::zero();
  using Count = config::Duration::rep;
  const double nanoseconds = std::trunc(*seconds * 1e9);
  // 2^63 is the first value past the count's range; its negative is the last within.
  constexpr double kLimit = 9223372036854775808.0;
  if (nanoseconds >= kLimit) return config::Duration(std::numeric_limits<Count>::max());
  if (nanoseconds <= -kLimit) return config::Duration(std::numeric_limits<Count>::min());
  return config::Duration(static_cast<Count>(nanoseconds));
}

}  // namespace quellmark::service
