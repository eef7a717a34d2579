#include "log/line_form.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/quote.h"

namespace quellmark::log {
namespace {

std::string_view levelLabel(Level level) {
  switch (level) {
    case Level::kError:
      return "ERROR";
    case Level::kWarning:
      return "WARNING";
    case Level::kInfo:
      return "INFO";
    case Level::kDebug:
      return "DEBUG";
  }
  return "UNKNOWN";
}

template <typename Integer>
void appendDecimal(std::string& out, Integer value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// RFC 3339 with the fraction of the second cut after its last significant digit (none
// at all for whole seconds) and "Z" for a zero offset.
void appendTimestamp(std::string& out, std::chrono::system_clock::time_point time) {
  const auto sinceEpoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
  const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  const std::time_t wholeSeconds = seconds.count();
  std::tm local{};
  ::localtime_r(&wholeSeconds, &local);

  char text[64];
  int length =
      std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  out.append(text, static_cast<std::size_t>(length));

  if (const long nanoseconds = static_cast<long>((sinceEpoch - seconds).count());
      nanoseconds != 0) {
    length = std::snprintf(text, sizeof text, ".%09ld", nanoseconds);
    while (text[length - 1] == '0') --length;
    out.append(text, static_cast<std::size_t>(length));
  }

  const long offset = local.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
    return;
  }
  const long magnitude = offset < 0 ? -offset : offset;
  length = std::snprintf(text, sizeof text, "%c%02ld:%02ld", offset < 0 ? '-' : '+',
                         magnitude / 3600, magnitude % 3600 / 60);
  out.append(text, static_cast<std::size_t>(length));
}

// Text, booleans and integers are shown; other kinds (an error) are left out.
void appendField(std::string& out, const Field& field) {
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, Error>) {
          return;
        } else {
          out += field.key;
          out += '=';
          if constexpr (std::is_same_v<T, std::string>) {
            // A method or a path as a client sent it.
            AppendControlsEscaped(out, value);
          } else if constexpr (std::is_same_v<T, bool>) {
            out += value ? "true" : "false";
          } else {
            appendDecimal(out, value);
          }
          out += ' ';
        }
      },
      field.value);
}

}  // namespace

void LineForm::Format(const Entry& entry, std::string& out) const {
  out += '[';
  out += levelLabel(entry.level);
  out += "] ";
  appendTimestamp(out, entry.time);
  out += "  ";
  if (entry.caller) {
    out += '[';
    out += entry.caller->file;
    out += ':';
    appendDecimal(out, entry.caller->line);
    out += ']';
  }
  out += ": ";
  for (const Field& field : entry.fields) appendField(out, field);
  out += ' ';
  // Never trimmed: a message that ends in a line feed leaves an empty line.
  out += entry.message;
  out += '\n';
}

}  // namespace quellmark::log
