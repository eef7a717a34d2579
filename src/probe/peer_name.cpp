#include "probe/peer_name.h"

#include <arpa/inet.h>

namespace quellmark::probe {
namespace {

bool isIPAddress(const std::string& text) {
  unsigned char address[16];
  return inet_pton(AF_INET, text.c_str(), address) == 1 ||
         inet_pton(AF_INET6, text.c_str(), address) == 1;
}

}  // namespace

PeerName ParsePeerName(std::string_view server_name) {
  std::string_view bare = server_name;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  if (std::string address(bare); isIPAddress(address))
    return PeerName{.SNI = "", .Host = "", .IP = std::move(address)};

  std::string_view name = server_name;
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  // An address with a zone ("fe80::1%eth0", the zone naming the local interface that
  // reaches it) is not sent, as no address is. Yet it is no address that a
  // certificate can hold either, so it is checked as it stands, as a name, and
  // matches none: a certificate for the bare address must not pass for it.
  const std::size_t percent = bare.rfind('%');
  if (percent != std::string_view::npos && percent > 0 &&
      isIPAddress(std::string(bare.substr(0, percent)))) {
    return PeerName{.SNI = "", .Host = std::string(name), .IP = ""};
  }
  // The absolute form "host." names the same host, and certificates never carry
  // the dot, so the host check drops it as SNI does.
  return PeerName{.SNI = std::string(name), .Host = std::string(name), .IP = ""};
}

}  // namespace quellmark::probe
