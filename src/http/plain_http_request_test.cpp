#include "http/plain_http_request.h"

#include <gtest/gtest.h>

#include <string>

namespace quellmark::http {
namespace {

TEST(PlainHTTPRequestTest, OnlyGosRequestStartsArePlainHTTP) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view first_bytes;
    bool plain_http;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", true},
      {"GET /metrics HTTP/1.1\r\n", true},
      {"HEAD /metrics HTTP/1.0\r\n", true},
      {"POST /probe HTTP/1.1\r\n", true},
      {"PUT /x HTTP/1.1\r\n", true},
      {"OPTIONS * HTTP/1.1\r\n", true},
      {"GET /", true},  // the header alone is enough
      {"GET ", false},  // too short to be a record's header
      {"", false},
      {"get / HTTP/1.1\r\n", false},                  // methods are case-sensitive
      {"GET http://localhost/ HTTP/1.1\r\n", false},  // Go looks for "GET /"
      {"PUT * HTTP/1.1\r\n", false},
      {"DELETE / HTTP/1.1\r\n", false},
      {"PATCH / HTTP/1.1\r\n", false},
      {"CONNECT localhost:443 HTTP/1.1\r\n", false},
      {"PRI * HTTP/2.0\r\n", false},
      {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"sv, false},  // a ClientHello
      {"\x15\x03\x03\x00\x02"sv, false},                          // an alert
      {"\x80\x2e\x01\x03\x01"sv, false},                          // an SSLv2 hello
      {"\0\0\0\0\0"sv, false},
      {"hello there\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LooksLikePlainHTTP(c.first_bytes), c.plain_http)
        << testing::PrintToString(std::string(c.first_bytes));
  }
}

}  // namespace
}  // namespace quellmark::http
