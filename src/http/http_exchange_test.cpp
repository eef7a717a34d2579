#include "http/http_exchange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

namespace quellmark::http {
namespace {

// The Date header of a fresh 200 response, read back as seconds since the epoch;
// -1 when it is not an IMF-fixdate.
std::time_t responseDate() {
  Response response;
  const auto message = MakeResponse(response, false, true);
  const std::string date(message[boost::beast::http::field::date]);
  std::tm utc{};
  const char* end = ::strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &utc);
  if (end == nullptr || *end != '\0' || date.size() != 29) return -1;
  return ::timegm(&utc);
}

std::time_t now() { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); }

// The date is kept between responses, so it must still follow the clock.
TEST(MakeResponseTest, DateIsTheCurrentSecondAndFollowsTheClock) {
  const std::time_t before = now();
  const std::time_t first = responseDate();
  EXPECT_GE(first, before);
  EXPECT_LE(first, now());

  while (now() == first) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::time_t later = now();
  const std::time_t second = responseDate();
  EXPECT_GE(second, later);
  EXPECT_LE(second, now());
}

}  // namespace
}  // namespace quellmark::http
