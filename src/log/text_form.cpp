/*
 * Renders an entry as one line in either of two layouts, chosen when the form is constructed. Both
 * sort the fields by key and share one quoting rule for field values. The plain layout quotes the
 * message too and so takes the unescaped text, while the terminal layout writes the message bare
 * and needs the escaped one.
 */
#include "log/text_form.h"

#include <algorithm>
#include <vector>

#include "base/ascii.h"
#include "base/quote.h"

namespace quellmark::log {
namespace {

constexpr std::size_t kMessageColumnWidth = 44;

// False for an empty value. A blank, '=', a quote or any byte outside ASCII makes it true, so
// "a=b" is quoted and cannot pass for another pair.
bool needsQuoting(std::string_view value) {
  return !std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
  });
}

std::string_view colourCode(Level level) {
  switch (level) {
    case Level::kError:
      return "31";
    case Level::kWarning:
      return "33";
    case Level::kInfo:
      return "36";
    case Level::kDebug:
      return "37";
  }
  return "37";
}

std::string fieldText(const Field& field) {
  return std::visit(
      [](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return value;
        } else if constexpr (std::is_same_v<T, bool>) {
          return value ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(value);
        } else {
          return value.message();
        }
      },
      field.value);
}

// The pointers refer to the caller's fields and are valid only as long as those are. Fields with
// equal keys keep the order they were given in.
std::vector<const Field*> sortedByKey(std::span<const Field> fields) {
  std::vector<const Field*> sorted;
  sorted.reserve(fields.size());
  for (const Field& field : fields) sorted.push_back(&field);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Field* a, const Field* b) { return a->key < b->key; });
  return sorted;
}

}  // namespace

void AppendFieldValue(std::string& out, std::string_view value) {
  if (value.empty()) return;
  if (needsQuoting(value)) {
    AppendQuoted(out, value);
  } else {
    out += value;
  }
}

void TextForm::Format(const Entry& entry, std::string& out) const {
  const auto fields = sortedByKey(entry.fields);
  if (!terminal_) {
    out += "level=";
    out += LevelWord(entry.level);
    // Quoted whole, control characters and all, so the message as it was given.
    const std::string_view message = entry.unescaped_message.value_or(entry.message);
    if (!message.empty()) {
      out += " msg=";
      AppendFieldValue(out, message);
    }
    for (const Field* field : fields) {
      out += ' ';
      out += field->key;
      out += '=';
      AppendFieldValue(out, fieldText(*field));
    }
    out += '\n';
    return;
  }

  const std::string_view colour = colourCode(entry.level);
  // Four letters keep the labels equally wide: "warning" gives WARN, "error" gives ERRO.
  const std::string label = ToUpperASCII(LevelWord(entry.level).substr(0, 4));
  std::string_view message = entry.message;
  // One final line feed is dropped, as the line gets its own below and would otherwise be followed
  // by a blank one.
  if (message.ends_with('\n')) message.remove_suffix(1);

  out += "\x1b[";
  out += colour;
  out += 'm';
  out += label;
  out += "\x1b[0m ";
  out += message;
  // Counted in code points, since a UTF-8 character may take several bytes. A message of 24 gets
  // 20 blanks; one of 44 or more is neither padded nor cut, and the check keeps the unsigned
  // subtraction from wrapping.
  const std::size_t width = CodePointCount(message);
  if (width < kMessageColumnWidth) out.append(kMessageColumnWidth - width, ' ');
  out += ' ';
  for (const Field* field : fields) {
    out += " \x1b[";
    out += colour;
    out += 'm';
    out += field->key;
    out += "\x1b[0m=";
    AppendFieldValue(out, fieldText(*field));
  }
  out += '\n';
}

}  // namespace quellmark::log
