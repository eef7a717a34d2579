#include "http/basic_auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <memory>

#include "base/ascii.h"

// As in src/probe/tcp_prober.cpp: GCC 12 misreads Asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quellmark::http {

namespace asio = boost::asio;

namespace {

// Credentials that passed are remembered up to this many; then the memory starts
// afresh. Only a client that knows a password adds to it, but bcrypt reads only the
// first 72 bytes of a password, so one password has endless spellings.
constexpr std::size_t kMaxRemembered = 1024;

// Where bcrypt runs: two threads, made on first use and never destroyed, so that
// checks in progress at exit have somewhere to end. One address may keep four checks
// pending: both threads busy and two more queued, enough for a few scrapers behind
// one address that start at once. All together may keep 64 pending, so a new client
// waits for at most 32 checks of the others when every one of them counts.
BcryptQueue& processQueue() {
  static auto* const queue = new BcryptQueue({.threads = 2, .per_client = 4, .in_all = 64});
  return *queue;
}

// The cost of a hash that config::IsBcryptHash: the two digits after "$2?$".
int costOf(std::string_view hash) { return (hash[4] - '0') * 10 + (hash[5] - '0'); }

bool isBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return false;
  const std::size_t padding = text.ends_with("==") ? 2 : (text.ends_with('=') ? 1 : 0);
  return std::ranges::all_of(text.substr(0, text.size() - padding), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  });
}

}  // namespace

bool CheckBcrypt(std::string_view password, const std::string& hash) {
  // crypt_r reads a C string: a NUL would cut the password short and let a prefix of
  // it pass. Such a password still costs the whole check.
  const bool has_nul = password.find('\0') != std::string_view::npos;
  const std::string phrase(has_nul ? std::string_view() : password);
  auto data = std::make_unique<crypt_data>();  // tens of KiB: not for the stack
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* hashed = ::crypt_r(phrase.c_str(), hash.c_str(), data.get());
  // A failure gives NULL or a text starting with "*", never the hash itself.
  if (hashed == nullptr || std::strlen(hashed) != hash.size()) return false;
  const bool same = CRYPTO_memcmp(hashed, hash.data(), hash.size()) == 0;
  return same && !has_nul;
}

std::optional<Credentials> ParseBasicCredentials(std::string_view authorization) {
  constexpr std::string_view kScheme = "basic";
  if (authorization.size() <= kScheme.size() ||
      ToLowerASCII(authorization.substr(0, kScheme.size())) != kScheme ||
      authorization[kScheme.size()] != ' ') {
    return std::nullopt;
  }
  std::string_view token = authorization.substr(kScheme.size());
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
  if (!isBase64(token)) return std::nullopt;

  std::string decoded(token.size() / 4 * 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                     reinterpret_cast<const unsigned char*>(token.data()),
                                     static_cast<int>(token.size()));
  if (length < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes of output.
  const std::size_t padding = token.ends_with("==") ? 2 : (token.ends_with('=') ? 1 : 0);
  decoded.resize(static_cast<std::size_t>(length) - padding);

  const std::size_t colon = decoded.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Credentials{decoded.substr(0, colon), decoded.substr(colon + 1)};
}

BasicAuth::BasicAuth(std::map<std::string, std::string, std::less<>> users)
    : users_(std::move(users)) {
  for (const auto& [user, hash] : users_) hash_of_cost_.emplace(costOf(hash), hash);
  if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) {
    // Without the system's randomness the digests are still keyed, only less secret;
    // OpenSSL fails here only on a system that cannot run TLS either.
    key_.fill(0);
  }
}

BasicAuth::Digest BasicAuth::digestOf(const Credentials& credentials) const {
  // A user name holds no colon (the header splits at the first one), so the joined
  // text names one pair of user and password.
  std::string joined = credentials.user + ":" + credentials.password;
  Digest digest{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest.data(),
       &length);
  OPENSSL_cleanse(joined.data(), joined.size());
  return digest;
}

bool BasicAuth::Remembered(const Credentials& credentials) {
  const Digest digest = digestOf(credentials);
  const std::lock_guard lock(mu_);
  bool found = false;
  for (const Digest& verified : verified_) {
    found |= CRYPTO_memcmp(verified.data(), digest.data(), digest.size()) == 0;
  }
  return found;
}

bool BasicAuth::Check(const Credentials& credentials) {
  const auto user = users_.find(credentials.user);
  const int own_cost = user != users_.end() ? costOf(user->second) : -1;
  // The same runs of bcrypt for every name, known or not: a check at the user's own
  // cost with its hash, at each other cost with a stand-in whose result is dropped.
  // Checking only the named user's hash would give an unknown name, or a user with a
  // cheap hash, away by how soon the 401 comes.
  bool passed = false;
  for (const auto& [cost, stand_in] : hash_of_cost_) {
    if (cost == own_cost) {
      passed = CheckBcrypt(credentials.password, user->second);
    } else {
      (void)CheckBcrypt(credentials.password, stand_in);
    }
  }
  if (!passed) return false;

  const Digest digest = digestOf(credentials);
  const std::lock_guard lock(mu_);
  if (verified_.size() >= kMaxRemembered) verified_.clear();
  verified_.push_back(digest);
  return true;
}

asio::awaitable<std::expected<bool, BcryptQueue::Refusal>> BasicAuth::checkWhileClientWaits(
    const Request& request, const Credentials& credentials) {
  auto checked = processQueue().Run(BcryptClientKey(request.remote_address),
                                    [this, credentials] { return Check(credentials); });
  if (!request.client_gone) co_return co_await std::move(checked);
  // A client that has gone gets no answer, so its check is withdrawn rather than
  // holding a bcrypt thread that a waiting client needs.
  using namespace asio::experimental::awaitable_operators;
  auto ended = co_await (std::move(checked) || request.client_gone());
  if (ended.index() == 1) co_return std::unexpected(BcryptQueue::Refusal::kWithdrawn);
  co_return std::get<0>(std::move(ended));
}

asio::awaitable<bool> BasicAuth::Admit(const Request& request, Response& response) {
  const std::optional<Credentials> credentials =
      ParseBasicCredentials(request.Header("Authorization"));
  if (credentials && Remembered(*credentials)) co_return true;
  if (credentials) {
    const auto checked = co_await checkWhileClientWaits(request, *credentials);
    if (checked && *checked) co_return true;
    if (!checked && checked.error() != BcryptQueue::Refusal::kWithdrawn) {
      const bool client = checked.error() == BcryptQueue::Refusal::kClientBusy;
      ReplyError(response, client ? 429 : 503,
                 client ? "Too Many Requests" : "Service Unavailable");
      response.SetHeader("Retry-After", "1");
      co_return false;
    }
  }
  ReplyError(response, 401, "Unauthorized");
  response.SetHeader("WWW-Authenticate", "Basic");
  co_return false;
}

}  // namespace quellmark::http
