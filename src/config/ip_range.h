// IP addresses and CIDR ranges as the configuration writes them ("10.0.0.0/8",
// "::1", "fe80::/10"), in one form for both families, and the test of an address
// against a range.
#ifndef QUELLMARK_CONFIG_IP_RANGE_H_
#define QUELLMARK_CONFIG_IP_RANGE_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quellmark::config {

// An address of either family as 16 bytes: IPv4 as the last four bytes of its
// IPv4-mapped IPv6 form (::ffff:a.b.c.d), which is therefore the same address.
struct IPAddress {
  std::array<std::uint8_t, 16> bytes{};
  bool v4 = false;  // an IPv4 address, written either way

  friend bool operator==(const IPAddress&, const IPAddress&) = default;
};

// The bits an address of either family has in its 16-byte form: an IPv4 address's
// own 32 follow these 96.
inline constexpr int kIPv4MappedPrefixBits = 96;

// Only the spellings that the dialer takes as addresses: dotted decimal IPv4, and
// IPv6 without brackets or zone ("::ffff:10.0.0.1" is IPv4). Nothing for the rest.
std::optional<IPAddress> ParseIPAddress(const std::string& text);
// The address in its 16 bytes; IPv4 when they are IPv4-mapped.
IPAddress IPAddressFromBytes(const std::array<std::uint8_t, 16>& bytes);

// Whether the first `bits` bits (of 128) of `a` and `b` are the same.
bool SamePrefix(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b,
                int bits);

// An address and the leading bits of it that a range keeps, in its family's own count
// (0 to 32 for IPv4, to 128 for IPv6). An IPv4-mapped IPv6 range of 96 bits or more
// is the IPv4 range it maps.
struct IPRange {
  IPAddress address;
  int prefix_bits = 0;

  friend bool operator==(const IPRange&, const IPRange&) = default;
};

// "ADDRESS" (the range of that address alone) or "ADDRESS/BITS", ADDRESS as
// ParseIPAddress reads it and BITS decimal. Fails with the reason, which the caller
// puts after the entry it read:
//   not an IP address or CIDR range
//   invalid prefix length "33"
Result<IPRange> ParseIPRange(std::string_view text);

// Whether `address` is in `range`. An address is in the ranges of its own family
// only: "::/0" holds every IPv6 address and no IPv4 one, whichever way it is written.
bool InRange(const IPRange& range, const IPAddress& address);
bool InAnyRange(std::span<const IPRange> ranges, const IPAddress& address);

// The range as ParseIPRange reads it: "127.0.0.0/8", "::1/128".
std::string IPRangeText(const IPRange& range);

}  // namespace quellmark::config

#endif  // QUELLMARK_CONFIG_IP_RANGE_H_
