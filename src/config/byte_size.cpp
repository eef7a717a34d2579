/*
 * Turns a size such as "1.5 KiB" into a count of bytes, here 1536. The text is split after its
 * leading digits, dots and commas; the rest, trimmed and lowercased, is looked up in a table of
 * factors. Number and factor are then multiplied, and bad or oversized input comes back as a
 * failed Result.
 */
#include "config/byte_size.h"

#include <array>
#include <charconv>
#include <cmath>
#include <string>

#include "base/ascii.h"
#include "base/format.h"

namespace quellmark::config {
namespace {

constexpr std::uint64_t kKilo = 1000;
constexpr std::uint64_t kKibi = 1024;

// Does not check for overflow: the largest use, 1024^6 = 2^60, fits in 64 bits.
constexpr std::uint64_t power(std::uint64_t base, int exponent) {
  std::uint64_t value = 1;
  while (exponent-- > 0) value *= base;
  return value;
}

struct Unit {
  std::string_view name;
  std::uint64_t factor;
};

// Names are in lower case because the lookup compares exactly. The empty name makes a bare number
// count bytes.
constexpr std::array<Unit, 26> kUnits{{
    {"", 1},
    {"b", 1},
    {"k", power(kKilo, 1)},  {"kb", power(kKilo, 1)}, {"ki", power(kKibi, 1)}, {"kib", power(kKibi, 1)},
    {"m", power(kKilo, 2)},  {"mb", power(kKilo, 2)}, {"mi", power(kKibi, 2)}, {"mib", power(kKibi, 2)},
    {"g", power(kKilo, 3)},  {"gb", power(kKilo, 3)}, {"gi", power(kKibi, 3)}, {"gib", power(kKibi, 3)},
    {"t", power(kKilo, 4)},  {"tb", power(kKilo, 4)}, {"ti", power(kKibi, 4)}, {"tib", power(kKibi, 4)},
    {"p", power(kKilo, 5)},  {"pb", power(kKilo, 5)}, {"pi", power(kKibi, 5)}, {"pib", power(kKibi, 5)},
    {"e", power(kKilo, 6)},  {"eb", power(kKilo, 6)}, {"ei", power(kKibi, 6)}, {"eib", power(kKibi, 6)},
}};

// Leaves `factor` untouched when the name is unknown, so read it only after true.
bool lookUpUnit(std::string_view name, std::uint64_t& factor) {
  for (const Unit& unit : kUnits) {
    if (unit.name == name) {
      factor = unit.factor;
      return true;
    }
  }
  return false;
}

}  // namespace

Result<std::uint64_t> ParseByteSize(std::string_view text) {
  std::size_t numberLength = 0;
  while (numberLength < text.size() &&
         ((text[numberLength] >= '0' && text[numberLength] <= '9') ||
          text[numberLength] == '.' || text[numberLength] == ',')) {
    ++numberLength;
  }
  std::string number;
  for (const char c : text.substr(0, numberLength)) {
    // Commas are dropped wherever they stand: "1,000" and "10,00" both give 1000.
    if (c != ',') number += c;
  }

  std::string_view unit = text.substr(numberLength);
  while (!unit.empty() && (unit.front() == ' ' || unit.front() == '\t')) unit.remove_prefix(1);
  while (!unit.empty() && (unit.back() == ' ' || unit.back() == '\t')) unit.remove_suffix(1);
  const std::string lowerUnit = ToLowerASCII(unit);

  const char* const begin = number.data();
  const char* const end = begin + number.size();
  const bool whole = number.find('.') == std::string::npos;
  std::uint64_t integer = 0;
  double fractional = 0;
  const auto parsed = whole ? std::from_chars(begin, end, integer)
                            : std::from_chars(begin, end, fractional, std::chars_format::fixed);
  // On overflow from_chars still consumes all the digits, so `ptr` equals `end` below. The failure
  // waits until the unit is looked up, so an unknown unit is reported first.
  const bool tooLong = whole && parsed.ec == std::errc::result_out_of_range;
  // The `ptr` test rejects "1.2.3", where parsing stops at the second dot.
  if (number.empty() || (parsed.ec != std::errc() && !tooLong) || parsed.ptr != end) {
    return Fail(Sprintf("invalid number %q in size %q", number, text));
  }

  std::uint64_t factor;
  if (!lookUpUnit(lowerUnit, factor)) return Fail(Sprintf("unhandled size name: %v", lowerUnit));

  const auto tooLarge = [&] { return Fail(Sprintf("too large: %v", text)); };
  if (tooLong) return tooLarge();
  // Whole numbers are multiplied exactly, so every count up to 2^64 - 1 is reachable;
  // fractions go through floating point and are truncated.
  if (whole) {
    std::uint64_t size;
    // "15 EiB" fits; "16 EiB" is 2^64 and overflows.
    if (__builtin_mul_overflow(integer, factor, &size)) return tooLarge();
    return size;
  }
  const double size = fractional * static_cast<double>(factor);
  // The bound is 2^64, exact as a double; casting a value that large would be undefined.
  if (!(size < 18446744073709551616.0)) return tooLarge();
  return static_cast<std::uint64_t>(size);
}

}  // namespace quellmark::config
