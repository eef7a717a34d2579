/*
 * Turns a probe's target into the parts that the connection and the request need, and formats the
 * request from them. ParseHTTPSURL cuts off the fragment, splits the authority from the path and
 * query, and takes user information and the port from the authority. GetRequest inserts the parts
 * unchecked and relies on the parser having refused control characters, since a CR or LF would end
 * a header line early.
 */
#include "probe/https_request.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/format.h"
#include "probe/failure_reasons.h"
#include "probe/host_port.h"

namespace quellmark::probe {

namespace {

constexpr std::string_view kHexDigits = "0123456789ABCDEF";

// Bytes that cannot stand in a request line as they are: escaped as the URL's
// normalised form would have them.
std::string escapeRequestTarget(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Where char is signed, a byte above 0x7f would be negative, miss the range test and index
    // outside the digits.
    const auto byte = static_cast<unsigned char>(c);
    // '%' is not listed, so an escape already in the target stays as it is: "%20" does not become
    // "%2520".
    if (byte > 0x7e || byte == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
        c == '`' || c == '{' || c == '|' || c == '}') {
      out += '%';
      out += kHexDigits[byte >> 4];
      out += kHexDigits[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

Result<HTTPSURL> ParseHTTPSURL(std::string_view target) {
  const std::string text = Sprintf("https://%s", target);
  auto fail = [&](const Reason& reason, std::string_view told = {}) {
    return Fail(Sprintf("parse %q: %s", text, told.empty() ? reason.Text() : told), reason);
  };
  if (ContainsASCIIControl(text)) return fail(reasons::kControlInURL);
  std::string_view rest = target.substr(0, target.find('#'));
  const std::size_t authority_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authority_end);
  // Uses the authority's size because `authority_end` is npos when no path or query follows.
  rest.remove_prefix(authority.size());
  // User information is not part of the server's name for itself.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.find(' ') != std::string_view::npos) {
    return fail(reasons::kInvalidCharacter, Sprintf("invalid character %q in host name", " "));
  }
  // The port follows the last colon that is outside an IPv6 address's brackets.
  const std::size_t bracket = authority.rfind(']');
  const std::size_t colon = authority.rfind(':');
  std::string_view host = authority;
  std::string_view port;
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    // Without brackets a second colon is an error, quoted from the first one: "a:b:c" reports
    // ":b:c".
    if (bracket == std::string_view::npos && authority.find(':') != colon) {
      return fail(reasons::kInvalidPort,
                  Sprintf("invalid port %q after host", authority.substr(authority.find(':'))));
    }
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    // An empty port, as in "h:", passes and becomes 443 in Address.
    if (!std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) {
      return fail(reasons::kInvalidPort,
                  Sprintf("invalid port %q after host", authority.substr(colon)));
    }
  }
  // JoinHostPort puts the brackets back, so they must come off here.
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);

  const std::size_t query = rest.find('?');
  const std::string path = escapeRequestTarget(rest.substr(0, query));
  const std::string query_part =
      query == std::string_view::npos ? "" : escapeRequestTarget(rest.substr(query));
  HTTPSURL url{
      .Text = Sprintf("https://%s%s%s", authority, path, query_part),
      .Authority = std::string(authority),
      .Address = JoinHostPort(host, port.empty() ? "443" : port),
      .RequestTarget = (path.empty() ? "/" : path) + query_part,
  };
  return url;
}

std::string GetRequest(const HTTPSURL& url) {
  return Sprintf("GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: %s\r\nAccept-Encoding: gzip\r\n\r\n",
                 url.RequestTarget, url.Authority, kUserAgent);
}

}  // namespace quellmark::probe
