// How the TLS client presents a server name to the peer and what it checks the
// peer's certificate against.
#ifndef QUELLMARK_PROBE_PEER_NAME_H_
#define QUELLMARK_PROBE_PEER_NAME_H_

#include <string>
#include <string_view>

namespace quellmark::probe {

struct PeerName {
  std::string SNI;   // sent as server name indication; empty: none is sent
  std::string Host;  // a DNS name of the certificate must match it, when set
  std::string IP;    // an IP address entry of the certificate must equal it, when set
};

// An IP address (after removing surrounding brackets) is never sent as SNI and is
// checked against the certificate's IP entries. An address with a "%zone" suffix is
// not sent either, but is checked against the DNS names as it stands, which it never
// matches. Any other name loses its trailing dots, is sent and is checked against the
// DNS names. An empty name gives an empty PeerName.
PeerName ParsePeerName(std::string_view server_name);

}  // namespace quellmark::probe

#endif  // QUELLMARK_PROBE_PEER_NAME_H_
