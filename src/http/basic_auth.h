// Basic authentication of every request against bcrypt hashes, checked by the
// system's crypt library.
//
// A bcrypt check costs tens of milliseconds of CPU by design, so it waits its turn in
// the process's BcryptQueue, never on an event loop, and a successful one is remembered: a
// scraper that sends the same credentials every few seconds pays for bcrypt once.
// What is remembered is a keyed hash (HMAC-SHA256 under a key made at start) of the
// user and the password, never either of them.
//
// The time a request takes does not tell which user names exist: every check costs
// the same bcrypt work, whatever the name, and only a right password skips it.
#ifndef QUELLMARK_HTTP_BASIC_AUTH_H_
#define QUELLMARK_HTTP_BASIC_AUTH_H_

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/bcrypt_queue.h"
#include "http/http_message.h"

namespace quellmark::http {

// Whether `password` hashes to `hash` (crypt_r). The comparison takes the same time
// wherever the two differ; a password holding a NUL byte never matches, after the
// same work. REQUIRES: config::IsBcryptHash(hash).
bool CheckBcrypt(std::string_view password, const std::string& hash);

// The user and password of an "Authorization: Basic ..." header value; none when the
// value is not of that scheme or its credentials are not base-64 "user:password".
struct Credentials {
  std::string user;
  std::string password;
};
std::optional<Credentials> ParseBasicCredentials(std::string_view authorization);

// Safe to use from any number of threads at once.
class BasicAuth {
 public:
  // `users` maps user names to bcrypt hashes. REQUIRES: at least one user, every hash
  // config::IsBcryptHash.
  explicit BasicAuth(std::map<std::string, std::string, std::less<>> users);

  // Lets the request go on when it carries a user's name and password; otherwise
  // answers it and returns false: 401 with "WWW-Authenticate: Basic" for wrong or
  // missing credentials, 429 when the client's address has too many checks pending
  // already, 503 when every client together has. A check that needs bcrypt waits
  // for it without holding up the caller's event loop, and is withdrawn when the
  // client goes away (Request::client_gone) before it has run.
  boost::asio::awaitable<bool> Admit(const Request& request, Response& response);

  // The check itself, on the caller's thread: true for a user's name and password.
  // It runs bcrypt once at each cost that the users' hashes have, with the user's own
  // hash at its cost and a stand-in of each other cost, so that an unknown user, or
  // one whose hash is cheaper than another's, costs exactly what every user costs.
  bool Check(const Credentials& credentials);

  // Whether these credentials passed a check before (and so pass without bcrypt).
  bool Remembered(const Credentials& credentials);

 private:
  using Digest = std::array<std::uint8_t, 32>;

  Digest digestOf(const Credentials& credentials) const;
  boost::asio::awaitable<std::expected<bool, BcryptQueue::Refusal>> checkWhileClientWaits(
      const Request& request, const Credentials& credentials);

  const std::map<std::string, std::string, std::less<>> users_;
  // One hash of each cost that users_ has, by cost: what a check runs at the costs
  // other than its user's own.
  std::map<int, std::string> hash_of_cost_;
  std::array<std::uint8_t, 32> key_;  // of the remembered digests, made at start

  std::mutex mu_;  // guards verified_
  // Digests of credentials that passed; searched whole for every request, with a
  // comparison that takes the same time whatever it finds.
  std::vector<Digest> verified_;
};

}  // namespace quellmark::http

#endif  // QUELLMARK_HTTP_BASIC_AUTH_H_
