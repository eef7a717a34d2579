/*
 * Parses IP addresses and CIDR ranges and tells whether an address lies in a range. An address is
 * kept as 16 bytes, with IPv4 in its IPv6-mapped form, so one prefix comparison serves both
 * families. An IPv4 range counts its prefix length over 32 bits, and the mapped prefix is added
 * back only for the comparison.
 */
#include "config/ip_range.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "base/format.h"

namespace quellmark::config {
namespace {

constexpr int kAddressBits = 128;
constexpr int kIPv4Bits = 32;

bool isIPv4Mapped(const std::array<std::uint8_t, 16>& bytes) {
  return std::all_of(bytes.begin(), bytes.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
         bytes[10] == 0xff && bytes[11] == 0xff;
}

}  // namespace

IPAddress IPAddressFromBytes(const std::array<std::uint8_t, 16>& bytes) {
  return IPAddress{bytes, isIPv4Mapped(bytes)};
}

std::optional<IPAddress> ParseIPAddress(const std::string& text) {
  std::array<std::uint8_t, 16> bytes{};
  if (::inet_pton(AF_INET, text.c_str(), bytes.data() + 12) == 1) {
    bytes[10] = bytes[11] = 0xff;
    return IPAddress{bytes, true};
  }
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) return IPAddressFromBytes(bytes);
  return std::nullopt;
}

// Takes bits from 0 to 128. For 20 bits, two bytes are compared whole and the third under the mask
// 0xf0.
bool SamePrefix(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b,
                int bits) {
  int byte = 0;
  for (; bits >= 8; bits -= 8, ++byte) {
    if (a[byte] != b[byte]) return false;
  }
  // Without this return, a full 128-bit prefix would index one past the last byte.
  if (bits == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - bits));
  return (a[byte] & mask) == (b[byte] & mask);
}

Result<IPRange> ParseIPRange(std::string_view text) {
  const std::size_t slash = text.find('/');
  // Without a slash this takes the whole text, and the range is that single address.
  const auto address = ParseIPAddress(std::string(text.substr(0, slash)));
  if (!address) return Fail("not an IP address or CIDR range");
  // Counted over all 128 bits first: an IPv4-mapped range written in IPv6 is one of
  // IPv4 only from its 96th bit on.
  const bool written_v4 = address->v4 && text.find(':') == std::string_view::npos;
  int bits = written_v4 ? kIPv4Bits : kAddressBits;
  if (slash != std::string_view::npos) {
    const std::string_view length = text.substr(slash + 1);
    const int most = bits;
    bits = -1;
    // Three digits at most keep the number small, and a sign or a blank is refused; bits then
    // stays -1 and fails the test below.
    const bool digits = !length.empty() && length.size() <= 3 &&
                        std::ranges::all_of(length, [](char c) { return c >= '0' && c <= '9'; });
    if (digits) std::from_chars(length.data(), length.data() + length.size(), bits);
    if (bits < 0 || bits > most) return Fail(Sprintf("invalid prefix length %q", length));
  }
  if (written_v4) return IPRange{*address, bits};
  if (address->v4 && bits < kIPv4MappedPrefixBits) {
    // Wider than the IPv4-mapped block: a range of IPv6 addresses.
    return IPRange{IPAddress{address->bytes, false}, bits};
  }
  return IPRange{*address, address->v4 ? bits - kIPv4MappedPrefixBits : bits};
}

bool InRange(const IPRange& range, const IPAddress& address) {
  // The families stay apart even for a zero-length prefix: ::/0 contains no IPv4 address.
  if (range.address.v4 != address.v4) return false;
  const int bits = range.address.v4 ? kIPv4MappedPrefixBits + range.prefix_bits : range.prefix_bits;
  return SamePrefix(range.address.bytes, address.bytes, bits);
}

bool InAnyRange(std::span<const IPRange> ranges, const IPAddress& address) {
  return std::ranges::any_of(ranges, [&](const IPRange& range) { return InRange(range, address); });
}

std::string IPRangeText(const IPRange& range) {
  char text[INET6_ADDRSTRLEN] = {};
  if (range.address.v4) {
    ::inet_ntop(AF_INET, range.address.bytes.data() + 12, text, sizeof text);
  } else {
    ::inet_ntop(AF_INET6, range.address.bytes.data(), text, sizeof text);
  }
  return Sprintf("%s/%d", text, range.prefix_bits);
}

}  // namespace quellmark::config
