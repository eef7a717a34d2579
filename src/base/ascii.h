// ASCII-only character helpers: configuration words, header names, level labels and
// escapes are ASCII, and the locale must never change how they are read.
#ifndef QUELLMARK_BASE_ASCII_H_
#define QUELLMARK_BASE_ASCII_H_

#include <algorithm>
#include <string>
#include <string_view>

namespace quellmark {

inline char ToLowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline char ToUpperASCII(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The value of a hexadecimal digit in either case, or -1 for any other character.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// C0 controls and DEL. Text that names an endpoint must hold none: a NUL ends it
// early wherever it meets a C string, and a line feed splits a log line.
inline bool IsASCIIControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

inline bool ContainsASCIIControl(std::string_view text) {
  return std::ranges::any_of(text, [](char c) { return IsASCIIControl(c); });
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
