/*
 * Maps the TLS versions of the configuration to their names and to OpenSSL's protocol numbers, in
 * both directions, from one constant table. Parsing searches it by name and may find nothing; the
 * other lookups search it by version and count on a match.
 */
#include "config/tls_version.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <utility>

namespace quellmark::config {
namespace {

struct VersionName {
  TLSVersion version;
  std::string_view name;
  int number;
};

constexpr std::array<VersionName, 4> kVersions{{
    {TLSVersion::kTLS10, "TLS10", TLS1_VERSION},
    {TLSVersion::kTLS11, "TLS11", TLS1_1_VERSION},
    {TLSVersion::kTLS12, "TLS12", TLS1_2_VERSION},
    {TLSVersion::kTLS13, "TLS13", TLS1_3_VERSION},
}};

// Dereferences the search result without comparing it with the end, so each enumerator of
// TLSVersion must have a row in kVersions.
const VersionName& entryOf(TLSVersion version) {
  return *std::ranges::find(kVersions, version, &VersionName::version);
}

}  // namespace

std::optional<TLSVersion> ParseTLSVersion(std::string_view name) {
  const auto found = std::ranges::find(kVersions, name, &VersionName::name);
  if (found == kVersions.end()) return std::nullopt;
  return found->version;
}

std::string_view TLSVersionName(TLSVersion version) { return entryOf(version).name; }

std::string TLSVersionNames() {
  std::string names;
  for (const VersionName& entry : kVersions) {
    if (!names.empty()) names += ", ";
    names += entry.name;
  }
  return names;
}

int OpenSSLVersion(TLSVersion version) { return entryOf(version).number; }

}  // namespace quellmark::config
