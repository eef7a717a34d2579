/*
 * Translates Go's names for cipher suites and curves into OpenSSL's through two constant tables,
 * and lists the Go names for error messages. Both the lookups and the lists run over the same
 * table, so a name added to a table is accepted and shown at once. The returned views point into
 * string literals and stay valid for the life of the program.
 */
#include "config/tls_names.h"

#include <algorithm>
#include <array>
#include <utility>

namespace quellmark::config {
namespace {

using NamePair = std::pair<std::string_view, std::string_view>;  // Go's, OpenSSL's

// The suites of Go's tls.CipherSuites(), which are all that the format accepts. The
// four with RSA key exchange are there up to Go 1.21's list and kept, so that files
// written for those releases still load.
constexpr std::array<NamePair, 17> kCipherSuites{{
    {"TLS_RSA_WITH_AES_128_CBC_SHA", "AES128-SHA"},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", "AES256-SHA"},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", "AES128-GCM-SHA256"},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", "AES256-GCM-SHA384"},
    {"TLS_AES_128_GCM_SHA256", ""},
    {"TLS_AES_256_GCM_SHA384", ""},
    {"TLS_CHACHA20_POLY1305_SHA256", ""},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"},
}};

// The order here is the order in which CurveNames lists them. X25519 is called the same on both
// sides.
constexpr std::array<NamePair, 4> kCurves{{
    {"CurveP256", "P-256"},
    {"CurveP384", "P-384"},
    {"CurveP521", "P-521"},
    {"X25519", "X25519"},
}};

// Linear search by exact, case-sensitive name; the tables are too short to need an index.
template <std::size_t N>
std::optional<std::string_view> lookUp(const std::array<NamePair, N>& table,
                                       std::string_view go_name) {
  const auto found = std::ranges::find(table, go_name, &NamePair::first);
  if (found == table.end()) return std::nullopt;
  // May be an empty view, as for "TLS_AES_128_GCM_SHA256". A caller must tell that from no result
  // at all: the first is a known name, the second an unknown one.
  return found->second;
}

template <std::size_t N>
std::string goNames(const std::array<NamePair, N>& table) {
  std::string names;
  for (const auto& [go, openssl] : table) {
    // No table entry has an empty Go name, so `names` is empty before the first entry alone and no
    // separator leads the list.
    if (!names.empty()) names += ", ";
    names += go;
  }
  return names;
}

}  // namespace

std::optional<std::string_view> OpenSSLCipherSuite(std::string_view go_name) {
  return lookUp(kCipherSuites, go_name);
}

std::string CipherSuiteNames() { return goNames(kCipherSuites); }

std::optional<std::string_view> OpenSSLGroup(std::string_view go_name) {
  return lookUp(kCurves, go_name);
}

std::string CurveNames() { return goNames(kCurves); }

}  // namespace quellmark::config
