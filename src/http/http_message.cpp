/*
 * Looks up and edits headers by scanning a plain vector, with names compared regardless of ASCII
 * case. Lookups return views into the stored values, so a view must not be used after its field is
 * changed or removed.
 */
#include "http/http_message.h"

#include <algorithm>

#include "base/ascii.h"

namespace quellmark::http {

bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b,
                            [](char x, char y) { return ToLowerASCII(x) == ToLowerASCII(y); });
}

std::string_view Request::Header(std::string_view name) const {
  for (const auto& field : headers) {
    if (EqualFold(field.name, name)) return field.value;
  }
  return {};
}

std::vector<std::string_view> Request::HeaderValues(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& field : headers) {
    if (EqualFold(field.name, name)) values.push_back(field.value);
  }
  return values;
}

void Response::SetHeader(std::string_view name, std::string value) {
  // Removes every match, so one field remains even if the name occurred several times; the new one
  // goes to the end of the list.
  std::erase_if(headers, [&](const HeaderField& field) { return EqualFold(field.name, name); });
  headers.push_back({std::string(name), std::move(value)});
}

std::string_view Response::Header(std::string_view name) const {
  for (const auto& field : headers) {
    if (EqualFold(field.name, name)) return field.value;
  }
  return {};
}

void ReplyError(Response& response, unsigned status, std::string_view text) {
  response.status = status;
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.SetHeader("X-Content-Type-Options", "nosniff");
  // Body prefers static_body and shared_body, so this text is sent only while both are unset.
  response.body.assign(text);
  response.body += '\n';
}

}  // namespace quellmark::http
