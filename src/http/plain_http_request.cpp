#include "http/plain_http_request.h"

#include <algorithm>
#include <array>

namespace quellmark::http {

bool LooksLikePlainHTTP(std::string_view first_bytes) {
  // Go's list, which no TLS record starts with: a record's first byte is its type
  // (0x14 to 0x18), far below these letters.
  static constexpr std::array<std::string_view, 5> kStarts = {"GET /", "HEAD ", "POST ", "PUT /",
                                                              "OPTIO"};
  const std::string_view header = first_bytes.substr(0, kRecordHeaderBytes);
  return std::ranges::find(kStarts, header) != kStarts.end();
}

}  // namespace quellmark::http
