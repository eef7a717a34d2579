// The "host:port" text that the server listens on, split and checked before any
// socket exists, with the errors a listener reports for a malformed address.
#ifndef QUELLMARK_HTTP_LISTEN_ADDRESS_H_
#define QUELLMARK_HTTP_LISTEN_ADDRESS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quellmark::http {

struct ListenAddress {
  std::string host;  // empty for every interface; an IPv6 literal without its brackets
  std::uint16_t port = 0;
};

// Splits "host:port", "[v6]:port" or ":port". An IPv6 address needs its brackets:
// "::1:9219" fails with "address ::1:9219: too many colons in address".
Result<ListenAddress> SplitListenAddress(std::string_view address);

}  // namespace quellmark::http

#endif  // QUELLMARK_HTTP_LISTEN_ADDRESS_H_
