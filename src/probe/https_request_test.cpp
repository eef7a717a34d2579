/*
 * Checks ParseHTTPSURL field by field, its error texts in full, and the exact bytes that
 * GetRequest builds from a parsed URL.
 */
#include "probe/https_request.h"

#include <gtest/gtest.h>

namespace quellmark::probe {
namespace {

TEST(ParseHTTPSURLTest, SplitsTheTargetIntoWhatTheRequestAndTheConnectionUse) {
  // The rows differ in what gets filled in: a missing port adds 443 to `address` but not to
  // `authority`, and a missing path adds "/" to `request_target` but not to `text`. In "h:1/a
  // b#frag" the fragment goes and the space becomes %20.
  const struct {
    std::string target, text, authority, address, request_target;
  } cases[] = {
      {"example.com:8443", "https://example.com:8443", "example.com:8443", "example.com:8443", "/"},
      {"example.com:8443/a/b?x=1&y=:2", "https://example.com:8443/a/b?x=1&y=:2", "example.com:8443",
       "example.com:8443", "/a/b?x=1&y=:2"},
      {"example.com", "https://example.com", "example.com", "example.com:443", "/"},
      {"Example.COM:443?q", "https://Example.COM:443?q", "Example.COM:443", "Example.COM:443",
       "/?q"},
      {"[::1]:8443/p", "https://[::1]:8443/p", "[::1]:8443", "[::1]:8443", "/p"},
      {"[::1]/p", "https://[::1]/p", "[::1]", "[::1]:443", "/p"},
      {"h:1/a b#frag", "https://h:1/a%20b", "h:1", "h:1", "/a%20b"},
  };
  for (const auto& c : cases) {
    const auto url = ParseHTTPSURL(c.target);
    ASSERT_TRUE(url) << c.target << ": " << url.error().message();
    EXPECT_EQ(url->Text, c.text) << c.target;
    EXPECT_EQ(url->Authority, c.authority) << c.target;
    EXPECT_EQ(url->Address, c.address) << c.target;
    EXPECT_EQ(url->RequestTarget, c.request_target) << c.target;
  }
}

TEST(ParseHTTPSURLTest, RejectsWhatNoURLCanHold) {
  // The last target holds a real line feed, while its raw-string error shows a backslash and an n,
  // because the message quotes the URL with escapes.
  const struct {
    std::string target, error;
  } cases[] = {
      {"host:12x", R"(parse "https://host:12x": invalid port ":12x" after host)"},
      {"a:b:c", R"(parse "https://a:b:c": invalid port ":b:c" after host)"},
      {"ho st:1", R"(parse "https://ho st:1": invalid character " " in host name)"},
      {"host:1/\n", R"(parse "https://host:1/\n": invalid control character in URL)"},
  };
  for (const auto& c : cases) {
    const auto url = ParseHTTPSURL(c.target);
    ASSERT_FALSE(url) << c.target;
    EXPECT_EQ(url.error().message(), c.error);
  }
}

TEST(GetRequestTest, CarriesTheHostAsTheTargetHasItAndNoOtherHeaders) {
  // Comparing the whole string makes an added, missing or reordered header fail, as well as a host
  // whose capitals were changed.
  EXPECT_EQ(GetRequest(*ParseHTTPSURL("Example.com:8443/p?q=1")),
            "GET /p?q=1 HTTP/1.1\r\nHost: Example.com:8443\r\nUser-Agent: quellmark/1.0.0\r\n"
            "Accept-Encoding: gzip\r\n\r\n");
}

}  // namespace
}  // namespace quellmark::probe
