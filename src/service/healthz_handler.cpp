#include "service/healthz_handler.h"

#include "base/format.h"
#include "base/quote.h"
#include "log/logger.h"

namespace quellmark::service {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, char32_t code_point) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(code_point >> shift) & 0xF];
}

// Appends `text` as a JSON string. Besides what JSON requires, "<", ">" and "&" are
// escaped so that the body stays inert if a browser sniffs it as HTML, and U+2028 and
// U+2029 because JavaScript before ES2019 reads them as line ends inside a string.
// Bytes that are not valid UTF-8 each become U+FFFD, so the output is always valid
// JSON and this cannot fail.
void appendJSONString(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    char32_t code_point;
    const std::size_t length = DecodeUTF8(text, code_point);
    if (length == 0) {
      out += "\\ufffd";
      text.remove_prefix(1);
      continue;
    }
    switch (code_point) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
      case 0x2028:
      case 0x2029:
        appendUnicodeEscape(out, code_point);
        break;
      default:
        if (code_point < 0x20) {
          appendUnicodeEscape(out, code_point);
        } else {
          out.append(text.substr(0, length));
        }
    }
    text.remove_prefix(length);
  }
  out += '"';
}

std::string healthzBody(std::string_view name) {
  std::string body = R"({"status":"ok","message":)";
  appendJSONString(body, Sprintf("%s is running normally.", name));
  body += "}\n";
  return body;
}

}  // namespace

HealthzHandler::HealthzHandler(std::string_view name) : body_(healthzBody(name)) {}

void HealthzHandler::ServeHTTP(const http::Request& request, http::Response& response) const {
  response.status = 200;
  response.SetHeader("Content-Type", "application/json");
  response.body = body_;
  response.write_failed = [method = request.method, path = request.path] {
    log::Logf(log::Level::kError,
              log::Fields{{"method", method},
                          {"path", path},
                          {"error", Error("client went away before the response was written")}},
              "Failed to write healthz response to client");
  };
}

}  // namespace quellmark::service
