/*
 * Decodes, encodes and normalises URL paths with three functions that share no state. Decoding has
 * to come before cleaning, since CleanPath compares literal characters and takes "%2e%2e" for an
 * ordinary segment.
 */
#include "service/url_path.h"

#include <vector>

#include "base/ascii.h"

namespace quellmark::service {
namespace {

bool isUnreservedInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

// Decodes in one pass, so "%2541" gives "%41" and no further; '+' stays a plus. A '%' without two
// hex digits after it fails the whole path.
std::optional<std::string> UnescapePath(std::string_view escaped) {
  std::string path;
  path.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '%') {
      path += escaped[i];
      continue;
    }
    if (i + 2 >= escaped.size()) return std::nullopt;
    const int high = HexDigitValue(escaped[i + 1]);
    const int low = HexDigitValue(escaped[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    path += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return path;
}

// '%' is itself escaped, so UnescapePath gives back the exact input.
std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(path.size());
  for (const char c : path) {
    // Unsigned, since a negative char shifted right would index before kHex; 0xC3 gives "%C3".
    const auto byte = static_cast<unsigned char>(c);
    if (isUnreservedInPath(byte)) {
      escaped += c;
    } else {
      escaped += '%';
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0xf];
    }
  }
  return escaped;
}

std::string CleanPath(std::string_view path) {
  // Segments are resolved on a stack; ".." never climbs above the root.
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string clean;
  for (const auto segment : segments) {
    clean += '/';
    clean += segment;
  }
  if (clean.empty()) return "/";
  // Only a literal final slash is kept: "/a/./b/../c/" gives "/a/c/", but "/a/b/.." gives "/a".
  if (path.ends_with('/')) clean += '/';
  return clean;
}

}  // namespace quellmark::service
