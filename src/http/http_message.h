// The request and response that handlers see: plain data, free of the HTTP library,
// so that handlers and their tests need no sockets.
#ifndef QUELLMARK_HTTP_HTTP_MESSAGE_H_
#define QUELLMARK_HTTP_HTTP_MESSAGE_H_

#include <boost/asio/awaitable.hpp>
#include <cassert>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/byte_pieces.h"

namespace quellmark::http {

struct HeaderField {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;
  std::string target;     // as sent on the request line
  std::string path;       // the target's path, percent-decoded
  std::string raw_query;  // the text after "?", undecoded
  std::vector<HeaderField> headers;
  // The client's IP address as text ("127.0.0.1", "::1"); empty when not known.
  std::string remote_address;
  // Completes once the client has closed or reset its connection, or when the wait
  // is cancelled: for a handler that waits on something long and gives up when
  // nobody is left to answer. Call it only from the handler's own executor, while
  // the handler runs. Empty when there is no connection to watch.
  std::function<boost::asio::awaitable<void>()> client_gone;

  // The first value of the named header (case-insensitive name); empty when absent.
  std::string_view Header(std::string_view name) const;
  // Every value of the named header, in the order received.
  std::vector<std::string_view> HeaderValues(std::string_view name) const;
};

struct Response {
  unsigned status = 200;
  std::vector<HeaderField> headers;
  std::string body;
  // Bytes that outlive every response (a page rendered once at set-up, the icon): sent
  // in place of `body`, without a copy per request.
  std::string_view static_body;
  // Bytes shared with other responses (a cached rendering, in one piece or in many),
  // kept alive by the response until it is written: sent in place of `body` unless
  // `static_body` is set.
  std::shared_ptr<const BytePieces> shared_body;
  // Called by the server when the client went away before the whole response was
  // written; empty when the handler does not care.
  std::function<void()> write_failed;

  // Whether the body is the several pieces of `shared_body` rather than one run of
  // bytes, which Body gives.
  bool BodyInPieces() const {
    return static_body.data() == nullptr && shared_body && shared_body->pieces().size() > 1;
  }

  // The body, when it is one run of bytes. REQUIRES: !BodyInPieces().
  std::string_view Body() const {
    if (static_body.data() != nullptr) return static_body;
    if (!shared_body) return body;
    assert(!BodyInPieces());
    return shared_body->pieces().empty() ? std::string_view() : shared_body->pieces().front();
  }

  // Replaces any value of the named header.
  void SetHeader(std::string_view name, std::string value);
  // The value of the named header; empty when absent.
  std::string_view Header(std::string_view name) const;
};

// A plain-text error reply: the status, "text/plain; charset=utf-8", nosniff, and
// the text followed by a line feed.
void ReplyError(Response& response, unsigned status, std::string_view text);

// Case-insensitive comparison of ASCII header names and tokens.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace quellmark::http

#endif  // QUELLMARK_HTTP_HTTP_MESSAGE_H_
