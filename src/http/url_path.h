// Request targets: path decoding, escaping and the clean form that the router
// insists on, and the values of query parameters.
#ifndef QUELLMARK_HTTP_URL_PATH_H_
#define QUELLMARK_HTTP_URL_PATH_H_

#include <optional>
#include <string>
#include <string_view>

namespace quellmark::http {

// The percent-decoded path, or nothing when an escape is malformed ("%zz", "%4").
std::optional<std::string> UnescapePath(std::string_view escaped);

// The path with every byte that may not stand in a URL path as %XX.
std::string EscapePath(std::string_view path);

// A query parameter's value with every byte but letters, digits and - _ . ~ as %XX,
// so that QueryValue gives it back exactly.
std::string QueryEscape(std::string_view value);

// The clean form of a path: rooted, single slashes, no "." or ".." segments, and a
// trailing slash kept when the path had one.
std::string CleanPath(std::string_view path);

// The first value of the parameter `key` in an undecoded query ("a=1&b=x+y"),
// percent-decoded with "+" as a space; empty when the parameter is absent. Pairs
// that hold a ";" or a malformed escape count as absent.
std::string QueryValue(std::string_view raw_query, std::string_view key);

}  // namespace quellmark::http

#endif  // QUELLMARK_HTTP_URL_PATH_H_
