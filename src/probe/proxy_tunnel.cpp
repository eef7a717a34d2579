/*
 * Makes an open connection to a proxy into a tunnel to the target, by HTTP CONNECT or SOCKS5.
 * ProxyAddress gives the address to dial, and OpenTunnel then holds the exchange on that
 * connection, chosen by the URL's scheme. Both exchanges read exactly the proxy's answer and no
 * further, so that the next byte on the connection belongs to the tunnel. The steps are told to
 * the trace with the credentials withheld, and a refusal returns an error with a catalogue reason.
 */
#include "probe/proxy_tunnel.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "base/format.h"
#include "probe/failure_reasons.h"
#include "probe/host_port.h"
#include "probe/peer_lines.h"

// As in tcp_prober.cpp: GCC 12 misreads Asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quellmark::probe {

namespace asio = boost::asio;

namespace {

// An HTTP proxy's answer to CONNECT is small; a longer one is not a proxy's.
constexpr std::size_t kMaxConnectResponse = 65536;

std::string base64(std::string_view data) {
  // EVP_EncodeBlock writes four characters for every three bytes begun, then a NUL, and returns
  // the length without it: 4 bytes need 9 characters of room and leave 8 after the resize.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(data.data()),
                                     static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// The head of the proxy's answer, read a byte at a time so that nothing of the
// tunnel is taken with it.
asio::awaitable<Result<std::string>> readConnectResponse(Connection& connection) {
  std::string head;
  // A blank line ends the head, whether its line ends are CRLF or a bare LF.
  while (!head.ends_with("\r\n\r\n") && !head.ends_with("\n\n")) {
    // Checked before the next read, so a head that ends exactly at the limit is still accepted.
    if (head.size() == kMaxConnectResponse) {
      co_return Fail("proxy response too long", reasons::kProxyResponseTooLong);
    }
    char byte = 0;
    if (auto read = co_await connection.ReadFull(std::span(&byte, 1)); !read) {
      co_return std::unexpected(read.error());
    }
    head += byte;
  }
  co_return head;
}

asio::awaitable<Status> connectTunnel(Connection& connection, const config::URL& proxy,
                                      std::string_view target, ProbeTrace& trace) {
  std::string request = Sprintf("CONNECT %s HTTP/1.1\r\nHost: %s\r\n", target, target);
  // A user without a password is sent as "name:", with the colon kept.
  if (proxy.User) {
    request += Sprintf("Proxy-Authorization: Basic %s\r\n",
                       base64(proxy.User->Username + ":" + proxy.User->Password.value_or("")));
  }
  request += "\r\n";
  // The credentials stay out of the story.
  if (trace.Telling()) {
    trace.Tell(Sprintf("C: %q", Sprintf("CONNECT %s HTTP/1.1", target)));
    trace.Tell(Sprintf("C: %q", Sprintf("Host: %s", target)));
    if (proxy.User) trace.Tell("C: Proxy-Authorization (not shown)");
  }
  if (auto sent = co_await connection.Write(request); !sent) co_return sent;
  auto head = co_await readConnectResponse(connection);
  if (!head) co_return std::unexpected(head.error());
  // The head has a line end by now, so the cut always finds one; a head of blank lines alone gives
  // an empty status line, refused below as malformed.
  const std::string_view status_line =
      std::string_view(*head).substr(0, head->find_first_of("\r\n"));
  if (trace.Telling()) {
    std::string_view lines = *head;
    while (!lines.empty()) {
      const std::size_t end = lines.find('\n');
      std::string_view line = lines.substr(0, end);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!line.empty()) trace.Tell(Sprintf("S: %q", CutForLog(line)));
      // npos + 1 would wrap to 0 and remove nothing, so a piece without a line end is removed by
      // its size.
      lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
    }
  }
  // "HTTP/1.x 200 reason": any other status refuses the tunnel, and its reason says why.
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12) {
    co_return Fail(Sprintf("malformed HTTP response %q", status_line), reasons::kMalformedResponse);
  }
  if (status_line.substr(9, 3) != "200") {
    // Only a status of three digits names the refusal: the proxy's text never
    // becomes a label value.
    const std::string_view status = status_line.substr(9, 3);
    // The three digits must also end there: "HTTP/1.1 407 Denied" gives the reason "tunnel refused
    // with status 407", while "HTTP/1.1 4070" counts as malformed.
    const bool digits = std::ranges::all_of(status, [](char c) { return c >= '0' && c <= '9'; }) &&
                        (status_line.size() == 12 || status_line[12] == ' ');
    co_return Fail(
        std::string(status_line.substr(9)),
        digits ? Reason(kTunnelRefusedReasons, Sprintf("tunnel refused with status %s", status))
               : reasons::kMalformedResponse);
  }
  co_return Status{};
}

void tellBytes(ProbeTrace& trace, std::string_view who, std::string_view bytes) {
  if (trace.Telling()) trace.Tell(Sprintf("%s: bytes %x", who, bytes));
}

// SOCKS5 (RFC 1928), with username/password authentication (RFC 1929) offered
// beside none when the URL carries user information.
asio::awaitable<Status> socksTunnel(Connection& connection, const config::URL& proxy,
                                    std::string_view target, ProbeTrace& trace) {
  // `told` replaces the reason's text in the message only; the reason itself stays the fixed one,
  // free of values such as the port.
  auto fail = [&](const Reason& reason, std::string_view told = {}) {
    return Fail(Sprintf("socks connect tcp %s->%s: %s", proxy.Host, target,
                        told.empty() ? reason.Text() : told),
                reason);
  };
  auto split = SplitHostPort(target);
  if (!split) co_return std::unexpected(split.error());
  unsigned port = 0;
  const std::string& port_text = split->Port;
  auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole text must be a number: "80x" stops early, an empty port gives an error, and 70000
  // parses but exceeds the range.
  if (error != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    co_return fail(reasons::kInvalidPort, "invalid port " + port_text);
  }

  // The lengths are given because the bytes include a NUL, at which a plain literal would end.
  // After version 5 come the number of methods and the methods: 0 for none, 2 for username and
  // password.
  std::string greeting =
      proxy.User ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  tellBytes(trace, "C", greeting);
  if (auto sent = co_await connection.Write(greeting); !sent) co_return sent;
  std::array<char, 2> chosen{};
  if (auto read = co_await connection.ReadFull(chosen); !read) co_return read;
  tellBytes(trace, "S", std::string_view(chosen.data(), chosen.size()));
  if (chosen[0] != 0x05) co_return fail(reasons::kSOCKSVersion);
  // Method 2 is taken only if it was offered; without user information it falls to the branch
  // below and fails, as does a proxy that accepts no method.
  if (chosen[1] == 0x02 && proxy.User) {
    const std::string& user = proxy.User->Username;
    const std::string password = proxy.User->Password.value_or("");
    // Each length is sent as a single byte.
    if (user.size() > 255 || password.size() > 255)
      co_return fail(reasons::kSOCKSCredentialsTooLong);
    std::string auth = "\x01";
    auth += static_cast<char>(user.size());
    auth += user;
    auth += static_cast<char>(password.size());
    auth += password;
    trace.Tell("C: username and password (not shown)");
    if (auto sent = co_await connection.Write(auth); !sent) co_return sent;
    std::array<char, 2> verdict{};
    if (auto read = co_await connection.ReadFull(verdict); !read) co_return read;
    tellBytes(trace, "S", std::string_view(verdict.data(), verdict.size()));
    if (verdict[1] != 0x00) co_return fail(reasons::kSOCKSAuthenticationFailed);
  } else if (chosen[1] != 0x00) {
    co_return fail(reasons::kSOCKSNoMethod);
  }

  // Version 5, command 1 (connect) and a reserved zero; the address type, address and port follow.
  std::string request("\x05\x01\x00", 3);
  std::array<unsigned char, 16> address{};
  // An address literal is sent in binary, as type 1 or 4; any other host goes as a name with its
  // length in front, for the proxy to resolve.
  if (inet_pton(AF_INET, split->Host.c_str(), address.data()) == 1) {
    request += '\x01';
    request.append(reinterpret_cast<const char*>(address.data()), 4);
  } else if (inet_pton(AF_INET6, split->Host.c_str(), address.data()) == 1) {
    request += '\x04';
    request.append(reinterpret_cast<const char*>(address.data()), 16);
  } else {
    if (split->Host.size() > 255) co_return fail(reasons::kSOCKSHostTooLong);
    request += '\x03';
    request += static_cast<char>(split->Host.size());
    request += split->Host;
  }
  // High byte first: port 443 is sent as 01 bb.
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xff);
  tellBytes(trace, "C", request);
  if (auto sent = co_await connection.Write(request); !sent) co_return sent;

  std::array<char, 5> reply{};  // up to the bound address's first byte
  if (auto read = co_await connection.ReadFull(reply); !read) co_return read;
  tellBytes(trace, "S", std::string_view(reply.data(), reply.size()));
  if (reply[0] != 0x05) co_return fail(reasons::kSOCKSVersion);
  if (reply[1] != 0x00) {
    // Made unsigned because a plain char may be signed, which would turn codes from 0x80 up
    // negative.
    const auto code = static_cast<unsigned char>(reply[1]);
    // Codes count from 1 and the table from 0; zero, the success, was ruled out above.
    if (code <= std::size(reasons::kSOCKSReplies)) {
      co_return fail(Reason(reasons::kSOCKSReplies[code - 1]));
    }
    co_return fail(reasons::kSOCKSUnknownCode, Sprintf("unknown code %d", static_cast<int>(code)));
  }
  // The rest of the bound address, then its port.
  std::size_t rest = 0;
  // One byte of the address is already in `reply`, hence the -1: IPv4 leaves 3 + 2 = 5 bytes, IPv6
  // 15 + 2 = 17. For a name that byte is its length, so the whole name and the port remain.
  switch (reply[3]) {
    case 0x01:
      rest = 4 - 1 + 2;
      break;
    case 0x04:
      rest = 16 - 1 + 2;
      break;
    case 0x03:
      rest = static_cast<unsigned char>(reply[4]) + 2;
      break;
    default:
      co_return fail(reasons::kSOCKSUnknownAddressType);
  }
  std::string bound(rest, '\0');
  // The address is not used beyond the story, but it must be read off, or its bytes would be taken
  // for the tunnel's first.
  if (auto read = co_await connection.ReadFull(bound); !read) co_return read;
  tellBytes(trace, "S", bound);
  co_return Status{};
}

}  // namespace

// Returns the host and port to dial, adding the scheme's usual port when the URL names none.
Result<std::string> ProxyAddress(const config::URL& proxy) {
  std::string_view usual;
  if (proxy.Scheme == "http") {
    usual = "80";
  } else if (proxy.Scheme == "socks5") {
    usual = "1080";
  } else {
    return Fail(Sprintf("proxy: unknown scheme: %s", proxy.Scheme), reasons::kUnknownProxyScheme);
  }
  // A host ending in a bare colon has an empty port and goes on to get the usual one.
  if (auto split = SplitHostPort(proxy.Host); split && !split->Port.empty()) return proxy.Host;
  std::string_view host = proxy.Host;
  if (host.ends_with(':')) host.remove_suffix(1);
  // Brackets come off before joining, so "[::1]" reaches JoinHostPort as "::1".
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return JoinHostPort(host, usual);
}

// The coroutine holds references and a view, so the connection, URL, target text and trace must
// outlive the wait. Any scheme but "socks5" is treated as an HTTP proxy here; it is ProxyAddress
// that refuses unknown ones.
asio::awaitable<Status> OpenTunnel(Connection& connection, const config::URL& proxy,
                                   std::string_view target, ProbeTrace& trace) {
  if (proxy.Scheme == "socks5") {
    if (trace.Telling()) trace.Tell(Sprintf("SOCKS5 tunnel to %q", target));
    co_return co_await socksTunnel(connection, proxy, target, trace);
  }
  co_return co_await connectTunnel(connection, proxy, target, trace);
}

}  // namespace quellmark::probe
