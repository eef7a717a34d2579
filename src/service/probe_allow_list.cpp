/*
 * Decides whether a /probe request may reach its target. AdmitProbeTarget builds the list from the
 * configuration on each request, reduces the target to host and port with ProbeDestinationOf and
 * asks Allows. Parsing turns a pattern into either an address with a prefix length or a name, and
 * an empty name is what tells matchesHost that it holds the former. Patterns and targets go
 * through the same helpers for ports, addresses and names, so both sides are compared in one form.
 */
#include "service/probe_allow_list.h"

#include <algorithm>
#include <charconv>

#include "base/ascii.h"
#include "base/format.h"
#include "config/ip_range.h"
#include "log/logger.h"
#include "probe/host_port.h"
#include "probe/https_request.h"

namespace quellmark::service {
namespace {

bool isDigits(std::string_view text) {
  // all_of holds for an empty range, so empty text has to be turned down separately.
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// A port number as the dialer reads it: decimal digits, at most 65535.
std::optional<std::uint16_t> portNumber(std::string_view text) {
  if (!isDigits(text)) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A run of digits too long for unsigned sets the error, "65536" parses but exceeds the bound,
  // and "025" gives 25.
  if (error != std::errc() || end != text.data() + text.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Both families in one form (config/ip_range.h); `v4` tells whether the text is an
// IPv4 address in dotted decimal, which a mapped IPv6 one is not.
std::optional<std::array<std::uint8_t, 16>> parseAddress(const std::string& text, bool& v4) {
  const std::optional<config::IPAddress> address = config::ParseIPAddress(text);
  if (!address) return std::nullopt;
  v4 = address->v4 && text.find(':') == std::string::npos;
  return address->bytes;
}

// A host name's labels: letters, digits, "-" and "_", none of them empty.
bool isHostName(std::string_view name) {
  if (name.empty()) return false;
  std::size_t label = 0;
  for (const char c : name) {
    if (c == '.') {
      // `label` counts the characters since the last dot, so ".a" and "a..b" fail here. A final
      // dot fails at the return below, which is why callers take it off first.
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const char lower = ToLowerASCII(c);
    if (!((lower >= 'a' && lower <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) {
      return false;
    }
    ++label;
  }
  return label > 0;
}

// Lower case without one final dot: "Mail.Example.COM." names mail.example.com.
std::string canonicalName(std::string_view name) {
  // Only one dot goes: "a.." becomes "a.", which isHostName still refuses, and a lone "." stays as
  // it is rather than becoming an empty name.
  if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
  return ToLowerASCII(name);
}

}  // namespace

Result<ProbeDestination> ProbeDestinationOf(bool tcp, std::string_view target) {
  std::string address(target);
  if (!tcp) {
    auto url = probe::ParseHTTPSURL(target);
    if (!url) return std::unexpected(url.error());
    address = url->Address;
  }
  auto split = probe::SplitHostPort(address);
  if (!split) return std::unexpected(split.error());
  return ProbeDestination{std::move(split->Host), std::move(split->Port)};
}

Result<ProbeAllowList::Pattern> ProbeAllowList::parse(std::string_view text) {
  const auto refuse = [&](std::string_view reason) {
    return Fail(Sprintf("pattern %q: %s", text, reason));
  };
  Pattern pattern;
  // The port follows the last colon, unless that colon lies inside the brackets: in "[::1]" it is
  // at index 2 and the bracket at 4, so the port is missing.
  const std::size_t colon = text.rfind(':');
  const std::size_t bracket = text.rfind(']');
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
    return refuse("missing port");
  }
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (port != "*") {
    pattern.port = portNumber(port);
    if (!pattern.port) return refuse("the port must be a number up to 65535 or \"*\"");
  }

  // "[]" is too short to count as bracketed and falls through to the misplaced bracket below.
  const bool bracketed = host.starts_with('[') && host.ends_with(']') && host.size() > 2;
  if (bracketed) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]") != std::string_view::npos) {
    return refuse("misplaced bracket");
  } else if (host.find(':') != std::string_view::npos) {
    return refuse("an IPv6 address must stand in brackets");
  }

  // An address, or an address and a prefix length.
  const std::size_t slash = host.find('/');
  const std::string address_text(host.substr(0, slash));
  bool v4 = false;
  if (const auto address = parseAddress(address_text, v4)) {
    // Unbracketed text with a colon has been refused by now, so the two are equal only when both
    // are true: a dotted IPv4 address inside brackets.
    if (bracketed == v4) return refuse("only an IPv6 address stands in brackets");
    const auto range = config::ParseIPRange(host);
    if (!range) return refuse(range.error().message());
    // Matched over all 128 bits, so that an IPv6 range can hold IPv4 addresses here.
    pattern.address = *address;
    pattern.prefix_bits =
        range->address.v4 ? config::kIPv4MappedPrefixBits + range->prefix_bits : range->prefix_bits;
    return pattern;
  }
  // Brackets and slashes belong to addresses only, so text with either that did not parse as one
  // must not be tried as a name.
  if (bracketed || slash != std::string_view::npos) return refuse("invalid IP address");

  if (host.starts_with("*.")) {
    pattern.wildcard = true;
    host.remove_prefix(2);
  }
  // The check runs after "*." is removed, so "*." alone leaves an empty host and is refused. It
  // also keeps pattern.name from ever being empty for a name, which matchesHost relies on.
  if (!isHostName(host) && !(host.ends_with('.') && isHostName(host.substr(0, host.size() - 1)))) {
    return refuse("invalid host name");
  }
  pattern.name = canonicalName(host);
  return pattern;
}

Result<ProbeAllowList> ProbeAllowList::New(std::span<const std::string> patterns) {
  ProbeAllowList list;
  for (const std::string& text : patterns) {
    auto pattern = parse(text);
    if (!pattern) return std::unexpected(pattern.error());
    list.patterns_.push_back(std::move(*pattern));
  }
  return list;
}

bool ProbeAllowList::matchesHost(const Pattern& pattern, const std::string& name,
                                 const std::optional<Address>& address) {
  // An address pattern never matches a target written as a name, since `address` is then empty.
  if (pattern.name.empty()) {
    return address && config::SamePrefix(pattern.address, *address, pattern.prefix_bits);
  }
  if (address) return false;
  if (!pattern.wildcard) return name == pattern.name;
  // One or more labels before the pattern's name.
  return name.size() > pattern.name.size() + 1 && name.ends_with(pattern.name) &&
         name[name.size() - pattern.name.size() - 1] == '.';
}

bool ProbeAllowList::Allows(const ProbeDestination& destination) const {
  // A service name such as "ssh" gives no number here. That is no refusal yet: it differs from
  // every numeric pattern port below but passes a pattern whose port is "*".
  const std::optional<std::uint16_t> port = portNumber(destination.port);
  bool v4 = false;
  const std::optional<Address> address = parseAddress(destination.host, v4);
  const std::string name = address ? std::string() : canonicalName(destination.host);
  if (!address && !isHostName(name)) return false;
  return std::ranges::any_of(patterns_, [&](const Pattern& pattern) {
    if (pattern.port && pattern.port != port) return false;
    return matchesHost(pattern, name, address);
  });
}

bool AdmitProbeTarget(const config::SSLConfig& ssl, bool tcp, std::string_view target,
                      http::Response& response) {
  // A setting that is absent admits everything, whereas one that is present but empty goes on and
  // refuses everything.
  if (!ssl.ProbeAllowedTargets) return true;
  auto list = ProbeAllowList::New(*ssl.ProbeAllowedTargets);
  // One broken pattern stops the request even if another pattern would have let the target
  // through.
  if (!list) {
    log::Errorf("Failed to load configuration: probe_allowed_targets: %v", list.error());
    http::ReplyError(response, 500, "Internal server error");
    return false;
  }
  // The destination rather than the target goes to the log: an https target may
  // carry a user and password before its host.
  const auto destination = ProbeDestinationOf(tcp, target);
  if (destination && list->Allows(*destination)) return true;
  if (destination) {
    log::Warningf("Probe target not allowed: %q is in no pattern of probe_allowed_targets",
                  probe::JoinHostPort(destination->host, destination->port));
  } else {
    log::Warningf("Probe target not allowed: it names no host and port");
  }
  http::ReplyError(response, 403, "Target not allowed");
  return false;
}

}  // namespace quellmark::service
