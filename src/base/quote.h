// Double-quoted text with backslash escapes, as log lines and error texts print it.
#ifndef QUELLMARK_BASE_QUOTE_H_
#define QUELLMARK_BASE_QUOTE_H_

#include <string>
#include <string_view>

namespace quellmark {

// Appends `text` in double quotes. The quote, the backslash, control characters,
// non-printing code points and bytes that are not valid UTF-8 are escaped (\n, \t,
// \x7f, \u00a0, ...); printable non-ASCII characters stay as they are.
void AppendQuoted(std::string& out, std::string_view text);

std::string Quoted(std::string_view text);

// Appends `text` with each ASCII control character (ContainsASCIIControl's: C0 and DEL)
// written as a backslash escape: \n, \r, \t, and \x.. for the others. Every other byte,
// the backslash included, stays as it is, so text without control characters is
// unchanged. Text from outside goes through it on its way into a log line, which it
// then can neither end nor split.
void AppendControlsEscaped(std::string& out, std::string_view text);

// Length of the valid UTF-8 sequence at the start of `text`, or 0 when it does
// not start with one. `code_point` receives the decoded value.
std::size_t DecodeUTF8(std::string_view text, char32_t& code_point);

// Whether `text` is entirely valid UTF-8.
bool IsValidUTF8(std::string_view text);

// The number of code points in UTF-8 `text` (bytes that do not continue a sequence):
// its width in columns for the texts this program aligns, which hold no wide or
// combining characters.
std::size_t CodePointCount(std::string_view text);

}  // namespace quellmark

#endif  // QUELLMARK_BASE_QUOTE_H_
