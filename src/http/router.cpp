/*
 * Route cleans the path, then tests for a redirect before it looks for a handler, so find sees
 * only paths already in clean form. An exact pattern wins over the subtrees, which are all scanned
 * for the longest prefix.
 */
#include "http/router.h"

#include "http/url_path.h"

namespace quellmark::http {
namespace {

// The decoded path is escaped again, so that a "?" within it cannot start the query; the query is
// appended as it came.
std::string location(std::string_view path, std::string_view raw_query) {
  std::string target = EscapePath(path);
  if (!raw_query.empty()) {
    target += '?';
    target += raw_query;
  }
  return target;
}

}  // namespace

void Router::Handle(std::string pattern, Handler handler) {
  auto& routes = pattern.ends_with('/') ? subtrees_ : exact_;
  routes.insert_or_assign(std::move(pattern), std::move(handler));
}

bool Router::Has(std::string_view pattern) const {
  return exact_.contains(pattern) || subtrees_.contains(pattern);
}

const Handler* Router::find(std::string_view path) const {
  if (const auto exact = exact_.find(path); exact != exact_.end()) return &exact->second;
  // The longest subtree pattern that is a prefix of the path.
  const Handler* best = nullptr;
  std::size_t best_length = 0;
  for (const auto& [pattern, handler] : subtrees_) {
    if (pattern.size() > best_length && path.starts_with(pattern)) {
      best = &handler;
      best_length = pattern.size();
    }
  }
  return best;
}

bool Router::redirectsToSubtree(std::string_view path) const {
  if (exact_.contains(path)) return false;
  std::string with_slash(path);
  with_slash += '/';
  return subtrees_.contains(with_slash);
}

Router::Match Router::Route(std::string_view path, std::string_view raw_query) const {
  std::string clean = CleanPath(path);
  // Tested before the plain clean-form redirect, so that "/stats/a/.." leads to "/stats/" in one
  // step, not by way of "/stats".
  if (redirectsToSubtree(clean)) {
    clean += '/';
    return {nullptr, location(clean, raw_query)};
  }
  if (clean != path) return {nullptr, location(clean, raw_query)};
  return {find(path), {}};
}

}  // namespace quellmark::http
