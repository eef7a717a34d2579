/*
 * Checks fixed landing pages without a server: each page comes from NewLandingPage, and `serve`
 * hands a request straight to ServeHTTP. The tests look at the rendered content and its headers,
 * the length of the built-in stylesheet, the literal insertion of values and the reply to other
 * paths.
 */
#include "service/landing_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/landing_page_style.h"

namespace quellmark::service {
namespace {

http::Response serve(const LandingPageHandler& handler, std::string path) {
  // ServeHTTP decides by the path alone, so no headers are needed.
  http::Request request;
  request.method = "GET";
  request.path = std::move(path);
  http::Response response;
  handler.ServeHTTP(request, response);
  return response;
}

LandingPageHandler builtInPage() {
  auto page = NewLandingPage("", "quellmark",
                             {{"/metrics", "Metrics"}, {"/healthz", "Health Check"}}, "1.0.0");
  // An ASSERT macro returns without a value and would not compile in a function that returns a
  // handler.
  EXPECT_TRUE(page.has_value());
  // The copy shares the page text through its shared pointers, so the text survives the local
  // result.
  return *page;
}

TEST(LandingPageTest, RootGetsTheRenderedPage) {
  // The response refers to the handler's page, so the handler must outlive it.
  const LandingPageHandler handler = builtInPage();
  const http::Response response = serve(handler, "/");
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.Header("Content-Type"), "text/html; charset=UTF-8");
  const std::string page(response.Body());
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n")) << page;
  // The stylesheet is expected with the newline before it and the newline and indent after it that
  // the template puts around {{css}}.
  for (const std::string& part : {
           std::string(R"(<meta charset="UTF-8">)"),
           std::string(R"(<meta name="viewport" content="width=device-width, initial-scale=1.0">)"),
           std::string(R"(<link rel="icon" type="image/x-icon" href="/favicon.ico">)"),
           std::string("<title>quellmark</title>"),
           "<style>\n" + std::string(kLandingPageStyle) + "\n  </style>",
           std::string("<h1>quellmark</h1>"),
           std::string(R"(<p class="version">Version: 1.0.0</p>)"),
       }) {
    EXPECT_NE(page.find(part), std::string::npos) << part;
  }
  const std::size_t metrics = page.find(R"(<li><a href="/metrics">Metrics</a></li>)");
  const std::size_t health = page.find(R"(<li><a href="/healthz">Health Check</a></li>)");
  ASSERT_NE(metrics, std::string::npos);
  ASSERT_NE(health, std::string::npos);
  EXPECT_LT(metrics, health);
  EXPECT_TRUE(page.ends_with("</html>\n"));
}

// An edit that changes the stylesheet's length has to change this number as well.
TEST(LandingPageTest, BuiltInStylesheetKeepsItsSize) { EXPECT_EQ(kLandingPageStyle.size(), 6254u); }

// Plain substitution: values go in byte for byte, and a value that looks like a
// template marker is not expanded again.
TEST(LandingPageTest, ValuesAreInsertedAsGiven) {
  // The name holds a real marker, which must survive although {{version}} has a value in the same
  // pass. The ampersands and quotes show that nothing is escaped.
  auto handler = NewLandingPage("h1 { color: red; }", "<b>{{version}}</b>",
                                {{"/stats?a=1&b=2", "Stats & more"}}, "2.0 \"beta\"");
  ASSERT_TRUE(handler.has_value());
  // The text is copied while the temporary response still exists.
  const std::string page = std::string(serve(*handler, "/").Body());
  EXPECT_NE(page.find("<style>\nh1 { color: red; }\n  </style>"), std::string::npos);
  // A given stylesheet replaces the built-in one rather than adding to it.
  EXPECT_EQ(page.find(kLandingPageStyle.substr(0, 40)), std::string::npos);
  EXPECT_NE(page.find("<title><b>{{version}}</b></title>"), std::string::npos);
  EXPECT_NE(page.find("<h1><b>{{version}}</b></h1>"), std::string::npos);
  EXPECT_NE(page.find(R"(<a href="/stats?a=1&b=2">Stats & more</a>)"), std::string::npos);
  EXPECT_NE(page.find(R"(Version: 2.0 "beta"</p>)"), std::string::npos);
  // The first and the last item are the same one, so the list has a single entry; the link found
  // above rules out that both searches failed.
  EXPECT_EQ(page.find("<li>"), page.rfind("<li>"));
}

TEST(LandingPageTest, AnyOtherPathIsNotFound) {
  const LandingPageHandler handler = builtInPage();
  // The path is compared exactly: neither a doubled slash nor an empty path counts as "/".
  for (const char* path : {"/index.html", "/metrics/", "/metrics/x", "/healthz/", "//", ""}) {
    const http::Response response = serve(handler, path);
    EXPECT_EQ(response.status, 404u) << path;
    EXPECT_EQ(response.Header("Content-Type"), "text/plain; charset=utf-8") << path;
    EXPECT_EQ(response.Header("X-Content-Type-Options"), "nosniff") << path;
    // The final newline is not in the text that ServeHTTP passes; http::ReplyError adds it.
    EXPECT_EQ(response.Body(), "404 page not found\n") << path;
  }
}

}  // namespace
}  // namespace quellmark::service
