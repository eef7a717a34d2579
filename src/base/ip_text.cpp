/*
 * Writes an IPv4 or IPv6 address from its bytes in network order. The IPv4-mapped prefix is
 * removed first, so such an address goes on as four bytes.
 */
#include "base/ip_text.h"

#include "base/format.h"

namespace quellmark {
namespace {

std::string ipv6Text(const unsigned char* bytes) {
  int groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = bytes[2 * i] << 8 | bytes[2 * i + 1];
  // Starting from length 1 leaves a lone zero group as "0", and the strict comparison below keeps
  // the first of equal runs.
  int best_start = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_length) best_start = i, best_length = j - i;
    i = j == i ? i + 1 : j;
  }
  std::string text;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      text += "::";
      // The loop's ++i adds the last step: a run of 3 at group 2 continues at group 5.
      i += best_length - 1;
      continue;
    }
    if (!text.empty() && !text.ends_with(':')) text += ':';
    text += Sprintf("%x", static_cast<unsigned>(groups[i]));
  }
  return text;
}

}  // namespace

std::optional<std::string> IPAddressText(std::string_view address) {
  static constexpr std::string_view kMappedPrefix("\0\0\0\0\0\0\0\0\0\0\xff\xff", 12);
  if (address.size() == 16 && address.starts_with(kMappedPrefix)) address.remove_prefix(12);
  const auto* bytes = reinterpret_cast<const unsigned char*>(address.data());
  if (address.size() == 16) return ipv6Text(bytes);
  if (address.size() != 4) return std::nullopt;
  return Sprintf("%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
}

}  // namespace quellmark
