// ASCII-only case mapping: configuration words, header names and level labels are
// ASCII, and the locale must never change how they compare.
#ifndef QUELLMARK_BASE_ASCII_H_
#define QUELLMARK_BASE_ASCII_H_

#include <string>
#include <string_view>

namespace quellmark {

inline char ToLowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline char ToUpperASCII(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

inline std::string ToLowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ToLowerASCII(c);
  return out;
}

inline std::string ToUpperASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ToUpperASCII(c);
  return out;
}

}  // namespace quellmark

#endif  // QUELLMARK_BASE_ASCII_H_
