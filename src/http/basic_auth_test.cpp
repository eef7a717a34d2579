/*
 * Exercises bcrypt checking, header parsing and the admission of requests against two fixed
 * hashes, one of cost 4 and one of cost 5. The first two tests call plain functions. The others
 * share a fixture that holds both users and runs the admission coroutine to its end on a local
 * event loop, while bcrypt itself runs on the threads of the process's queue.
 */
#include "http/basic_auth.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>

namespace quellmark::http {
namespace {

// Made by `htpasswd -nbBC 4 prometheus 's3cret pass'`.
const std::string kHtpasswdHash = "$2y$04$P/v3CEZSXj6Z0aUxN2FQDulOdOjXzJZjZBoM56zPVmhuyrPACERfa";
// A test vector of the bcrypt implementations: the password "U*U".
const std::string kVectorHash = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";

TEST(BcryptTest, CheckBcrypt) {
  EXPECT_TRUE(CheckBcrypt("s3cret pass", kHtpasswdHash));
  EXPECT_TRUE(CheckBcrypt("U*U", kVectorHash));
  EXPECT_FALSE(CheckBcrypt("s3cret pas", kHtpasswdHash));
  EXPECT_FALSE(CheckBcrypt("s3cret pass ", kHtpasswdHash));
  EXPECT_FALSE(CheckBcrypt("", kHtpasswdHash));
  // The C string would end at the NUL and read as the right password.
  EXPECT_FALSE(CheckBcrypt(std::string("s3cret pass\0x", 13), kHtpasswdHash));
  // The explicit length keeps the NUL in the string: built from the literal alone, it would be
  // "U*U", the right password.
  EXPECT_FALSE(CheckBcrypt(std::string("U*U\0", 4), kVectorHash));
}

// The padded cases cover the trimming of decoded bytes: "dTo=" decodes to three bytes, of which
// one is padding, leaving "u:" and so an empty password.
TEST(BasicCredentialsTest, ParsesTheHeader) {
  struct Case {
    std::string_view header;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"Basic cHJvbWV0aGV1czpzM2NyZXQgcGFzcw==", {{"prometheus", "s3cret pass"}}},
      {"basic   dTpwOnE=", {{"u", "p:q"}}},  // the password may hold colons
      {"BASIC dTo=", {{"u", ""}}},
      {"Basic OnA=", {{"", "p"}}},
      {"Basic dTpw", {{"u", "p"}}},
      {"Basic dTpw  ", {{"u", "p"}}},
      {"Basic dXNlcg==", std::nullopt},  // "user": no colon
      {"Basic dTpw=", std::nullopt},     // not a multiple of four
      {"Basic dT*w", std::nullopt},
      {"Basic ", std::nullopt},
      {"Basic", std::nullopt},
      {"Bearer dTpw", std::nullopt},
      {"BasicdTpw", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto credentials = ParseBasicCredentials(c.header);
    // An assertion, not an expectation: past it both sides hold a value or neither does, so the
    // one test of credentials below also covers reading the wanted pair.
    ASSERT_EQ(credentials.has_value(), c.want.has_value()) << c.header;
    if (!credentials) continue;
    EXPECT_EQ(credentials->user, c.want->first) << c.header;
    EXPECT_EQ(credentials->password, c.want->second) << c.header;
  }
}

// GoogleTest builds a new fixture for each test, so credentials remembered in one test are unknown
// in the next.
class BasicAuthTest : public testing::Test {
 protected:
  BasicAuth auth_{{{"prometheus", kHtpasswdHash}, {"vector", kVectorHash}}};

  // Runs Admit for a request with `authorization` (none when empty).
  std::pair<bool, Response> Admit(std::string authorization) {
    Request request;
    if (!authorization.empty()) request.headers.push_back({"Authorization", authorization});
    Response response;
    boost::asio::io_context loop;
    auto admitted =
        boost::asio::co_spawn(loop, auth_.Admit(request, response), boost::asio::use_future);
    // Returns once the coroutine has ended, so the future is ready below. The coroutine holds
    // references to request and response, which must outlive this call.
    loop.run();
    return {admitted.get(), response};
  }
};

TEST_F(BasicAuthTest, RemembersOnlySuccessfulChecks) {
  const Credentials right{"prometheus", "s3cret pass"};
  const Credentials wrong{"prometheus", "guess"};
  const Credentials unknown{"nobody", "s3cret pass"};
  EXPECT_FALSE(auth_.Remembered(right));
  EXPECT_FALSE(auth_.Check(wrong));
  EXPECT_FALSE(auth_.Check(unknown));
  EXPECT_FALSE(auth_.Remembered(wrong));
  EXPECT_FALSE(auth_.Remembered(unknown));
  EXPECT_TRUE(auth_.Check(right));
  EXPECT_TRUE(auth_.Remembered(right));
  // Remembered for that user and password only.
  EXPECT_FALSE(auth_.Remembered({"vector", "s3cret pass"}));
  EXPECT_FALSE(auth_.Remembered({"prometheus", "s3cret pass2"}));
  EXPECT_TRUE(auth_.Check({"vector", "U*U"}));
}

TEST_F(BasicAuthTest, AdmitsOrAnswers401) {
  const auto [admitted, response] = Admit("Basic cHJvbWV0aGV1czpzM2NyZXQgcGFzcw==");
  EXPECT_TRUE(admitted);
  // Admission writes to the response only when it refuses, so this is the status that a new
  // Response starts with.
  EXPECT_EQ(response.status, 200u);

  for (const std::string header :
       {"", "Basic cHJvbWV0aGV1czpndWVzcw==", "Bearer abc", "Basic bm9ib2R5OnMzY3JldCBwYXNz"}) {
    const auto [refused, answer] = Admit(header);
    EXPECT_FALSE(refused) << header;
    EXPECT_EQ(answer.status, 401u) << header;
    EXPECT_EQ(answer.Header("WWW-Authenticate"), "Basic") << header;
    EXPECT_EQ(answer.body, "Unauthorized\n") << header;
  }
}

}  // namespace
}  // namespace quellmark::http
