// The URL that an HTTPS probe forms from its target, and the one request it sends.
#ifndef QUELLMARK_PROBE_HTTPS_REQUEST_H_
#define QUELLMARK_PROBE_HTTPS_REQUEST_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace quellmark::probe {

// The agent string that every probe request carries.
inline constexpr std::string_view kUserAgent = "quellmark/1.0.0";

struct HTTPSURL {
  std::string Text;           // the normalised URL, as error texts quote it
  std::string Authority;      // host and port exactly as the target has them
  std::string Address;        // "host:port" to connect to, port 443 when none is named
  std::string RequestTarget;  // the path and query, "/" when there is no path
};

// Parses "https://" followed by `target`. Fails with `parse "URL": reason` on a
// control character, a space in the host or a port that is not a number.
Result<HTTPSURL> ParseHTTPSURL(std::string_view target);

// The request's bytes: a GET of `url` with Host, User-Agent and Accept-Encoding
// gzip, and no other header.
std::string GetRequest(const HTTPSURL& url);

}  // namespace quellmark::probe

#endif  // QUELLMARK_PROBE_HTTPS_REQUEST_H_
