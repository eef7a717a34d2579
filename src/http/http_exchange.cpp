/*
 * Takes a request from its raw target to a message ready to be written. Parsing the target fills
 * in the path and query that routing reads, so it has to succeed before dispatch. Dispatch hands
 * one Response to the middlewares, the gate and the handler in turn, and returns it as soon as one
 * of the first two has answered. The message made from it still points at the Response's body,
 * while the reply to an unreadable request owns its text.
 */
#include "http/http_exchange.h"

#include <array>
#include <chrono>
#include <ctime>
#include <exception>

#include "http/html_escape.h"
#include "http/url_path.h"
#include "log/logger.h"

namespace quellmark::http {

namespace http = boost::beast::http;

namespace {

std::string_view statusText(unsigned status) {
  return http::obsolete_reason(static_cast<http::status>(status));
}

// "Tue, 15 Dec 2026 04:30:00 GMT". Formatting it is a noticeable share of what a
// small request costs, and the text changes once a second, so each thread keeps the
// last one it made.
std::string_view httpDate() {
  // One copy per thread needs no lock. The returned view lasts only until this thread formats a
  // later second, so the caller must copy it at once. The text takes 29 characters and a
  // terminator, which fit in the 32.
  thread_local std::time_t formatted_at = -1;
  thread_local std::array<char, 32> text{};
  thread_local std::size_t length = 0;
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now != formatted_at) {
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    length = std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S GMT", &utc);
    formatted_at = now;
  }
  return std::string_view(text.data(), length);
}

void redirect(Response& response, const Request& request, std::string location) {
  response.status = 301;
  response.SetHeader("Content-Type", "text/html; charset=utf-8");
  // HEAD builds the body too, so that MakeResponse can announce its length before dropping the
  // bytes.
  if (request.method == "GET" || request.method == "HEAD") {
    response.body = "<a href=\"" + HTMLEscape(location) + "\">Moved Permanently</a>.\n\n";
  }
  // Comes last because the move gives away the string that the body above is built from.
  response.SetHeader("Location", std::move(location));
}

}  // namespace

Status ParseTarget(Request& request) {
  std::string_view target = request.target;
  if (target == "*" && request.method == "OPTIONS") return {};
  if (!target.starts_with('/')) {
    // An absolute URL, as a proxy would send it: the path starts after the authority.
    const std::size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) {
      return Fail("malformed request target");
    }
    const std::size_t path_start = target.find_first_of("/?", scheme_end + 3);
    target = path_start == std::string_view::npos ? std::string_view() : target.substr(path_start);
  }
  // Split before decoding, so that only a literal "?" starts the query and an escaped one stays in
  // the path. Without a query, substr gets npos and takes the whole target.
  const std::size_t query = target.find('?');
  if (query != std::string_view::npos) request.raw_query = target.substr(query + 1);
  auto path = UnescapePath(target.substr(0, query));
  if (!path) return Fail("malformed escape in request path");
  request.path = std::move(*path);
  return {};
}

boost::asio::awaitable<Response> Dispatch(const Router& router,
                                          std::span<const Middleware> middlewares,
                                          const Request& request, const RequestGate& gate) {
  Response response;
  // Before the router, so that a limit holds for every route alike, including
  // redirects and paths that lead nowhere.
  if (!ApplyMiddlewares(middlewares, request, response)) co_return response;
  if (gate && !co_await gate(request, response)) co_return response;
  // ParseTarget leaves the path unset for this form, so it must not reach the router. The reply is
  // whatever the steps above left, by default an empty 200.
  if (request.method == "OPTIONS" && request.target == "*") co_return response;

  const auto match = router.Route(request.path, request.raw_query);
  if (!match.redirect.empty()) {
    redirect(response, request, match.redirect);
  } else if (match.handler == nullptr) {
    ReplyError(response, 404, "404 page not found");
  } else {
    try {
      co_await (*match.handler)(request, response);
    } catch (const std::exception& failure) {
      log::Logf(log::Level::kError, {{"method", request.method}, {"path", request.path}},
                "Request handler failed: %s", std::string_view(failure.what()));
      // Starts afresh, so that no header or body set before the throw leaks into the error reply.
      response = Response();
      ReplyError(response, 500, "Internal Server Error");
    }
  }
  co_return response;
}

OutgoingMessage MakeResponse(Response& response, bool head, bool keep_alive) {
  OutgoingMessage message{static_cast<http::status>(response.status), 11};
  // Insert keeps several fields of the same name side by side; set, used for the date below,
  // replaces any that a handler gave.
  for (auto& field : response.headers) message.insert(field.name, std::move(field.value));
  message.set(http::field::date, httpDate());
  message.keep_alive(keep_alive);
  if (response.BodyInPieces()) {
    message.prepare_payload();
    // Must follow prepare_payload, which sees an empty body here and cannot know the real length;
    // this call puts in the total size of the pieces.
    message.content_length(response.shared_body->size());
  } else {
    const std::string_view body = response.Body();
    message.body() = {body.data(), body.size()};
    message.prepare_payload();
  }
  // Only once the length is in the header: clearing a 10-byte body any earlier would make a HEAD
  // reply announce 0 instead of 10.
  if (head) message.body() = {};
  return message;
}

http::response<http::string_body> RefusalReply(unsigned status) {
  http::response<http::string_body> message{static_cast<http::status>(status), 11};
  message.set(http::field::content_type, "text/plain; charset=utf-8");
  message.keep_alive(false);
  message.body() = std::to_string(status) + " " + std::string(statusText(status));
  message.prepare_payload();
  return message;
}

}  // namespace quellmark::http
