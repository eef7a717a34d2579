/*
 * Table-driven tests of the router, of the URL path and query helpers, and of the splitting of
 * listen addresses. A row holds one input and what must come of it, and the loops stream that
 * input into their checks so that a failure names its case. The router's routes are all added
 * before the first lookup, and no row depends on the one before it.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include "http/listen_address.h"
#include "http/url_path.h"

namespace quellmark::http {
namespace {

// A row fills just one of handler and redirect, since a redirect comes with a null handler.
struct RouteCase {
  std::string_view path;
  std::string_view query;
  std::string_view handler;   // the route that answers, or empty
  std::string_view redirect;  // the Location of a 301, or empty
};

TEST(RouterTest, ExactSubtreeAndRedirectRules) {
  // The handlers are never run: a route is told apart by its handler's address.
  Router router;
  const std::vector<std::string> patterns = {"/", "/metrics", "/healthz", "/stats/",
                                             "/stats/deep/"};
  for (const auto& pattern : patterns) router.Handle(pattern, Handler());
  // Finds the pattern whose own route yields the same handler address. This works because each
  // pattern is in clean form and leads to itself; a null handler equals none of them and gives an
  // empty name. The returned view points into patterns, which must outlive it.
  const auto routeOf = [&](const Handler* handler) -> std::string_view {
    for (const auto& pattern : patterns) {
      if (router.Route(pattern, "").handler == handler) return pattern;
    }
    return "";
  };

  const RouteCase cases[] = {
      {"/metrics", "", "/metrics", ""},
      {"/metrics/", "", "/", ""},  // an exact route does not own the paths below it
      {"/metrics/x", "", "/", ""},
      {"/index.html", "", "/", ""},
      {"/stats/", "", "/stats/", ""},
      {"/stats/a", "", "/stats/", ""},
      {"/stats/deep/a", "", "/stats/deep/", ""},  // the longest subtree wins
      {"/stats", "a=1", "", "/stats/?a=1"},
      {"/stats/deep", "", "", "/stats/deep/"},
      {"//healthz", "", "", "/healthz"},
      {"/a/../healthz", "x&y", "", "/healthz?x&y"},
      {"/./metrics", "", "", "/metrics"},
      {"/stats/a/..", "", "", "/stats/"},
      {"/..", "", "", "/"},
      {"/a b/../c?d", "", "", "/c%3Fd"},
      {"", "", "", "/"},
  };
  for (const auto& c : cases) {
    const auto match = router.Route(c.path, c.query);
    EXPECT_EQ(match.redirect, c.redirect) << c.path;
    EXPECT_EQ(routeOf(match.handler), c.handler) << c.path;
  }
}

TEST(RouterTest, NothingMatchesWithoutACatchAllRoute) {
  Router router;
  router.Handle("/healthz", Handler());
  // With no "/" route, a clean path can end with neither a handler nor a redirect; the two checks
  // together tell this from a redirect, whose handler is null too.
  EXPECT_EQ(router.Route("/other", "").handler, nullptr);
  EXPECT_TRUE(router.Route("/other", "").redirect.empty());
}

TEST(UrlPathTest, CleanUnescapeAndEscape) {
  // "/a/b/.." loses its last segment and gains no final "/", whereas "/a/..//" has no segment left
  // and becomes the root.
  const std::pair<std::string_view, std::string_view> clean[] = {
      {"/", "/"},         {"//a///b", "/a/b"}, {"/a/./b/", "/a/b/"}, {"/a/b/..", "/a"},
      {"/../../a", "/a"}, {"a/b", "/a/b"},     {"/a/..//", "/"},     {"/.", "/"},
  };
  for (const auto& [path, want] : clean) EXPECT_EQ(CleanPath(path), want) << path;

  EXPECT_EQ(UnescapePath("/health%7a%2F%20"), "/healthz/ ");
  // The first two end before two digits have followed the "%"; the others hold a character that is
  // not a hex digit.
  for (const std::string_view bad : {"/%", "/%4", "/%zz", "/%4g"}) {
    EXPECT_FALSE(UnescapePath(bad).has_value()) << bad;
  }
  // The "ü" is two bytes in UTF-8 and so becomes two escapes.
  EXPECT_EQ(EscapePath("/a b/ü?#%~$&+,:;=@"), "/a%20b/%C3%BC%3F%23%25~$&+,:;=@");
}

TEST(UrlPathTest, QueryValueTakesTheFirstWellFormedValue) {
  struct Case {
    std::string_view query;
    std::string_view value;  // of "target"
  };
  const Case cases[] = {
      {"", ""},
      {"target=a:1", "a:1"},
      {"module=m&target=a%3A1&target=b", "a:1"},  // first value, decoded
      {"targe%74=x+y", "x y"},                    // the name is decoded too; "+" is a space
      {"target", ""},                             // present without a value
      {"target=%zz&target=b", "b"},               // a malformed escape drops its pair
      {"target=a;b&target=c", "c"},               // so does a ";"
      {"&&target=c&", "c"},
      {"Target=c", ""},  // names are case-sensitive
  };
  for (const Case& c : cases) EXPECT_EQ(QueryValue(c.query, "target"), c.value) << c.query;
}

TEST(ListenAddressTest, SplitsLikeAListener) {
  struct Case {
    std::string_view address;
    std::string_view host;
    int port;  // -1 when splitting fails with `error`
    std::string_view error;
  };
  const Case cases[] = {
      {"127.0.0.1:9219", "127.0.0.1", 9219, ""},
      {":9219", "", 9219, ""},
      {"[::1]:80", "::1", 80, ""},
      {"localhost:0", "localhost", 0, ""},
      {"::1:9219", "", -1, "address ::1:9219: too many colons in address"},
      {"[::1:9219", "", -1, "address [::1:9219: missing ']' in address"},
      {"127.0.0.1:70000", "", -1, "address 127.0.0.1:70000: invalid port"},
      {"127.0.0.1:-1", "", -1, "address 127.0.0.1:-1: invalid port"},
      {"127.0.0.1", "", -1, "address 127.0.0.1: missing port in address"},
  };
  for (const auto& c : cases) {
    const auto split = SplitListenAddress(c.address);
    // A negative port marks a row that must fail; zero could not, since "localhost:0" is a valid
    // address.
    if (c.port < 0) {
      ASSERT_FALSE(split) << c.address;
      EXPECT_EQ(split.error().message(), c.error);
    } else {
      // ASSERT ends the test here on failure, before split is dereferenced without a value.
      ASSERT_TRUE(split) << c.address << ": " << split.error().message();
      EXPECT_EQ(split->host, c.host);
      EXPECT_EQ(split->port, c.port);
    }
  }
}

}  // namespace
}  // namespace quellmark::http
