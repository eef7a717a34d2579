/*
 * Decodes and encodes percent escapes, looks up a value in a query string and brings a path to its
 * clean form. One loop decodes and one encodes, each set by its callers for a path or for a query.
 * All of it works on bytes and keeps no state. CleanPath does no decoding, so an escaped ".." is
 * resolved only if the path was decoded first.
 */
#include "http/url_path.h"

#include <vector>

#include "base/ascii.h"

namespace quellmark::http {
namespace {

// "/" is kept so that separators survive; "?", "#" and "%" are escaped, as they would otherwise
// start a query, a fragment or an escape.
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

// Percent-decoding; in a query, "+" also stands for a space.
std::optional<std::string> unescape(std::string_view escaped, bool plus_is_space) {
  std::string text;
  text.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '%') {
      text += plus_is_space && escaped[i] == '+' ? ' ' : escaped[i];
      continue;
    }
    // Both digits must lie inside the text: in "/%4" the "%" is at 1, and 1 + 2 reaches the size,
    // 3. With both present, "%7a" gives 7 * 16 + 10 = 122, a "z".
    if (i + 2 >= escaped.size()) return std::nullopt;
    const int high = HexDigitValue(escaped[i + 1]);
    const int low = HexDigitValue(escaped[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    text += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return text;
}

}  // namespace

std::optional<std::string> UnescapePath(std::string_view escaped) {
  return unescape(escaped, false);
}

std::string QueryValue(std::string_view raw_query, std::string_view key) {
  while (!raw_query.empty()) {
    const std::size_t amp = raw_query.find('&');
    const std::string_view pair = raw_query.substr(0, amp);
    raw_query.remove_prefix(amp == std::string_view::npos ? raw_query.size() : amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t equals = pair.find('=');
    // Decoding comes after the split at "&" and "=", so an escaped %26 or %3D stays part of its
    // name or value.
    const auto name = unescape(pair.substr(0, equals), true);
    if (!name || *name != key) continue;
    if (equals == std::string_view::npos) return "";
    if (auto value = unescape(pair.substr(equals + 1), true)) return std::move(*value);
  }
  return "";
}

namespace {

// `text` with every byte that `keep` refuses as %XX.
template <typename Keep>
std::string percentEncode(std::string_view text, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    // Unsigned, because a negative char shifted right would index kHex out of bounds.
    const auto byte = static_cast<unsigned char>(c);
    if (keep(byte)) {
      escaped += c;
    } else {
      escaped += '%';
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0xf];
    }
  }
  return escaped;
}

bool isUnreservedInQuery(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

}  // namespace

std::string EscapePath(std::string_view path) { return percentEncode(path, isUnreservedInPath); }

// A space becomes %20 and "+" becomes %2B, so QueryValue, which reads a bare "+" as a space, gets
// the same value back.
std::string QueryEscape(std::string_view value) {
  return percentEncode(value, isUnreservedInQuery);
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
  // The final "/" is kept because the router tells "/stats/" from "/stats".
  if (path.ends_with('/')) clean += '/';
  return clean;
}

}  // namespace quellmark::http
