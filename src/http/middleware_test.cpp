/*
 * Checks the order in which middlewares run, where a rejection stops them and what the response
 * then holds, with middlewares that log their names in the fixture.
 */
#include "http/middleware.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quellmark::http {
namespace {

class ApplyMiddlewaresTest : public testing::Test {
 protected:
  Middleware Passing(std::string name) {
    // Captures the fixture itself, so the middleware must not outlive the test.
    return [this, name](MiddlewareRequest&) { ran_.push_back(name); };
  }
  Middleware Rejecting(std::string name) {
    return [this, name](MiddlewareRequest& call) {
      ran_.push_back(name);
      // Must come before Fail, which copies the body from error.
      call.error = Error("go away");
      call.Fail(403);
    };
  }

  std::vector<std::string> ran_;
  Request request_;
  Response response_;
};

TEST_F(ApplyMiddlewaresTest, RunsInOrderAndPassesTheRequestOnUntouched) {
  // An empty chain passes the request and logs nothing, so the names checked below come from the
  // second call.
  EXPECT_TRUE(ApplyMiddlewares({}, request_, response_));
  EXPECT_TRUE(ApplyMiddlewares({{Passing("a"), Passing("b")}}, request_, response_));
  EXPECT_EQ(ran_, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(response_.status, 200u);
  EXPECT_TRUE(response_.headers.empty());
  EXPECT_EQ(response_.body, "");
}

TEST_F(ApplyMiddlewaresTest, ARejectionEndsTheRequestWithItsAnswer) {
  EXPECT_FALSE(
      ApplyMiddlewares({{Passing("a"), Rejecting("b"), Passing("c")}}, request_, response_));
  // "c" is absent because the loop returned after "b".
  EXPECT_EQ(ran_, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(response_.status, 403u);
  ASSERT_EQ(response_.headers.size(), 1u);
  EXPECT_EQ(response_.Header("Content-Type"), "text/html");
  EXPECT_EQ(response_.body, "go away");
}

}  // namespace
}  // namespace quellmark::http
