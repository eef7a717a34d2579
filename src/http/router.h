// The path router: which handler answers a request path, or where to send the client
// instead. Routes are added during set-up, before serving starts; afterwards the
// router is only read, from any number of connections at once.
#ifndef QUELLMARK_HTTP_ROUTER_H_
#define QUELLMARK_HTTP_ROUTER_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"

namespace quellmark::http {

class Router {
 public:
  // A pattern without a final "/" matches exactly that path; one ending in "/"
  // matches that path and every path below it, the longest such pattern winning.
  // Any method and any host are routed alike. A later route for the same pattern
  // replaces the earlier one.
  void Handle(std::string pattern, Handler handler);

  bool Has(std::string_view pattern) const;

  struct Match {
    const Handler* handler = nullptr;  // null when the client is redirected or nothing matches
    std::string redirect;              // the Location of a 301 when not empty
  };

  // Where `path` (percent-decoded) leads. A path not in clean form is redirected to
  // its clean form, and the path of a subtree pattern without its final "/" to the
  // pattern; both keep `raw_query`.
  Match Route(std::string_view path, std::string_view raw_query) const;

 private:
  const Handler* find(std::string_view path) const;
  bool redirectsToSubtree(std::string_view path) const;

  std::map<std::string, Handler, std::less<>> exact_;
  std::map<std::string, Handler, std::less<>> subtrees_;  // patterns ending in "/"
};

}  // namespace quellmark::http

#endif  // QUELLMARK_HTTP_ROUTER_H_
