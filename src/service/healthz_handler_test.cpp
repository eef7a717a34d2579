/*
 * Calls the health handler directly and compares whole bodies, so a change in spacing or in the
 * final line feed fails too. The tests cover the request method, the escaping of the service name,
 * and the log line of a failed write. The last one replaces the process-wide logger's form and
 * output, and resets the log before it ends.
 */
#include "service/healthz_handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "log/logger.h"
#include "log/text_form.h"

namespace quellmark::service {
namespace {

// The request ends with this function, yet write_failed can still be called on the returned
// response, because the handler captures copies of the method and path.
http::Response serve(const HealthzHandler& handler, std::string method, std::string path) {
  http::Request request;
  request.method = std::move(method);
  request.path = std::move(path);
  http::Response response;
  handler.ServeHTTP(request, response);
  return response;
}

// Takes the name already escaped, so the expected text is spelled out by each case and does not
// lean on the code under test.
std::string bodyFor(std::string_view escapedName) {
  return R"({"status":"ok","message":")" + std::string(escapedName) + " is running normally.\"}\n";
}

TEST(HealthzHandlerTest, AnswersEveryRequestWithTheSameJSON) {
  const HealthzHandler handler("quellmark");
  for (const char* method : {"GET", "POST"}) {
    const http::Response response = serve(handler, method, "/healthz");
    EXPECT_EQ(response.status, 200u) << method;
    EXPECT_EQ(response.Header("Content-Type"), "application/json") << method;
    EXPECT_EQ(response.body, R"({"status":"ok","message":"quellmark is running normally."})"
                             "\n")
        << method;
  }
}

TEST(HealthzHandlerTest, NameIsEscapedAsAJSONString) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    std::string escaped;
  };
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {"100%s %d", "100%s %d"},
           {R"(say "hi")", R"(say \"hi\")"},
           {R"(C:\exporter)", R"(C:\\exporter)"},
           {"a\nb\rc\td", R"(a\nb\rc\td)"},
           {"nul\0, bell\a, bs\b, ff\f, us\x1f"s,
            R"(nul\u0000, bell\u0007, bs\u0008, ff\u000c, us\u001f)"},
           {"del\x7f stays", "del\x7f stays"},
           {"<script>&amp;</script>", R"(\u003cscript\u003e\u0026amp;\u003c/script\u003e)"},
           {"line\u2028para\u2029end", R"(line\u2028para\u2029end)"},
           {"caf\u00e9 \u2713 \U0001f512", "caf\u00e9 \u2713 \U0001f512"},
           {"cut\xc3", R"(cut\ufffd)"},
           {"stray\x80\xff", R"(stray\ufffd\ufffd)"},
           {"overlong\xc0\xaf", R"(overlong\ufffd\ufffd)"},
           {"surrogate\xed\xa0\x80", R"(surrogate\ufffd\ufffd\ufffd)"},
       }) {
    EXPECT_EQ(serve(HealthzHandler(c.name), "GET", "/healthz").body, bodyFor(c.escaped))
        << testing::PrintToString(c.name);
  }
}

// Collects the lines the logger writes.
class RecordingOutput : public log::Output {
 public:
  // The vector is borrowed, so it must outlive this output, which the logger takes over.
  explicit RecordingOutput(std::vector<std::string>* lines) : lines_(lines) {}
  Status Write(std::string_view line) override {
    lines_->emplace_back(line);
    return {};
  }

 private:
  std::vector<std::string>* lines_;
};

TEST(HealthzHandlerTest, FailedWriteIsLoggedWithTheRequest) {
  std::vector<std::string> lines;
  log::InitDefaultLog();
  log::SetForm(std::make_unique<log::TextForm>(false));
  log::SetOutput(std::make_unique<RecordingOutput>(&lines));

  http::Response response = serve(HealthzHandler("quellmark"), "POST", "/healthz");
  // Serving only arms the hook; nothing is logged until a write fails.
  EXPECT_TRUE(lines.empty());
  ASSERT_TRUE(response.write_failed);
  response.write_failed();
  // Resets the log while `lines` still exists, since the installed output points at it.
  log::InitDefaultLog();

  // The error field comes before method and path here, although the handler lists it last.
  EXPECT_EQ(lines, std::vector<std::string>{
                       "level=error msg=\"Failed to write healthz response to client\" "
                       "error=\"client went away before the response was written\" "
                       "method=POST path=/healthz\n"});
}

}  // namespace
}  // namespace quellmark::service
