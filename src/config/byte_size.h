// The byte-size syntax of `max_size`: a decimal number (commas allowed as digit
// separators, a fraction allowed) followed by an optional unit, blanks around it
// ignored and case ignored: b; k/kb, m/mb, g/gb, t/tb, p/pb, e/eb (powers of 1000);
// ki/kib ... ei/eib (powers of 1024). "10MB" is 10,000,000 bytes, "10MiB" 10,485,760.
#ifndef QUELLMARK_CONFIG_BYTE_SIZE_H_
#define QUELLMARK_CONFIG_BYTE_SIZE_H_

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace quellmark::config {

// Parses `text` into a byte count, truncated to whole bytes. Fails on an empty or
// malformed number ("invalid number ... in size ..."), an unknown unit ("unhandled
// size name: %v") or a size of 2^64 bytes or more ("too large: %v").
Result<std::uint64_t> ParseByteSize(std::string_view text);

}  // namespace quellmark::config

#endif  // QUELLMARK_CONFIG_BYTE_SIZE_H_
