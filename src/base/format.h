// printf-style formatting with the few verbs that the system's messages use:
//   %s, %v  text as is, an error's message, a number in decimal, true/false
//   %d      a decimal integer
//   %q      text in double quotes with backslash escapes (see quote.h)
//   %x      text as lowercase hexadecimal bytes without separators, or an integer in hex
//   %%      a percent sign
// A verb without a matching argument prints "%!v(MISSING)"; surplus arguments are
// ignored. No width, precision or flags: messages are fixed texts.
#ifndef QUELLMARK_BASE_FORMAT_H_
#define QUELLMARK_BASE_FORMAT_H_

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace quellmark {

// One argument of a format call. It only refers to text: it must not outlive the
// call it is made for.
class FormatArg {
 public:
  FormatArg(std::string_view text) : value_(text) {}
  FormatArg(const std::string& text) : value_(std::string_view(text)) {}
  FormatArg(const char* text) : value_(std::string_view(text)) {}
  FormatArg(const Error& error) : value_(std::string_view(error.message())) {}
  FormatArg(bool value) : value_(value) {}
  FormatArg(double value) : value_(value) {}
  template <std::signed_integral T>
  FormatArg(T value) : value_(static_cast<std::int64_t>(value)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FormatArg(T value) : value_(static_cast<std::uint64_t>(value)) {}

  void AppendTo(std::string& out, char verb) const;
  // As AppendTo, with the control characters of a text printed by %s or %v escaped
  // (AppendControlsEscaped in quote.h); returns whether there were any.
  bool AppendEscapedTo(std::string& out, char verb) const;

 private:
  std::variant<std::string_view, std::int64_t, std::uint64_t, bool, double> value_;
};

void AppendFormat(std::string& out, std::string_view format, std::span<const FormatArg> args);

// As AppendFormat, but the arguments' texts have their control characters escaped
// (FormatArg::AppendEscapedTo) while the format's own text stays as it is, line feeds
// included. Returns whether an argument held a control character, that is whether
// AppendFormat would have appended something else.
bool AppendFormatEscaped(std::string& out, std::string_view format,
                         std::span<const FormatArg> args);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> list{FormatArg(args)...};
  std::string out;
  AppendFormat(out, format, list);
  return out;
}

}  // namespace quellmark

#endif  // QUELLMARK_BASE_FORMAT_H_
