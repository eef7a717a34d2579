#include "config/command_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fd_write.h"
#include "base/file.h"
#include "base/format.h"
#include "base/quote.h"
#include "config/command_line_help.h"
#include "config/duration.h"

namespace quellmark::config {
namespace {

constexpr std::string_view kDefaultProgramName = "quellmark";
constexpr std::string_view kCompletionFlag = "--completion-bash";
constexpr int kDefaultHelpWidth = 80;
// Argument files may name further argument files; the limit stops a file that
// names itself from expanding forever.
constexpr int kMaxArgumentFileDepth = 16;

CommandLine& mutableFlags() {
  static CommandLine* const values = new CommandLine();
  return *values;
}

std::string programName(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path.empty() ? kDefaultProgramName : path);
}

std::size_t indexOf(const OptionInfo& option) {
  return static_cast<std::size_t>(&option - DeclaredOptions().data());
}

// Short letters are single bytes; a longer code point is never a known letter.
const OptionInfo* findShort(std::string_view letter) {
  return letter.size() == 1 ? FindShortOption(letter[0]) : nullptr;
}

// ---- Argument files -------------------------------------------------------------

// One argument per line; a final line without a line end counts, and a CR before
// the line end is dropped so that files written on other systems work too.
std::vector<std::string> argumentLines(std::string_view content) {
  std::vector<std::string> lines;
  while (!content.empty()) {
    const std::size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with('#')) lines.emplace_back(line);
  }
  return lines;
}

// ---- Tokens ---------------------------------------------------------------------

enum class TokenKind { kEnd, kLong, kShort, kArgument };

struct Token {
  TokenKind kind = TokenKind::kEnd;
  std::string text;     // the long name, the short letter, or the argument
  std::string written;  // a flag as written, dashes included, for messages
};

// Turns words into tokens, expanding argument files where they appear, so that a
// file's lines take part in the grammar exactly as if they had been typed.
class Lexer {
 public:
  explicit Lexer(std::span<const std::string_view> words) {
    for (const std::string_view word : words) words_.push_back({std::string(word), 0});
  }

  Result<Token> Next() {
    if (attached_value_) {
      Token token{TokenKind::kArgument, std::move(*attached_value_), {}};
      attached_value_.reset();
      return token;
    }
    if (!cluster_.empty()) return shortToken(std::exchange(cluster_, {}));
    while (!words_.empty()) {
      Word word = std::move(words_.front());
      words_.pop_front();
      const std::string_view text = word.text;
      if (options_ended_) return Token{TokenKind::kArgument, std::move(word.text), {}};
      if (text == "--") {
        options_ended_ = true;
      } else if (text.starts_with("--")) {
        const std::string_view body = text.substr(2);
        const std::size_t equals = body.find('=');
        if (equals != std::string_view::npos) {
          attached_value_ = std::string(body.substr(equals + 1));
        }
        std::string name(body.substr(0, equals));
        return Token{TokenKind::kLong, name, "--" + name};
      } else if (text.size() > 1 && text.starts_with('-')) {
        return shortToken(text.substr(1));
      } else if (text.starts_with('@')) {
        if (Status expanded = expand(word); !expanded) return std::unexpected(expanded.error());
      } else {
        return Token{TokenKind::kArgument, std::move(word.text), {}};
      }
    }
    return Token{};
  }

 private:
  struct Word {
    std::string text;
    int depth;  // how many argument files deep the word came from
  };

  // The first letter of `letters`. What follows it is the value of an option that
  // takes one, further letters after a switch, and ignored after an unknown letter
  // since parsing ends there.
  Token shortToken(std::string_view letters) {
    char32_t code_point;
    const std::size_t size = std::max<std::size_t>(DecodeUTF8(letters, code_point), 1);
    std::string letter(letters.substr(0, size));
    const std::string_view rest = letters.substr(size);
    if (const OptionInfo* option = findShort(letter); option != nullptr && !rest.empty()) {
      if (option->TakesValue()) {
        attached_value_ = std::string(rest);
      } else {
        cluster_ = std::string(rest);
      }
    }
    std::string written = "-" + letter;
    return Token{TokenKind::kShort, std::move(letter), std::move(written)};
  }

  Status expand(const Word& word) {
    const std::string path = word.text.substr(1);
    if (path.empty()) return Fail("expected @ file to expand arguments from");
    if (word.depth >= kMaxArgumentFileDepth) {
      return Fail(Sprintf("failed to read arguments from %q: argument files nested deeper than %d",
                          path, kMaxArgumentFileDepth));
    }
    const auto content = ReadWholeFile(path);
    if (!content) {
      const FileError& error = content.error();
      return Fail(Sprintf(error.operation == std::string_view("open")
                              ? "failed to open arguments file %q: %s"
                              : "failed to read arguments from %q: %s",
                          path, error.Reason()));
    }
    std::vector<std::string> lines = argumentLines(*content);
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
      words_.push_front({std::move(*line), word.depth + 1});
    }
    return {};
  }

  std::deque<Word> words_;
  std::optional<std::string> attached_value_;  // after "=", or after a short letter
  std::string cluster_;                        // short letters left after a switch
  bool options_ended_ = false;
};

// ---- Grammar ----------------------------------------------------------------------

// The options as given, before any value is converted, so that a help request wins
// over a value that would not convert.
struct Given {
  std::array<bool, kOptionCount> seen{};
  std::array<bool, kOptionCount> on{};                   // switches and actions
  std::vector<std::pair<OptionId, std::string>> values;  // in the order given

  bool On(OptionId id) const { return on[static_cast<std::size_t>(id)]; }
};

Result<Given> scan(std::span<const std::string_view> words) {
  Lexer lexer(words);
  Given given;
  while (true) {
    Result<Token> token = lexer.Next();
    if (!token) return std::unexpected(token.error());
    const OptionInfo* option = nullptr;
    bool on = true;
    switch (token->kind) {
      case TokenKind::kEnd:
        return given;
      case TokenKind::kArgument:
        return Fail(Sprintf("unexpected %s", token->text));
      case TokenKind::kLong:
        option = FindLongOption(token->text);
        if (option == nullptr && token->text.starts_with("no-")) {
          option = FindLongOption(std::string_view(token->text).substr(3));
          if (option != nullptr && option->TakesValue()) option = nullptr;
          on = false;
        }
        if (option == nullptr) return Fail(Sprintf("unknown long flag '%s'", token->written));
        break;
      case TokenKind::kShort:
        option = findShort(token->text);
        if (option == nullptr) return Fail(Sprintf("unknown short flag '%s'", token->written));
        break;
    }

    std::string value;
    if (option->TakesValue()) {
      Result<Token> next = lexer.Next();
      if (!next) return std::unexpected(next.error());
      if (next->kind != TokenKind::kArgument) {
        return Fail(Sprintf("expected argument for flag '%s'", token->written));
      }
      value = std::move(next->text);
    }

    const std::size_t index = indexOf(*option);
    if (given.seen[index]) return Fail(Sprintf("flag '%s' cannot be repeated", option->name));
    given.seen[index] = true;
    if (option->TakesValue()) {
      given.values.emplace_back(static_cast<OptionId>(index), std::move(value));
    } else {
      given.on[index] = on;
    }
  }
}

// ---- Values -------------------------------------------------------------------------

enum class NumberError { kMalformed, kOutOfRange };

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal floating-point number ([+-] digits [. digits] [e [+-] digits], either
// digit run may be empty but not both) truncated toward zero. The decimal magnitude
// settles the cases a double cannot hold (underflow, overflow) before the number is
// converted, so that converting never meets them.
std::expected<std::int64_t, NumberError> truncatedDecimal(std::string_view text) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t begin = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    return std::string_view(text).substr(begin, i - begin);
  };
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t unsigned_begin = i;
  const std::string_view integer = digits();
  std::string_view fraction;
  if (i < text.size() && text[i] == '.') {
    ++i;
    fraction = digits();
  }
  if (integer.empty() && fraction.empty()) return std::unexpected(NumberError::kMalformed);
  // Bounded far beyond any digit count, so that the sums below cannot overflow.
  constexpr std::int64_t kExponentCap = 1'000'000'000'000'000;
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exponent_negative = text[i++] == '-';
    const std::string_view exponent_digits = digits();
    if (exponent_digits.empty()) return std::unexpected(NumberError::kMalformed);
    for (const char c : exponent_digits) {
      if (exponent < kExponentCap) exponent = exponent * 10 + (c - '0');
    }
    if (exponent_negative) exponent = -exponent;
  }
  if (i != text.size()) return std::unexpected(NumberError::kMalformed);

  // `magnitude` counts the digits before the point: 10^(magnitude-1) <= |value| < 10^magnitude.
  std::int64_t magnitude;
  if (const std::size_t lead = integer.find_first_not_of('0'); lead != std::string_view::npos) {
    magnitude = static_cast<std::int64_t>(integer.size() - lead) + exponent;
  } else if (const std::size_t lead_fraction = fraction.find_first_not_of('0');
             lead_fraction != std::string_view::npos) {
    magnitude = exponent - static_cast<std::int64_t>(lead_fraction);
  } else {
    return 0;
  }
  if (magnitude <= 0) return 0;
  if (magnitude > 19) return std::unexpected(NumberError::kOutOfRange);

  double value = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data() + unsigned_begin, end, value);
  if (error != std::errc() || stop != end) return std::unexpected(NumberError::kMalformed);
  value = std::trunc(negative ? -value : value);
  // 2^63 is exactly representable; every double below it in magnitude fits.
  if (!(value >= -0x1p63 && value < 0x1p63)) return std::unexpected(NumberError::kOutOfRange);
  return static_cast<std::int64_t>(value);
}

Status storeValue(OptionId id, const std::string& text, CommandLine& values) {
  switch (id) {
    case OptionId::kScrapeUri:
      values.scrape_uri = text;
      return {};
    case OptionId::kConfig:
      values.config = text;
      return {};
    case OptionId::kWebConfigFile:
      values.web_config_file = text;
      return {};
    case OptionId::kRateLimitInterval: {
      const Result<std::chrono::nanoseconds> interval = ParseDuration(text);
      if (!interval) return std::unexpected(interval.error());
      values.rate_limit_interval = *interval;
      return {};
    }
    case OptionId::kRateLimitSize: {
      const auto size = truncatedDecimal(text);
      if (!size) {
        return Fail(size.error() == NumberError::kMalformed
                        ? Sprintf("invalid number %q for rate_limit_size", text)
                        : Sprintf("number %q for rate_limit_size is out of range", text));
      }
      values.rate_limit_size = *size;
      return {};
    }
    default:  // switches and actions carry no value
      return {};
  }
}

// ---- Outcomes -----------------------------------------------------------------------

// The completion script passes the words being completed after the flag; whatever
// they are, they must not be parsed, since a half-typed command line rarely is valid.
bool completionRequested(std::span<const std::string_view> words) {
  for (const std::string_view word : words) {
    if (word == "--") return false;
    if (word == kCompletionFlag) return true;
  }
  return false;
}

std::vector<std::string_view> withoutCompletionFlag(std::span<const std::string_view> words) {
  std::vector<std::string_view> rest(words.begin(), words.end());
  if (const auto flag = std::ranges::find(rest, kCompletionFlag); flag != rest.end()) {
    rest.erase(flag);
  }
  return rest;
}

struct ActionInput {
  std::string_view program;
  int width;
  std::span<const std::string_view> words;
};

// The hidden options, in declaration order: the first one given is answered.
struct Action {
  OptionId id;
  std::string (*output)(const ActionInput&);
};
constexpr Action kActions[] = {
    {OptionId::kHelpLong,
     [](const ActionInput& in) { return HelpScreen(in.program, in.width, true); }},
    {OptionId::kHelpMan, [](const ActionInput& in) { return ManPage(in.program); }},
    {OptionId::kCompletionBash,
     [](const ActionInput& in) { return Completions(withoutCompletionFlag(in.words)); }},
    {OptionId::kCompletionScriptBash,
     [](const ActionInput& in) { return BashCompletionScript(in.program); }},
    {OptionId::kCompletionScriptZsh,
     [](const ActionInput& in) { return ZshCompletionScript(in.program); }},
};

}  // namespace

const CommandLine& Flags() { return mutableFlags(); }

std::expected<CommandLine, CommandLineExit> ParseCommandLine(std::span<const std::string_view> args,
                                                             int help_width) {
  const std::string program = programName(args.empty() ? std::string_view() : args.front());
  const std::span<const std::string_view> words = args.empty() ? args : args.subspan(1);
  const auto end = [](int status, std::string out, std::string err) {
    return std::unexpected(CommandLineExit{status, std::move(out), std::move(err)});
  };
  const auto fail = [&](const Error& reason) {
    return end(1, "", program + ": error: " + reason.message() + ", try --help\n");
  };

  if (completionRequested(words)) return end(0, Completions(withoutCompletionFlag(words)), "");

  const Result<Given> given = scan(words);
  if (!given) return fail(given.error());
  if (given->On(OptionId::kHelp)) return end(0, "", HelpScreen(program, help_width, false));
  for (const Action& action : kActions) {
    if (given->On(action.id)) return end(0, action.output({program, help_width, words}), "");
  }

  CommandLine values;
  values.insecure = given->On(OptionId::kInsecure);
  values.use_ratelimit = given->On(OptionId::kUseRatelimit);
  for (const auto& [id, text] : given->values) {
    if (Status stored = storeValue(id, text, values); !stored) return fail(stored.error());
  }
  return values;
}

int HelpWidth() {
  if (const char* columns = std::getenv("COLUMNS"); columns != nullptr) {
    const char* const end = columns + std::strlen(columns);
    int width = 0;
    const auto [stop, error] = std::from_chars(columns, end, width);
    if (error == std::errc() && stop == end && width > 0) return width;
  }
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return kDefaultHelpWidth;
}

void ParseCommandLineOrExit(std::span<const std::string_view> args) {
  std::expected<CommandLine, CommandLineExit> parsed = ParseCommandLine(args, HelpWidth());
  if (parsed) {
    mutableFlags() = std::move(*parsed);
    return;
  }
  // The process ends either way; a failed write to a standard stream has nowhere
  // to be reported.
  const CommandLineExit& ending = parsed.error();
  if (!ending.standard_output.empty()) (void)WriteAll(STDOUT_FILENO, ending.standard_output);
  if (!ending.standard_error.empty()) (void)WriteAll(STDERR_FILENO, ending.standard_error);
  std::exit(ending.status);
}

}  // namespace quellmark::config
