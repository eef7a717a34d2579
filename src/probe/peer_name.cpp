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
  // A zone names the local interface that reaches a link-local address; the peer's
  // certificate cannot carry it.
  if (const std::size_t percent = bare.rfind('%');
      percent != std::string_view::npos && percent > 0) {
    bare = bare.substr(0, percent);
  }
  if (std::string address(bare); isIPAddress(address))
    return PeerName{.SNI = "", .Host = "", .IP = std::move(address)};

  std::string_view name = server_name;
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  // The absolute form "host." names the same host, and certificates never carry
  // the dot, so the host check drops it as SNI does.
  return PeerName{.SNI = std::string(name), .Host = std::string(name), .IP = ""};
}

}  // namespace quellmark::probe
