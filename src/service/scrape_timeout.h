// How long a probe requested by a scraper may take, from the timeout that the scraper
// announces in a request header.
#ifndef QUELLMARK_SERVICE_SCRAPE_TIMEOUT_H_
#define QUELLMARK_SERVICE_SCRAPE_TIMEOUT_H_

#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace quellmark::service {

// The header that carries the scraper's timeout in seconds.
inline constexpr std::string_view kScrapeTimeoutHeader = "X-Prometheus-Scrape-Timeout-Seconds";

// The timeout for a header value: a decimal number of seconds ("2.5", "1e1"), a
// hexadecimal one ("0x1p-1"), "inf" or "nan", optionally signed. An empty value or
// zero gives the default probe timeout; other values are truncated to whole
// nanoseconds, clamped to the range of the count, with NaN as 0. A zero or negative
// result is a deadline that has already passed. Fails with the parse error, such as
// `parsing "abc": invalid syntax` or `parsing "1e999": value out of range`.
Result<config::Duration> TimeoutFromScrapeHeader(std::string_view value);

}  // namespace quellmark::service

#endif  // QUELLMARK_SERVICE_SCRAPE_TIMEOUT_H_
