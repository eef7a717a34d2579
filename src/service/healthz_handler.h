// The JSON health endpoint at "/healthz".
#ifndef QUELLMARK_SERVICE_HEALTHZ_HANDLER_H_
#define QUELLMARK_SERVICE_HEALTHZ_HANDLER_H_

#include <string>
#include <string_view>

#include "http/http_message.h"

namespace quellmark::service {

// Answers every request, whatever its method, path or query, with status 200 and
// {"status":"ok","message":"<name> is running normally."} and a line feed. The body
// is built once, at construction; ServeHTTP is safe to call from any number of threads
// at once.
class HealthzHandler {
 public:
  explicit HealthzHandler(std::string_view name);

  // Also arms `response.write_failed` to log the failed write with the request's
  // method and path.
  void ServeHTTP(const http::Request& request, http::Response& response) const;

 private:
  std::string body_;
};

}  // namespace quellmark::service

#endif  // QUELLMARK_SERVICE_HEALTHZ_HANDLER_H_
