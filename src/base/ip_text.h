// The text of an IP address given as its bytes, as certificates carry it.
#ifndef QUELLMARK_BASE_IP_TEXT_H_
#define QUELLMARK_BASE_IP_TEXT_H_

#include <optional>
#include <string>
#include <string_view>

namespace quellmark {

// Four bytes: dotted decimal; sixteen: RFC 5952's form (lower case, no leading zeros,
// the longest run of two or more zero groups, the first of equal runs, as "::"), an
// IPv4-mapped address written as its IPv4 address, as Go writes addresses. None for
// any other length.
std::optional<std::string> IPAddressText(std::string_view bytes);

}  // namespace quellmark

#endif  // QUELLMARK_BASE_IP_TEXT_H_
