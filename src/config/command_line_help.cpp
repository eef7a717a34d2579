/*
 * Keeps one table of the command-line options and derives from it the parser's lookups, the help
 * screen, the manual page and the completion candidates. Lookups return pointers into the table,
 * which the parser turns back into indices, so the table's order matters. The shell scripts
 * generated here run the program again with --completion-bash and the words typed so far, which
 * ends in Completions. The table is constant and the functions only build strings; writing them
 * out is left to the caller.
 */
#include "config/command_line_help.h"

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "base/ascii.h"
#include "base/quote.h"
#include "config/config.h"

namespace quellmark::config {
namespace {

// The columns are long name, short letter ('\0' for none), kind, default as displayed, help and
// hidden. The default is only display text: the values in force are CommandLine's member
// initializers, so "1s" and "100" must be changed in both places.
constexpr std::array<OptionInfo, kOptionCount> kOptions{{
    {"help", 'h', OptionKind::kAction, "",
     "Show context-sensitive help (also try --help-long and --help-man).", false},
    {"help-long", '\0', OptionKind::kAction, "", "Generate long help.", true},
    {"help-man", '\0', OptionKind::kAction, "", "Generate a man page.", true},
    {"completion-bash", '\0', OptionKind::kAction, "",
     "Output possible completions for the given args.", true},
    {"completion-script-bash", '\0', OptionKind::kAction, "",
     "Generate completion script for bash.", true},
    {"completion-script-zsh", '\0', OptionKind::kAction, "", "Generate completion script for ZSH.",
     true},
    {"scrape_uri", 's', OptionKind::kText, "", "Scrape URI", false},
    {"insecure", '\0', OptionKind::kSwitch, "",
     "Ignore server certificate if using https, Default: false.", false},
    {"config", 'c', OptionKind::kText, kDefaultConfigPath, "Configuration file", false},
    {"rate_limit_interval", '\0', OptionKind::kDuration, "1s", "rate limit interval", false},
    {"rate_limit_size", '\0', OptionKind::kNumber, "100", "rate limit size", false},
    {"use_ratelimit", '\0', OptionKind::kSwitch, "", "use rate limit", false},
    {"web.config.file", '\0', OptionKind::kText, "",
     "Path to the web configuration file that enables TLS or authentication on the endpoints.",
     false},
}};

// OptionId names positions in the table: keep the two in step.
constexpr bool at(OptionId id, std::string_view name) {
  return kOptions[static_cast<std::size_t>(id)].name == name;
}
// An option inserted or moved in only one of the two places stops the build here. A new option
// needs its own line, since only the listed names are compared.
static_assert(at(OptionId::kHelp, "help") && at(OptionId::kHelpLong, "help-long") &&
              at(OptionId::kHelpMan, "help-man") &&
              at(OptionId::kCompletionBash, "completion-bash") &&
              at(OptionId::kCompletionScriptBash, "completion-script-bash") &&
              at(OptionId::kCompletionScriptZsh, "completion-script-zsh") &&
              at(OptionId::kScrapeUri, "scrape_uri") && at(OptionId::kInsecure, "insecure") &&
              at(OptionId::kConfig, "config") &&
              at(OptionId::kRateLimitInterval, "rate_limit_interval") &&
              at(OptionId::kRateLimitSize, "rate_limit_size") &&
              at(OptionId::kUseRatelimit, "use_ratelimit") &&
              at(OptionId::kWebConfigFile, "web.config.file"));

// ---- Help screen -------------------------------------------------------------

constexpr std::size_t kIndent = 2;
constexpr std::size_t kGap = 2;
// A first column longer than this does not widen the column for every row; its
// help starts on the next line instead.
constexpr std::size_t kMaxFirstColumn = 30;
// When the help column would be narrower than this, every help text goes under its
// option instead, indented deeper than any option so that it reads as help.
constexpr std::size_t kMinHelpColumn = 20;
constexpr std::size_t kStackedHelpIndent = 8;

// Greedy word wrap at blanks. A word wider than `width` gets a line of its own
// rather than being cut.
std::vector<std::string_view> wrapWords(std::string_view text, std::size_t width) {
  std::vector<std::string_view> lines;
  std::size_t line_begin = std::string_view::npos;
  std::size_t line_end = 0;
  std::size_t pos = 0;
  while (true) {
    const std::size_t word_begin = text.find_first_not_of(' ', pos);
    if (word_begin == std::string_view::npos) break;
    std::size_t word_end = text.find(' ', word_begin);
    if (word_end == std::string_view::npos) word_end = text.size();
    // Measures from the start of the line to the end of the candidate word. With width 10, "rate
    // limit interval" gives "rate limit" (exactly 10, still fits) and then "interval". The test is
    // skipped while no line is open, so an over-wide word is accepted.
    if (line_begin != std::string_view::npos &&
        CodePointCount(text.substr(line_begin, word_end - line_begin)) > width) {
      lines.push_back(text.substr(line_begin, line_end - line_begin));
      line_begin = std::string_view::npos;
    }
    if (line_begin == std::string_view::npos) line_begin = word_begin;
    line_end = word_end;
    pos = word_end;
  }
  if (line_begin != std::string_view::npos) {
    lines.push_back(text.substr(line_begin, line_end - line_begin));
  }
  return lines;
}

// Builds cells such as "-s, --scrape_uri=SCRAPE_URI" (no default, so the name stands in) or
// "--rate_limit_size=100" after four blanks, which replace the short letter so that the long names
// line up.
std::string firstColumn(const OptionInfo& option) {
  std::string out;
  if (option.short_name != '\0') {
    out = {'-', option.short_name, ',', ' '};
  } else {
    out = "    ";
  }
  out += "--";
  out += option.name;
  if (option.TakesValue()) {
    out += '=';
    if (option.default_text.empty()) {
      out += ToUpperASCII(option.name);
    } else if (option.kind == OptionKind::kText) {
      AppendQuoted(out, option.default_text);
    } else {
      out += option.default_text;
    }
  }
  return out;
}

struct Row {
  std::string first;
  std::string_view help;
};

// The first pass finds the widest cell within kMaxFirstColumn, the second writes. If that is 28,
// help starts at 2 + 28 + 2 = 32 and sits beside the options from width 52 on; at 80 it gets 48
// columns. At 50 it is stacked and gets 50 - 8 = 42. A width of zero or less also stacks.
void appendRows(std::string& out, std::span<const Row> rows, int width) {
  const std::size_t total = width > 0 ? static_cast<std::size_t>(width) : 0;
  std::size_t column = 0;
  for (const Row& row : rows) {
    const std::size_t w = CodePointCount(row.first);
    if (w <= kMaxFirstColumn) column = std::max(column, w);
  }
  std::size_t help_start = kIndent + column + kGap;
  const bool side_by_side = total >= help_start + kMinHelpColumn;
  if (!side_by_side) help_start = kStackedHelpIndent;
  // The comparison keeps the unsigned subtraction from wrapping. The minimum of 20 wins over the
  // real width, so on a very narrow screen lines run past the edge.
  const std::size_t help_width =
      std::max(total > help_start ? total - help_start : 0, kMinHelpColumn);

  for (const Row& row : rows) {
    out.append(kIndent, ' ');
    out += row.first;
    const std::vector<std::string_view> lines = wrapWords(row.help, help_width);
    const std::size_t w = CodePointCount(row.first);
    std::size_t next = 0;
    // A cell wider than `column` gets no help beside it, which also keeps `column - w` from
    // wrapping; the loop below then writes all its help lines.
    if (side_by_side && w <= column && !lines.empty()) {
      out.append(column - w + kGap, ' ');
      out += lines[next++];
    }
    out += '\n';
    for (; next < lines.size(); ++next) {
      out.append(help_start, ' ');
      out += lines[next];
      out += '\n';
    }
  }
}

// ---- Manual page -------------------------------------------------------------

// Text for a roff text line or a quoted macro argument: backslashes and double
// quotes escaped, the dashes of words that start with one (option names) written
// as minus signs so that they survive copy and paste, and a leading control
// character made harmless.
std::string roffText(std::string_view text) {
  std::string out;
  bool word_start = true;
  bool option_word = false;
  for (const char c : text) {
    // Decided once per word, so "--help-long" has all its dashes turned into minus signs while the
    // hyphen of "context-sensitive" stays a hyphen.
    if (word_start) option_word = c == '-';
    if (c == '\\') {
      out += "\\e";
    } else if (c == '"') {
      out += "\\(dq";
    } else if (c == '-' && option_word) {
      out += "\\-";
    } else {
      out += c;
    }
    word_start = c == ' ';
  }
  // roff reads a line starting with a period or an apostrophe as a request; \& has no width and
  // takes that first place.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// An option in bold, such as "--config" or "-c".
std::string roffOption(std::string_view dashes, std::string_view name) {
  // Dashes and name are joined before escaping, since roffText turns the hyphens inside a name
  // into minus signs only when the word starts with a dash.
  return "\\fB" + roffText(std::string(dashes) + std::string(name)) + "\\fR";
}

std::string manPlaceholder(const OptionInfo& option) {
  switch (option.kind) {
    case OptionKind::kDuration:
      return "DURATION";
    case OptionKind::kNumber:
      return "NUMBER";
    default:
      return ToUpperASCII(option.name);
  }
}

// .TP takes the next line as the tag and what follows as the indented body, so all forms of an
// option must stay on one line, as in "--insecure, --no-insecure".
void appendManOption(std::string& out, const OptionInfo& option) {
  out += ".TP\n";
  if (option.short_name != '\0') {
    out += roffOption("-", std::string_view(&option.short_name, 1));
    out += ", ";
  }
  out += roffOption("--", option.name);
  if (option.TakesValue()) {
    out += "=\\fI" + manPlaceholder(option) + "\\fR";
  } else if (option.kind == OptionKind::kSwitch) {
    out += ", " + roffOption("--", "no-" + std::string(option.name));
  }
  out += '\n';
  out += roffText(option.help);
  out += '\n';
  if (option.TakesValue() && !option.default_text.empty()) {
    out += ".br\nDefault: ";
    out += roffText(option.kind == OptionKind::kText ? Quoted(option.default_text)
                                                     : std::string(option.default_text));
    out += ".\n";
  }
  if (option.kind == OptionKind::kDuration) {
    out +=
        ".br\nA duration is one or more decimal numbers, each with an optional fraction and a "
        "unit\n(ns, us, ms, s, m or h), such as 300ms or 2h45m.\n";
  }
  if (option.hidden) out += ".br\nNot listed by \\fB\\-\\-help\\fR.\n";
}

// ---- Completion ----------------------------------------------------------------

// Bash splits "--config=file" at the equals sign into three words; join them again
// so that the value is seen as one.
std::vector<std::string> joinEqualsSigns(std::span<const std::string_view> words) {
  std::vector<std::string> joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // "--config", "=", "a.yml" becomes "--config=a.yml"; with the cursor right after the sign it
    // becomes "--config=". A word that already holds an equals sign is not extended again.
    if (words[i] == "=" && !joined.empty() && joined.back().starts_with("--") &&
        joined.back().find('=') == std::string::npos) {
      joined.back() += '=';
      if (i + 1 < words.size()) joined.back() += words[++i];
      continue;
    }
    joined.emplace_back(words[i]);
  }
  return joined;
}

// Shell-safe single-quoted text.
std::string shellQuoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      // A single-quoted string cannot contain its own quote, so it is closed, an escaped quote
      // added, and reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// A shell function name derived from the program's name.
std::string shellIdentifier(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    // Works byte by byte: "my-tool" becomes "my_tool", and so would "my.tool". Callers put an
    // underscore in front, so a leading digit does no harm.
    out += plain ? c : '_';
  }
  return out;
}

}  // namespace

// The parser computes an option's index by subtracting data() from its address, so this must view
// the same array that the lookups point into.
std::span<const OptionInfo> DeclaredOptions() { return kOptions; }

const OptionInfo& Option(OptionId id) { return kOptions[static_cast<std::size_t>(id)]; }

const OptionInfo* FindLongOption(std::string_view name) {
  for (const OptionInfo& option : kOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

const OptionInfo* FindShortOption(char letter) {
  // '\0' marks options without a short letter; unguarded, a NUL byte would match "help-long", the
  // first such row.
  if (letter == '\0') return nullptr;
  for (const OptionInfo& option : kOptions) {
    if (option.short_name == letter) return &option;
  }
  return nullptr;
}

std::string HelpScreen(std::string_view program, int width, bool include_hidden) {
  std::vector<Row> rows;
  for (const OptionInfo& option : kOptions) {
    if (!option.hidden || include_hidden) rows.push_back({firstColumn(option), option.help});
  }
  std::string out = "usage: ";
  out += program;
  out += " [<flags>]\n\nFlags:\n";
  appendRows(out, rows, width);
  out += '\n';
  return out;
}

// Builds roff source: the program name, option texts and default paths pass through roffText,
// while the literal passages already carry their escapes. Hidden options are included, and
// appendManOption marks them as such.
std::string ManPage(std::string_view program) {
  const std::string name = roffText(program);
  const Config defaults = DefaultConfig();
  std::string out;
  out += ".TH \"" + roffText(ToUpperASCII(program)) + "\" 1 \"\" \"" + name + " " + QUELLMARK_VERSION +
         "\" \"User Commands\"\n";
  out += ".SH NAME\n";
  out += name + " \\- Prometheus exporter for the certificates and handshakes of TLS endpoints\n";
  out += ".SH SYNOPSIS\n";
  out += ".B \"" + name + "\"\n[\\fIflags\\fR]\n";
  out += ".SH DESCRIPTION\n";
  out += ".B \"" + name + "\"\n";
  out +=
      "opens TLS connections to the targets of its configuration file, as plain TLS over TCP "
      "(optionally after a STARTTLS dialogue for SMTP, FTP, IMAP, PostgreSQL or POP3) or as an "
      "HTTPS request, and serves what the handshakes show as Prometheus gauges: the validity "
      "times of every certificate a peer sent and of every verified chain, the negotiated TLS "
      "version, and the content of a stapled OCSP response.\n"
      ".PP\n"
      "Every configured target is probed at start and then once a minute; the\n"
      ".I /probe\n"
      "endpoint probes one target on request.\n"
      "The process stops gracefully on SIGINT or SIGTERM.\n"
      ".PP\n"
      "An argument of the form\n"
      ".BI @ file\n"
      "is replaced by the lines of\n"
      ".IR file ,\n"
      "one argument per line; lines that begin with # are skipped.\n"
      "The argument\n"
      ".B \\-\\-\n"
      "ends the flags.\n"
      "A flag may be given only once.\n";
  out += ".SH OPTIONS\n";
  for (const OptionInfo& option : kOptions) appendManOption(out, option);
  out += ".SH FILES\n";
  out += ".TP\n.I \"" + roffText(Option(OptionId::kConfig).default_text) + "\"\n";
  out += "The configuration file read when " + roffOption("--", "config") + " names no other.\n";
  out += ".TP\n.I \"" + roffText(defaults.Logging.LogPath) + "\"\n";
  out +=
      "The log file when the logging section of the configuration file names no other.\n"
      "It is rotated by size and age into numbered backups.\n";
  out += ".SH ENVIRONMENT\n";
  out += ".TP\n.B COLUMNS\n";
  out +=
      "The width of the help screen.\n"
      "Without it, the width of the terminal on standard error is used, else 80 columns.\n";
  out += ".TP\n.BR SSL_CERT_FILE \", \" SSL_CERT_DIR\n";
  out += "The trust store against which probed certificate chains are verified.\n";
  out += ".SH EXIT STATUS\n";
  out += ".TP\n.B 0\nThe service stopped in order, or a help text was printed.\n";
  out +=
      ".TP\n.B 1\nThe command line was invalid (the reason is printed on standard error), or "
      "set-up or the HTTP listener failed.\n";
  return out;
}

std::string BashCompletionScript(std::string_view program) {
  // Appended piece by piece: GCC 12 at -O3 misreads `"_" + std::string&&` as an
  // overlapping copy (-Wrestrict).
  std::string function = "_";
  function += shellIdentifier(program);
  function += "_complete";
  std::string out;
  out += "# bash completion for " + std::string(program) + "\n";
  out += "# Load it with: source <(" + std::string(program) + " --completion-script-bash)\n";
  out += function + "() {\n";
  // Run the program as it was typed, with a leading ~/ expanded, so that a build
  // tree's binary completes its own options.
  out += "  local program=${COMP_WORDS[0]}\n";
  // COMP_WORDS holds the word before tilde expansion, and the quoted "$program" would not expand
  // it later. The quotes around ~/ make the shell match those characters literally.
  out += "  [[ $program == \"~/\"* ]] && program=$HOME/${program#\"~/\"}\n";
  // Both compgen -W and the array assignment split at IFS; newline alone fits the output of one
  // candidate per line.
  out += "  local IFS=$'\\n'\n";
  // The slice starts at word 1 and is COMP_CWORD long, so it ends at the word under the cursor,
  // which Completions takes as the one to complete. Error output is dropped so that it cannot
  // disturb the prompt.
  out +=
      "  COMPREPLY=($(compgen -W \"$(\"$program\" --completion-bash "
      "\"${COMP_WORDS[@]:1:COMP_CWORD}\" 2>/dev/null)\" -- \"${COMP_WORDS[COMP_CWORD]}\"))\n";
  out += "}\n";
  // With no candidates (the word is an option's value), -o default completes
  // file names.
  out += "complete -o default -F " + function + " " + shellQuoted(program) + "\n";
  return out;
}

std::string ZshCompletionScript(std::string_view program) {
  const std::string function = "_" + shellIdentifier(program);
  std::string out;
  out += "#compdef " + std::string(program) + "\n";
  out += "# zsh completion for " + std::string(program) + "\n";
  out += "# Load it with: source <(" + std::string(program) +
         " --completion-script-zsh), or save it as " + function + " in a directory of $fpath.\n";
  out += "\n";
  out += function + "() {\n";
  out += "  local -a candidates\n";
  // ${~...} lets a leading ~/ expand, (@) inside quotes keeps the words separate, even an empty
  // one under the cursor, and (f) splits the output into lines. Empty output leaves an empty
  // array, which selects file completion below.
  out +=
      "  candidates=(${(f)\"$(${~words[1]} --completion-bash \"${(@)words[2,CURRENT]}\" "
      "2>/dev/null)\"})\n";
  out += "  if (( ${#candidates} )); then\n";
  out += "    compadd -- \"${candidates[@]}\"\n";
  out += "  else\n";
  // zsh keeps "--config=pa" as one word; compset sets the part through the equals sign aside so
  // that _files completes only "pa".
  out += "    [[ $PREFIX == --*=* ]] && compset -P '*='\n";
  out += "    _files\n";
  out += "  fi\n";
  out += "}\n";
  out += "\n";
  // Autoloaded from $fpath the file is the function's body; sourced, it registers.
  out += "if [[ $funcstack[1] == " + function + " ]]; then\n";
  out += "  " + function + " \"$@\"\n";
  out += "else\n";
  // compdef exists only once compinit has run, so the script must be sourced after that.
  out += "  compdef " + function + " " + shellQuoted(program) + "\n";
  out += "fi\n";
  return out;
}

// Replays the words before the cursor with a forgiving form of the parser's grammar to learn which
// options are used and whether a value is due. Returns the matching long options, one per line, or
// an empty string, upon which both scripts offer file names.
std::string Completions(std::span<const std::string_view> words) {
  const std::vector<std::string> joined = joinEqualsSigns(words);
  const std::string current = joined.empty() ? std::string() : joined.back();
  // The emptiness test prevents size() - 1 from wrapping when there are no words.
  const std::span<const std::string> before(joined.data(), joined.empty() ? 0 : joined.size() - 1);

  // Holds names from the table, not words as typed, so -c and --config, or --insecure and
  // --no-insecure, count as the same option.
  std::set<std::string_view> used;
  bool value_next = false;
  bool options_ended = false;
  for (const std::string& word : before) {
    if (value_next) {
      value_next = false;
    } else if (options_ended) {
      // Stray words: nothing to learn from them.
    } else if (word == "--") {
      options_ended = true;
    } else if (word.starts_with("--")) {
      std::string_view name = std::string_view(word).substr(2);
      const std::size_t equals = name.find('=');
      name = name.substr(0, equals);
      const OptionInfo* option = FindLongOption(name);
      if (option == nullptr && name.starts_with("no-")) option = FindLongOption(name.substr(3));
      if (option == nullptr) continue;
      used.insert(option->name);
      // "--config=a.yml" brings its value along; a bare "--config" claims the next word, whatever
      // it looks like.
      value_next = option->TakesValue() && equals == std::string::npos;
    } else if (word.size() > 1 && word[0] == '-') {
      for (std::size_t i = 1; i < word.size(); ++i) {
        const OptionInfo* option = FindShortOption(word[i]);
        if (option == nullptr) break;
        used.insert(option->name);
        if (option->TakesValue()) {
          // In "-hc" the c is the last letter, so the next word is its value; in "-cfile" the rest
          // of the word is.
          value_next = i + 1 == word.size();
          break;
        }
      }
    }
  }
  if (value_next || options_ended) return "";
  if (!current.empty() && !current.starts_with('-')) return "";
  if (current.starts_with("--") && current.find('=') != std::string::npos) return "";

  std::string out;
  for (const OptionInfo& option : kOptions) {
    // The parser rejects a repeated option, so used ones are not offered again.
    if (option.hidden || used.contains(option.name)) continue;
    const std::string long_form = "--" + std::string(option.name);
    // "-" matches every long form, "--rate" the two rate limit options, and "-c" none, since short
    // letters and --no- forms are not candidates.
    if (long_form.starts_with(current)) out += long_form + '\n';
  }
  return out;
}

}  // namespace quellmark::config
