/*
 * Builds a new string character by character without recognising existing references, so text must
 * pass through once only: a second pass turns "&lt;" into "&amp;lt;".
 */
#include "http/html_escape.h"

namespace quellmark::http {

std::string HTMLEscape(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&#34;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

}  // namespace quellmark::http
