// The icon served at "/favicon.ico": a 32x32 padlock in the ICO format, drawn in code.
#ifndef QUELLMARK_SERVICE_FAVICON_H_
#define QUELLMARK_SERVICE_FAVICON_H_

#include <string_view>

#include "http/http_message.h"

namespace quellmark::service {

// Serves the built-in icon. The icon is drawn once, by the first construction, and
// kept for the life of the process; copies are cheap and ServeHTTP is safe to call
// from any number of threads at once.
class Favicon {
 public:
  Favicon();

  // Every request gets the icon, whatever its method or path.
  void ServeHTTP(const http::Request& request, http::Response& response) const;

 private:
  std::string_view body_;
};

}  // namespace quellmark::service

#endif  // QUELLMARK_SERVICE_FAVICON_H_
