/*
 * Walks a format string once, copying plain text and handing each verb to the next argument, which
 * appends itself according to the type it holds. AppendFormat and AppendFormatEscaped share that
 * walk and differ only in whether control characters in the arguments' texts are escaped. Output
 * is appended, so what the string already holds stays.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>

#include "base/ascii.h"
#include "base/quote.h"

namespace quellmark {
namespace {

template <typename Integer>
void appendInteger(std::string& out, Integer value, int base) {
  // Room for 64 binary digits and a sign, more than base 10 or 16 needs.
  char buffer[72];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, base);
  out.append(buffer, result.ptr);
}

void appendDouble(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buffer[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same value: 1.5
  // gives "1.5".
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void appendHex(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (const char c : bytes) {
    // Where char is signed, a byte such as 0xab would be negative and its shift would index
    // outside the digits.
    const auto byte = static_cast<unsigned char>(c);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xF];
  }
}

}  // namespace

void FormatArg::AppendTo(std::string& out, char verb) const {
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          if (verb == 'q') {
            AppendQuoted(out, value);
          } else if (verb == 'x') {
            appendHex(out, value);
          } else {
            out += value;
          }
        } else if constexpr (std::is_same_v<T, bool>) {
          // Only texts and integers look at the verb; a bool prints as a word even under %d.
          out += value ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          appendDouble(out, value);
        } else {
          appendInteger(out, value, verb == 'x' ? 16 : 10);
        }
      },
      value_);
}

bool FormatArg::AppendEscapedTo(std::string& out, char verb) const {
  const auto* text = std::get_if<std::string_view>(&value_);
  // Quoting and hexadecimal leave no raw control character, so these verbs need no second escaping
  // and report false.
  if (text == nullptr || verb == 'q' || verb == 'x' || !ContainsASCIIControl(*text)) {
    AppendTo(out, verb);
    return false;
  }
  AppendControlsEscaped(out, *text);
  return true;
}

namespace {

// `escape`: whether the arguments' texts have their control characters escaped.
bool appendFormat(std::string& out, std::string_view format, std::span<const FormatArg> args,
                  bool escape) {
  bool escaped = false;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    // A percent sign that ends the format has no verb and is copied as it is.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    const char verb = format[++i];
    if (verb == '%') {
      out += '%';
    } else if (next < args.size()) {
      if (escape) {
        // The call stands left of || so that it runs for every argument; the other way round,
        // arguments after the first escaped one would be skipped.
        escaped = args[next++].AppendEscapedTo(out, verb) || escaped;
      } else {
        args[next++].AppendTo(out, verb);
      }
    } else {
      out += "%!";
      out += verb;
      out += "(MISSING)";
    }
  }
  return escaped;
}

}  // namespace

void AppendFormat(std::string& out, std::string_view format, std::span<const FormatArg> args) {
  appendFormat(out, format, args, false);
}

bool AppendFormatEscaped(std::string& out, std::string_view format,
                         std::span<const FormatArg> args) {
  return appendFormat(out, format, args, true);
}

}  // namespace quellmark
