/*
 * Turns a duration text into signed 64-bit nanoseconds by consuming it from the front, one number
 * and unit at a time, and adding each part to an unsigned total. The helpers shorten the view they
 * are given, so the parser tells from its size whether there were any digits. A magnitude of
 * exactly 2^63 is let through until the sign is applied, because only a negative result can hold
 * it.
 */
#include "config/duration.h"

#include <array>
#include <cstdint>
#include <utility>

#include "base/format.h"

namespace quellmark::config {
namespace {

constexpr std::uint64_t kMagnitudeLimit = std::uint64_t{1} << 63;  // |INT64_MIN|

constexpr std::array<std::pair<std::string_view, std::uint64_t>, 8> kUnits{{
    {"ns", 1},
    {"us", 1'000},
    {"\u00b5s", 1'000},  // micro sign
    {"\u03bcs", 1'000},  // Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits; false when the value passes 2^63.
bool leadingInt(std::string_view& s, std::uint64_t& value) {
  value = 0;
  std::size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // Tested before multiplying, so the product cannot wrap. The second test catches the last
    // digit: 922337203685477580 passes here, and a following 8 gives exactly 2^63, but a 9 is
    // refused.
    if (value > kMagnitudeLimit / 10) return false;
    value = value * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (value > kMagnitudeLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes the digits of a fraction. Digits beyond what 63 bits can hold only lower
// the precision, so they are skipped rather than rejected.
void leadingFraction(std::string_view& s, std::uint64_t& value, double& scale) {
  value = 0;
  scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // Surplus digits are still stepped over, so that the unit comes next in the text.
    if (overflow) continue;
    if (value > (kMagnitudeLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    const std::uint64_t next = value * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (next > kMagnitudeLimit) {
      overflow = true;
      continue;
    }
    value = next;
    // Grows only with the digits that are kept, so value / scale remains the fraction read so far.
    scale *= 10;
  }
  s.remove_prefix(i);
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const auto invalid = [&] { return Fail(Sprintf("invalid duration %q", text)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is gone, so "-0" is zero too. "00" is not caught here and fails later
  // for want of a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !isDigit(s[0])) return invalid();
    std::uint64_t whole;
    const std::size_t before = s.size();
    if (!leadingInt(s, whole)) return invalid();
    const bool hasWhole = s.size() != before;

    std::uint64_t fraction = 0;
    double scale = 1;
    bool hasFraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const std::size_t afterDot = s.size();
      leadingFraction(s, fraction, scale);
      hasFraction = s.size() != afterDot;
    }
    if (!hasWhole && !hasFraction) return invalid();

    std::size_t unitLength = 0;
    // The unit runs to the next digit or dot, so a space becomes part of it: "1 s" names the unit
    // " s".
    while (unitLength < s.size() && s[unitLength] != '.' && !isDigit(s[unitLength])) {
      ++unitLength;
    }
    const std::string_view unitName = s.substr(0, unitLength);
    if (unitName.empty()) return Fail(Sprintf("missing unit in duration %q", text));
    s.remove_prefix(unitLength);

    std::uint64_t unit = 0;
    for (const auto& [name, nanoseconds] : kUnits) {
      if (name == unitName) unit = nanoseconds;
    }
    if (unit == 0) {
      return Fail(Sprintf("unknown unit %q in duration %q", unitName, text));
    }

    // Dividing the limit avoids a product that wraps. For "h" the quotient is 2562047, so 2562048h
    // is refused here.
    if (whole > kMagnitudeLimit / unit) return invalid();
    std::uint64_t value = whole * unit;
    // For 1.5h the fraction is 5 and the scale 10, which adds 5 * 360000000000 = 1800000000000 ns.
    // The cast drops what is left below a nanosecond.
    if (fraction > 0) {
      value += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                          (static_cast<double>(unit) / scale));
      if (value > kMagnitudeLimit) return invalid();
    }
    total += value;
    if (total > kMagnitudeLimit) return invalid();
  }

  if (negative) {
    // -2^63 is representable; negate in unsigned arithmetic to reach it.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(~total + 1));
  }
  if (total > kMagnitudeLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace quellmark::config
