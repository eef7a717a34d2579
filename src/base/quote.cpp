/*
 * Escapes text for printing and examines UTF-8. DecodeUTF8 is the base of both: AppendQuoted walks
 * the text with it one code point at a time, and IsValidUTF8 calls it only where the text leaves
 * ASCII. Its result of 0 means that no valid sequence starts there; quoting then escapes one byte
 * and goes on, while validation fails at once. AppendControlsEscaped works on single bytes and
 * decodes nothing.
 */
#include "base/quote.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "base/ascii.h"

namespace quellmark {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Code points that are not graphic: separators other than the ASCII blank and
// format characters. Escaping them keeps a quoted text unambiguous to read.
bool isNonPrinting(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  static constexpr std::array<Range, 16> kRanges{{
      {0x80, 0xA0},
      {0xAD, 0xAD},
      {0x600, 0x605},
      {0x61C, 0x61C},
      {0x1680, 0x1680},
      {0x180E, 0x180E},
      {0x2000, 0x200F},
      {0x2028, 0x202F},
      {0x205F, 0x2064},
      {0x2066, 0x206F},
      {0x3000, 0x3000},
      {0xD800, 0xDFFF},
      {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},
      {0xE0001, 0xE007F},
      {0x10FFFE, 0x10FFFF},
  }};
  for (const Range& range : kRanges) {
    if (c >= range.first && c <= range.last) return true;
  }
  return false;
}

void appendHexEscape(std::string& out, char kind, char32_t value, int digits) {
  out += '\\';
  out += kind;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kHexDigits[(value >> shift) & 0xF];
  }
}

}  // namespace

// `code_point` is written only on success, so a caller must test the length before reading it.
std::size_t DecodeUTF8(std::string_view text, char32_t& code_point) {
  if (text.empty()) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  std::size_t length;
  char32_t value;
  char32_t minimum;
  // C0 and C1 could only start overlong forms of ASCII, and bytes above F4 only values past
  // U+10FFFF; 80 to BF continue a sequence. None of them can lead, so they end in the 0 below.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 starts with 3, and 3 << 6 | 0x29 is 0xE9.
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // The lead byte alone does not rule these out: E0 80 AF comes to 0x2F, below the minimum of
  // 0x800, ED A0 80 to the surrogate 0xD800, and F4 90 80 80 to 0x110000.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  code_point = value;
  return length;
}

bool IsValidUTF8(std::string_view text) {
  while (!text.empty()) {
    // Most text is ASCII, whose bytes need no decoding: eight at a time, then one.
    constexpr std::uint64_t kHighBits = 0x8080808080808080;
    std::uint64_t word;
    while (text.size() >= sizeof word) {
      // The copy allows any alignment, and byte order does not matter, because the mask tests the
      // same bit in each byte.
      std::memcpy(&word, text.data(), sizeof word);
      if ((word & kHighBits) != 0) break;
      text.remove_prefix(sizeof word);
    }
    while (!text.empty() && static_cast<unsigned char>(text.front()) < 0x80) text.remove_prefix(1);
    if (text.empty()) break;
    char32_t c;
    const std::size_t length = DecodeUTF8(text, c);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

std::size_t CodePointCount(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    char32_t c;
    const std::size_t length = DecodeUTF8(text, c);
    if (length == 0) {
      // Only one byte is given up, so valid text right after it is still read as such: FF 41
      // becomes \xffA.
      appendHexEscape(out, 'x', static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          appendHexEscape(out, 'x', c, 2);
        } else if (c >= 0x80 && isNonPrinting(c)) {
          if (c > 0xFFFF) {
            appendHexEscape(out, 'U', c, 8);
          } else {
            appendHexEscape(out, 'u', c, 4);
          }
        } else {
          out.append(text.substr(0, length));
        }
    }
    text.remove_prefix(length);
  }
  out += '"';
}

std::string Quoted(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

void AppendControlsEscaped(std::string& out, std::string_view text) {
  // Text without controls, the plain case, is appended in one piece.
  if (!ContainsASCIIControl(text)) {
    out += text;
    return;
  }
  for (const char c : text) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (IsASCIIControl(c)) {
          appendHexEscape(out, 'x', static_cast<unsigned char>(c), 2);
        } else {
          out += c;
        }
    }
  }
}

}  // namespace quellmark
