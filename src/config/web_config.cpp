/*
 * Turns the YAML text of a web configuration into a WebConfig, or into an error that gives the
 * line where one node is to blame. DecodeWebConfig parses the text, checks the top-level keys and
 * hands each section to its own decoder; LoadWebConfig reads the file first and supplies its
 * folder for relative paths. The section decoders share small readers for text, booleans, numbers
 * and lists, and the first error ends the decoding. Checks that span several TLS fields wait until
 * the whole section has been read, so the order of keys in the file does not matter.
 */
#include "config/web_config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>
#include <tuple>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "config/duration.h"
#include "config/tls_names.h"

namespace quellmark::config {
namespace {

// The scheme marker "$2b$" takes 4 characters, the cost 2, the next "$" 1, and salt and digest
// together 53.
constexpr std::size_t kBcryptLength = 60;
// Bcrypt's own base64 digits, which have "." where the usual alphabet has "+", and no padding.
constexpr std::string_view kBcryptAlphabet =
    "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Read in both directions: decodeTLS finds the value for a name, ClientAuthName the name for a
// value. A new enumerator needs a row here to be accepted and to be printed.
constexpr std::array<std::pair<ClientAuth, std::string_view>, 5> kClientAuthNames{{
    {ClientAuth::kNoClientCert, "NoClientCert"},
    {ClientAuth::kRequestClientCert, "RequestClientCert"},
    {ClientAuth::kRequireAnyClientCert, "RequireAnyClientCert"},
    {ClientAuth::kVerifyClientCertIfGiven, "VerifyClientCertIfGiven"},
    {ClientAuth::kRequireAndVerifyClientCert, "RequireAndVerifyClientCert"},
}};

// The spelling that older files of the format use for RequireAnyClientCert.
constexpr std::string_view kLegacyRequireAnyClientCert = "RequireClientCert";

// The headers that http_server_config may set, each with the values it may take
// (none listed: any value), as the format's reference allows them.
struct AllowedHeader {
  std::string_view name;
  // Places without an initializer are empty views. An empty first place marks a header that takes
  // any value, so listed values must start at the first place.
  std::array<std::string_view, 2> values;
};
constexpr std::array<AllowedHeader, 5> kAllowedHeaders{{
    {"Strict-Transport-Security", {}},
    {"X-Content-Type-Options", {"nosniff"}},
    {"X-Frame-Options", {"deny", "sameorigin"}},
    {"X-XSS-Protection", {}},
    {"Content-Security-Policy", {}},
}};

template <typename Value, std::size_t N>
std::string namesOf(const std::array<std::pair<Value, std::string_view>, N>& table) {
  std::string names;
  for (const auto& [value, name] : table) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  return names;
}

// A web configuration lists a few files and users; this bound leaves room for
// thousands of users while a file of any size (or /dev/zero behind a symlink) can no
// longer take the start's memory.
constexpr std::size_t kWebConfigLimit = 4 << 20;

// yaml-cpp counts lines from zero, people and editors from one.
int lineOf(const YAML::Node& node) { return node.Mark().line + 1; }

// The result converts to a failed Result of whatever type the calling decoder returns, so each of
// them can return it directly.
std::unexpected<Error> failAt(const YAML::Node& node, std::string_view message) {
  return Fail(Sprintf("line %d: %s", lineOf(node), message));
}

// The pairs of a mapping, once each: a key given twice is an error, as is any key
// that `known` does not list.
template <std::size_t N>
Result<std::vector<std::pair<std::string, YAML::Node>>> fieldsOf(
    const YAML::Node& mapping, std::string_view section,
    const std::array<std::string_view, N>& known) {
  // Kept in the order of the file, so that of several mistakes the topmost is reported first.
  // `seen` only serves to find repeats.
  std::vector<std::pair<std::string, YAML::Node>> fields;
  std::set<std::string, std::less<>> seen;
  for (const auto& entry : mapping) {
    if (!entry.first.IsScalar()) {
      return failAt(entry.first, Sprintf("a key of %s is not text", section));
    }
    const std::string& key = entry.first.Scalar();
    if (std::ranges::find(known, key) == known.end()) {
      return failAt(entry.first, Sprintf("unknown field %q in %s", key, section));
    }
    // Iterating over a yaml-cpp mapping yields both pairs of a repeated key; without this check
    // the later one would overwrite the earlier in the decoders.
    if (!seen.insert(key).second) {
      return failAt(entry.first, Sprintf("field %q given twice in %s", key, section));
    }
    // The node is a handle that shares the parsed tree, so it stays usable after the loop entry is
    // gone.
    fields.emplace_back(key, entry.second);
  }
  return fields;
}

Result<std::string> textOf(const YAML::Node& node, std::string_view field) {
  // A key with nothing after it is a null node, not a scalar, and is refused here; an empty text
  // has to be written as "". Unquoted numbers and booleans pass as the text they were written as.
  if (!node.IsScalar()) return failAt(node, Sprintf("%s must be text", field));
  return node.Scalar();
}

// A plain scalar, as the format's booleans are: a quoted "true" is text.
Result<bool> boolOf(const YAML::Node& node, std::string_view field) {
  bool value = false;
  // yaml-cpp gives quoted scalars the tag "!". The tag has to be tested separately because the
  // decoder looks at the text alone and would take a quoted "true" as well.
  if (!node.IsScalar() || node.Tag() == "!" || !YAML::convert<bool>::decode(node, value)) {
    return failAt(node, Sprintf("%s must be true or false", field));
  }
  return value;
}

Result<std::int64_t> integerOf(const YAML::Node& node, std::string_view field) {
  std::int64_t value = 0;
  // The decoder fails on a fraction, on trailing text such as "5s" and on a number that does not
  // fit 64 bits; intervalOf relies on that to tell a count from a duration.
  if (!node.IsScalar() || node.Tag() == "!" || !YAML::convert<std::int64_t>::decode(node, value)) {
    return failAt(node, Sprintf("%s must be a whole number", field));
  }
  return value;
}

// Relative to the folder of the file that names it.
std::string pathIn(std::string_view folder, const std::string& path) {
  // An empty path means that the field is not set. Joined to the folder it would become the
  // folder's own path, and decodeTLS would take the field as given.
  if (path.empty() || path.starts_with('/')) return path;
  // With folder "/etc/app", "../tls/cert.pem" becomes "/etc/tls/cert.pem". This works on the text
  // alone, without looking at the disk or following symlinks. An empty folder leaves the path
  // relative to the working directory.
  return (std::filesystem::path(folder) / path).lexically_normal().string();
}

// The list `field` of text, for the fields whose values are lists.
Result<std::vector<std::string>> textsOf(const YAML::Node& node, std::string_view field) {
  std::vector<std::string> texts;
  // A key with no value counts as an empty list; whether that is acceptable is left to the caller.
  if (node.IsNull()) return texts;
  if (!node.IsSequence()) return failAt(node, Sprintf("%s must be a list", field));
  for (const auto& item : node) {
    // This also refuses a bare "-", whose item is null.
    if (!item.IsScalar()) return failAt(item, Sprintf("an entry of %s is not text", field));
    texts.push_back(item.Scalar());
  }
  return texts;
}

// The fields of tls_server_config that hold lists, each name checked against the
// ones the format knows.
Status decodeTLSList(const std::string& key, const YAML::Node& value, TLSServerConfig& tls) {
  auto texts = textsOf(value, key);
  if (!texts) return std::unexpected(texts.error());
  if (key == "client_allowed_sans") {
    // An empty list would refuse every client, or, read as Go reads a null, accept
    // any; neither is what a list of SANs asks for.
    if (texts->empty()) {
      return failAt(value,
                    "client_allowed_sans lists no SAN; leave the key out to accept any client "
                    "certificate");
    }
    tls.ClientAllowedSANs = std::move(*texts);
    return {};
  }
  // The caller passes three keys and client_allowed_sans has returned above, so anything but
  // cipher_suites is curve_preferences.
  const bool suites = key == "cipher_suites";
  // Counts along with the names, so that an unknown one is reported at the line of its own entry
  // and not at the start of the list.
  std::size_t entry = 0;
  for (const std::string& name : *texts) {
    // The lookup is used as a test of membership; what gets stored below is the Go name. TLS 1.3
    // suites pass too, since their OpenSSL name is empty but present.
    const bool known =
        suites ? OpenSSLCipherSuite(name).has_value() : OpenSSLGroup(name).has_value();
    if (!known) {
      return failAt(value.IsSequence() ? value[entry] : value,
                    Sprintf("unknown %s %q in %s (one of %s)", suites ? "cipher suite" : "curve",
                            name, key, suites ? CipherSuiteNames() : CurveNames()));
    }
    ++entry;
  }
  (suites ? tls.CipherSuites : tls.CurvePreferences) = std::move(*texts);
  return {};
}

// Each of the three PEM inputs is given as a file or inline, never both: the format's
// implementation would read the file and drop the text without a word, which may be
// the text that was meant.
Status checkInlinePEM(const TLSServerConfig& tls) {
  // Each row holds whether the file is given, whether the text is given, and the two keys for the
  // message.
  const std::array<std::tuple<bool, bool, std::string_view, std::string_view>, 3> pairs{{
      {!tls.CertFile.empty(), !tls.Cert.empty(), "cert_file", "cert"},
      {!tls.KeyFile.empty(), !tls.Key.empty(), "key_file", "key"},
      {!tls.ClientCAFile.empty(), !tls.ClientCA.empty(), "client_ca_file", "client_ca"},
  }};
  for (const auto& [file, text, file_key, text_key] : pairs) {
    // A row with neither passes here; decodeTLS itself checks that a certificate and a key are
    // there.
    if (file && text) {
      return Fail(Sprintf("tls_server_config: give %s or %s, not both", file_key, text_key));
    }
  }
  return {};
}

// client_ca and client_allowed_sans need a client_auth_type that uses them.
Status checkClientChecks(const TLSServerConfig& tls) {
  // The twin of the client_ca_file check in decodeTLS: with NoClientCert no certificate is asked
  // for, so there is nothing to verify against the CA.
  if (tls.ClientAuthType == ClientAuth::kNoClientCert && !tls.ClientCA.empty()) {
    return Fail(
        Sprintf("tls_server_config: client_ca is of no use with client_auth_type %s; "
                "use VerifyClientCertIfGiven or RequireAndVerifyClientCert",
                ClientAuthName(tls.ClientAuthType)));
  }
  // As the format's implementation checks: the other types let a client in without a
  // certificate, leaving no SAN to match.
  if (!tls.ClientAllowedSANs.empty() && tls.ClientAuthType != ClientAuth::kRequireAnyClientCert &&
      tls.ClientAuthType != ClientAuth::kRequireAndVerifyClientCert) {
    // With VerifyClientCertIfGiven, for example, a client that sends no certificate would get in
    // past the list of names.
    return Fail(
        Sprintf("tls_server_config: client_allowed_sans needs client_auth_type "
                "RequireAndVerifyClientCert or RequireAnyClientCert, not %s",
                ClientAuthName(tls.ClientAuthType)));
  }
  return {};
}

// None when the section leaves TLS off.
Result<std::optional<TLSServerConfig>> decodeTLS(const YAML::Node& node, std::string_view folder) {
  TLSServerConfig tls;
  if (node.IsNull()) return std::nullopt;
  if (!node.IsMap()) return failAt(node, "tls_server_config must be a mapping");
  // Must agree with the branches below: a key listed here without a branch of its own would be
  // read as text and then dropped without an error.
  static constexpr std::array<std::string_view, 13> kFields{
      "cert_file",       "key_file",          "client_auth_type",
      "client_ca_file",  "min_version",       "max_version",
      "prefer_server_cipher_suites",          "cert",
      "key",             "client_ca",         "client_allowed_sans",
      "cipher_suites",   "curve_preferences"};
  auto fields = fieldsOf(node, "tls_server_config", kFields);
  if (!fields) return std::unexpected(fields.error());
  // Set when client_auth_type holds a name, because the value alone can't tell a written
  // NoClientCert from a key that was left out or empty. A section with just "client_auth_type:
  // NoClientCert" thus turns TLS on and then fails for want of a certificate.
  bool names_client_auth = false;
  for (const auto& [key, value] : *fields) {
    if (key == "prefer_server_cipher_suites") {
      auto prefer = boolOf(value, key);
      if (!prefer) return std::unexpected(prefer.error());
      tls.PreferServerCipherSuites = *prefer;
      continue;
    }
    // Taken out before textOf, which would refuse a list.
    if (key == "client_allowed_sans" || key == "cipher_suites" || key == "curve_preferences") {
      if (auto listed = decodeTLSList(key, value, tls); !listed) {
        return std::unexpected(listed.error());
      }
      continue;
    }
    auto text = textOf(value, key);
    if (!text) return std::unexpected(text.error());
    if (key == "cert_file") {
      // Paths are resolved here, while the folder is at hand; the inline PEM texts below are kept
      // as they are.
      tls.CertFile = pathIn(folder, *text);
    } else if (key == "key_file") {
      tls.KeyFile = pathIn(folder, *text);
    } else if (key == "client_ca_file") {
      tls.ClientCAFile = pathIn(folder, *text);
    } else if (key == "cert") {
      tls.Cert = *text;
    } else if (key == "key") {
      tls.Key = *text;
    } else if (key == "client_ca") {
      tls.ClientCA = *text;
    } else if (key == "client_auth_type" && text->empty()) {
      // Empty text is the same as leaving the key out, so names_client_auth stays as it is.
      tls.ClientAuthType = ClientAuth::kNoClientCert;
    } else if (key == "client_auth_type" && *text == kLegacyRequireAnyClientCert) {
      // The older spelling does not appear in the table, so it is matched first and error messages
      // offer the current names alone.
      names_client_auth = true;
      tls.ClientAuthType = ClientAuth::kRequireAnyClientCert;
    } else if (key == "client_auth_type") {
      names_client_auth = true;
      const auto found = std::ranges::find(kClientAuthNames, std::string_view(*text),
                                           &std::pair<ClientAuth, std::string_view>::second);
      if (found == kClientAuthNames.end()) {
        return failAt(value, Sprintf("unknown client_auth_type %q (one of %s)", *text,
                                     namesOf(kClientAuthNames)));
      }
      tls.ClientAuthType = found->first;
    } else if (key == "min_version") {
      const std::optional<TLSVersion> version = config::ParseTLSVersion(*text);
      // Unlike client_auth_type, an empty version is an error, since it matches no name.
      if (!version) {
        return failAt(
            value, Sprintf("unknown min_version %q (one of %s)", *text, config::TLSVersionNames()));
      }
      tls.MinVersion = *version;
    } else if (key == "max_version") {
      const std::optional<TLSVersion> version = config::ParseTLSVersion(*text);
      if (!version) {
        return failAt(
            value, Sprintf("unknown max_version %q (one of %s)", *text, config::TLSVersionNames()));
      }
      tls.MaxVersion = *version;
    }
  }

  // As the format's reference decides whether TLS is on: by the fields that name
  // what it needs, not by the section being there.
  const bool enabled = !tls.CertFile.empty() || !tls.KeyFile.empty() || !tls.ClientCAFile.empty() ||
                       !tls.Cert.empty() || !tls.Key.empty() || !tls.ClientCA.empty() ||
                       names_client_auth;
  // Comes before the checks across fields, so a section with nothing but min_version and
  // max_version is not faulted for a missing certificate. Misspelt names have been refused by now
  // even when TLS stays off.
  if (!enabled) return std::nullopt;
  // Goes first, so that the checks below can take either form of an input as enough.
  if (auto inline_pem = checkInlinePEM(tls); !inline_pem) {
    return std::unexpected(inline_pem.error());
  }
  if (tls.CertFile.empty() && tls.Cert.empty()) {
    return Fail("tls_server_config: cert_file is missing");
  }
  if (tls.KeyFile.empty() && tls.Key.empty()) {
    return Fail("tls_server_config: key_file is missing");
  }
  if (tls.ClientAuthType == ClientAuth::kNoClientCert && !tls.ClientCAFile.empty()) {
    return Fail(
        Sprintf("tls_server_config: client_ca_file is of no use with client_auth_type %s; "
                "use VerifyClientCertIfGiven or RequireAndVerifyClientCert",
                ClientAuthName(tls.ClientAuthType)));
  }
  if (auto checks = checkClientChecks(tls); !checks) {
    return std::unexpected(checks.error());
  }
  // The reference would load it and then fail every handshake.
  if (tls.MinVersion > tls.MaxVersion) {
    // The enumerators run from the oldest version to the newest, which is what makes the
    // comparison work. Equal bounds pass and pin a single version.
    return Fail(Sprintf("tls_server_config: min_version %s is above max_version %s",
                        TLSVersionName(tls.MinVersion), TLSVersionName(tls.MaxVersion)));
  }
  return tls;
}

Result<std::vector<std::pair<std::string, std::string>>> decodeHeaders(const YAML::Node& node) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (node.IsNull()) return headers;
  if (!node.IsMap()) return failAt(node, "http_server_config: headers must be a mapping");
  // The permitted names, joined once for the error message in the loop.
  std::string names;
  for (const AllowedHeader& allowed : kAllowedHeaders) {
    names += (names.empty() ? "" : ", ") + std::string(allowed.name);
  }
  std::set<std::string, std::less<>> seen;
  for (const auto& entry : node) {
    if (!entry.first.IsScalar()) return failAt(entry.first, "a header name is not text");
    const std::string& name = entry.first.Scalar();
    // By its exact spelling, as the reference looks names up.
    const auto allowed =
        std::ranges::find(kAllowedHeaders, std::string_view(name), &AllowedHeader::name);
    if (allowed == kAllowedHeaders.end()) {
      return failAt(entry.first,
                    Sprintf("http_server_config: HTTP header %q can not be configured (one of %s)",
                            name, names));
    }
    if (!seen.insert(name).second) {
      return failAt(entry.first, Sprintf("header %q given twice in http_server_config", name));
    }
    // A header with no value stays empty here, the same as one written "".
    std::string value;
    if (!entry.second.IsNull()) {
      auto text = textOf(entry.second, name);
      if (!text) return std::unexpected(text.error());
      value = std::move(*text);
    }
    // The array's unused places are empty, and an empty value is none of the allowed.
    const bool free = allowed->values[0].empty();
    // The test for an empty value can't be left to the search: X-Content-Type-Options fills one of
    // its two places, and an empty value would match the other. Values are compared exactly, so
    // "DENY" is refused where "deny" is taken.
    if (!free &&
        (value.empty() || std::ranges::find(allowed->values, value) == allowed->values.end())) {
      std::string values;
      for (const std::string_view one : allowed->values) {
        if (one.empty()) continue;
        values += (values.empty() ? "" : ", ") + std::string(one);
      }
      return failAt(entry.second, Sprintf("http_server_config: invalid value %q for %s (one of %s)",
                                          value, name, values));
    }
    // An empty value gets this far only for a header that takes any value; it is accepted, and the
    // header is left out of the result.
    if (!value.empty()) headers.emplace_back(name, std::move(value));
  }
  return headers;
}

Result<HTTPServerConfig> decodeHTTP(const YAML::Node& node) {
  HTTPServerConfig http;
  // A section without content gives the defaults of HTTPServerConfig.
  if (node.IsNull()) return http;
  if (!node.IsMap()) return failAt(node, "http_server_config must be a mapping");
  static constexpr std::array<std::string_view, 2> kFields{"http2", "headers"};
  auto fields = fieldsOf(node, "http_server_config", kFields);
  if (!fields) return std::unexpected(fields.error());
  for (const auto& [key, value] : *fields) {
    if (key == "http2") {
      auto http2 = boolOf(value, key);
      if (!http2) return std::unexpected(http2.error());
      http.HTTP2 = *http2;
    } else {
      // fieldsOf has let through two keys, so this one is `headers`.
      auto headers = decodeHeaders(value);
      if (!headers) return std::unexpected(headers.error());
      http.Headers = std::move(*headers);
    }
  }
  return http;
}

// A duration as the reference's YAML reads one: text in the duration syntax, or a
// plain whole number of nanoseconds.
Result<std::chrono::nanoseconds> intervalOf(const YAML::Node& node) {
  // The number is tried first and its error dropped, as text is still possible. A plain 1000000000
  // is one second; "1s", or the same digits in quotes, goes on to ParseDuration.
  if (auto count = integerOf(node, "rate_limit: interval")) {
    return std::chrono::nanoseconds(*count);
  }
  auto text = textOf(node, "rate_limit: interval");
  if (!text) return std::unexpected(text.error());
  auto interval = ParseDuration(*text);
  // ParseDuration knows nothing of the file, so the line and the field are added here.
  if (!interval) return failAt(node, Sprintf("rate_limit: interval: %v", interval.error()));
  return *interval;
}

// None when the interval is zero: the format's way to leave the limit off.
Result<std::optional<RateLimitConfig>> decodeRateLimit(const YAML::Node& node) {
  RateLimitConfig limit;
  if (node.IsNull()) return std::nullopt;
  if (!node.IsMap()) return failAt(node, "rate_limit must be a mapping");
  static constexpr std::array<std::string_view, 2> kFields{"interval", "burst"};
  auto fields = fieldsOf(node, "rate_limit", kFields);
  if (!fields) return std::unexpected(fields.error());
  for (const auto& [key, value] : *fields) {
    if (key == "interval") {
      auto interval = intervalOf(value);
      if (!interval) return std::unexpected(interval.error());
      limit.Interval = *interval;
    } else {
      auto burst = integerOf(value, "rate_limit: burst");
      if (!burst) return std::unexpected(burst.error());
      limit.Burst = *burst;
    }
  }
  // Looked at after both fields have been read, so a malformed burst is an error even when the
  // interval is zero.
  if (limit.Interval == std::chrono::nanoseconds::zero()) return std::nullopt;
  return limit;
}

Result<std::map<std::string, std::string, std::less<>>> decodeUsers(const YAML::Node& node) {
  if (node.IsNull()) return std::map<std::string, std::string, std::less<>>();
  if (!node.IsMap()) return failAt(node, "basic_auth_users must be a mapping of users to hashes");
  std::map<std::string, std::string, std::less<>> users;
  for (const auto& entry : node) {
    if (!entry.first.IsScalar()) return failAt(entry.first, "a user name is not text");
    const std::string& user = entry.first.Scalar();
    // The map would keep the first entry and ignore a second one, leaving a user with a password
    // hash other than the one last written.
    if (users.contains(user)) {
      return failAt(entry.first, Sprintf("user %q given twice in basic_auth_users", user));
    }
    // Basic credentials end the user name at the first colon.
    if (user.empty() || user.find(':') != std::string::npos) {
      return failAt(entry.first, Sprintf("user name %q is empty or holds a colon", user));
    }
    // A user without a value is null, not a scalar, and ends here too. The message names the user
    // but does not repeat the hash.
    if (!entry.second.IsScalar() || !IsBcryptHash(entry.second.Scalar())) {
      return failAt(entry.second,
                    Sprintf("basic_auth_users: user %q: the password hash is not a bcrypt hash "
                            "(60 characters beginning with $2a$, $2b$ or $2y$)",
                            user));
    }
    users.emplace(user, entry.second.Scalar());
  }
  return users;
}

}  // namespace

bool IsBcryptHash(std::string_view hash) {
  // Has to come first: the fixed positions read below exist only in a text of full length.
  if (hash.size() != kBcryptLength) return false;
  if (!(hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"))) {
    return false;
  }
  const std::string_view cost = hash.substr(4, 2);
  // Tests the digits before they are used in arithmetic. A first digit above 3 is ruled out here,
  // while 32 to 39 get through to the range check below.
  if (!(cost[0] >= '0' && cost[0] <= '3' && cost[1] >= '0' && cost[1] <= '9')) return false;
  // For "$2b$12$..." this is 1 * 10 + 2 = 12. The number is the base-2 logarithm of the rounds,
  // and bcrypt defines it from 4 to 31.
  const int rounds = (cost[0] - '0') * 10 + (cost[1] - '0');
  if (rounds < 4 || rounds > 31 || hash[6] != '$') return false;
  // The remaining 53 characters are salt and digest. This checks their form, not whether they
  // belong to any password.
  return hash.substr(7).find_first_not_of(kBcryptAlphabet) == std::string_view::npos;
}

std::string_view ClientAuthName(ClientAuth type) {
  for (const auto& [value, name] : kClientAuthNames) {
    if (value == type) return name;
  }
  // Reached for a value that has no row in the table.
  return "";
}

Result<WebConfig> DecodeWebConfig(std::string_view text, std::string_view folder) {
  YAML::Node root;
  try {
    // yaml-cpp reports bad syntax by throwing; it is turned into an Error here, so that callers
    // see one kind of failure.
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    // An exception without a position has no line worth printing.
    if (e.mark.is_null()) return Fail(Sprintf("yaml: %s", e.msg));
    return Fail(Sprintf("yaml: line %d: %s", e.mark.line + 1, e.msg));
  }
  // A file that sets nothing serves as without one, as the format's reference takes it.
  if (root.IsNull()) return WebConfig();
  // Rules out a file that is a list or a single text, which have no keys to read.
  if (!root.IsMap()) return failAt(root, "the file must be a mapping");

  static constexpr std::array<std::string_view, 4> kFields{"tls_server_config", "basic_auth_users",
                                                           "http_server_config", "rate_limit"};
  auto fields = fieldsOf(root, "the web configuration", kFields);
  if (!fields) return std::unexpected(fields.error());
  WebConfig config;
  for (const auto& [key, value] : *fields) {
    if (key == "http_server_config") {
      auto http = decodeHTTP(value);
      if (!http) return std::unexpected(http.error());
      config.HTTPServer = std::move(*http);
    } else if (key == "rate_limit") {
      auto limit = decodeRateLimit(value);
      if (!limit) return std::unexpected(limit.error());
      // Empty when the section leaves the limit off, just as with TLS below.
      config.RateLimit = *limit;
    } else if (key == "tls_server_config") {
      auto tls = decodeTLS(value, folder);
      if (!tls) return std::unexpected(tls.error());
      // Records that the section sets something and still leaves TLS off, as with "min_version:
      // TLS12" alone. An absent, null or empty section does not count.
      config.TLSSettingsWithoutTLS = !*tls && value.IsMap() && value.size() > 0;
      config.TLSServer = std::move(*tls);
    } else {
      // The remaining key is basic_auth_users.
      auto users = decodeUsers(value);
      if (!users) return std::unexpected(users.error());
      config.BasicAuthUsers = std::move(*users);
    }
  }
  return config;
}

Result<WebConfig> LoadWebConfig(const std::string& path) {
  const auto text = ReadRegularFile(path, kWebConfigLimit);
  if (!text) return std::unexpected(text.error());
  // For "/etc/app/web.yml" the folder is "/etc/app". A bare "web.yml" has an empty parent, and the
  // paths in it then stay relative to the working directory.
  return DecodeWebConfig(*text, std::filesystem::path(path).parent_path().string());
}

}  // namespace quellmark::config
