// The duration syntax of the configuration file and the command line: an optional
// sign, then one or more decimal numbers, each with an optional fraction and a unit
// right behind it ("ns", "us" or "µs"/"μs", "ms", "s", "m", "h"), e.g. 300ms, 1.5h,
// 2h45m. "0" alone is zero; any other number without a unit is an error.
#ifndef QUELLMARK_CONFIG_DURATION_H_
#define QUELLMARK_CONFIG_DURATION_H_

#include <chrono>
#include <string_view>

#include "base/error.h"

namespace quellmark::config {

// Parses `text` into nanoseconds. Fails, quoting the text, on bad syntax, an
// unknown or missing unit, or a value outside the signed 64-bit range.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace quellmark::config

#endif  // QUELLMARK_CONFIG_DURATION_H_
