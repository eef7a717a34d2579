// The declared command-line options, and the texts made from them for people and
// shells: the help screens, the manual page, the completion scripts and the
// completions themselves.
#ifndef QUELLMARK_CONFIG_COMMAND_LINE_HELP_H_
#define QUELLMARK_CONFIG_COMMAND_LINE_HELP_H_

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace quellmark::config {

enum class OptionKind {
  kAction,    // a switch that asks for some output and ends the process
  kSwitch,    // on with --name, off with --no-name
  kText,      // any text
  kDuration,  // the duration syntax of duration.h
  kNumber,    // a decimal floating-point number, kept truncated toward zero
};

// One declared option. The order of the table is the declaration order, which is
// the order of the help screen.
struct OptionInfo {
  std::string_view name;
  char short_name;  // '\0' when the option has no short form
  OptionKind kind;
  std::string_view default_text;  // the default as the help screen shows it; empty when none
  std::string_view help;
  bool hidden;  // left out of the help screen and of completions

  bool TakesValue() const { return kind != OptionKind::kSwitch && kind != OptionKind::kAction; }
};

// Positions in DeclaredOptions(), so that the parser can name an option without
// searching for it.
enum class OptionId : std::size_t {
  kHelp,
  kHelpLong,
  kHelpMan,
  kCompletionBash,
  kCompletionScriptBash,
  kCompletionScriptZsh,
  kScrapeUri,
  kInsecure,
  kConfig,
  kRateLimitInterval,
  kRateLimitSize,
  kUseRatelimit,
  kWebConfigFile,
};
inline constexpr std::size_t kOptionCount = 13;

std::span<const OptionInfo> DeclaredOptions();
const OptionInfo& Option(OptionId id);
// The option with that long name or short letter, or null.
const OptionInfo* FindLongOption(std::string_view name);
const OptionInfo* FindShortOption(char letter);

// The usage line and one row per option, the help text wrapped to `width` columns.
// Hidden options are listed only when `include_hidden` is set.
std::string HelpScreen(std::string_view program, int width, bool include_hidden);

// A roff manual page for section 1.
std::string ManPage(std::string_view program);

// Shell scripts that register completion for `program` by running
// `program --completion-bash <words so far>`.
std::string BashCompletionScript(std::string_view program);
std::string ZshCompletionScript(std::string_view program);

// The completions of the last of `words` (the arguments after the program path,
// without --completion-bash), one per line: the long forms of the visible options
// that start with it and were not given before. Nothing when the word is the value
// of an option, so that the shell falls back to completing file names. Works on
// words that would not parse, and reads no argument file.
std::string Completions(std::span<const std::string_view> words);

}  // namespace quellmark::config

#endif  // QUELLMARK_CONFIG_COMMAND_LINE_HELP_H_
