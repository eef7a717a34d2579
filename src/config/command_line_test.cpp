/*
 * Checks the command-line parser from its input words to the exact result: the filled record, or
 * the status and the texts for both output streams. Most tests are tables whose rows go through
 * the parse helper, which adds a program path, and are compared with whole records, so that output
 * on the wrong stream fails too. The fixtures supply what a row can't hold: argument files on
 * disk, the COLUMNS variable and a standard error that is no terminal. The last test runs the
 * process-ending entry point in child processes, since it stores its values globally or exits.
 */
#include "config/command_line.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "config/command_line_help.h"

namespace quellmark::config {

// Readable failure messages; found by argument-dependent lookup, so they live in
// the records' namespace.
void PrintTo(const CommandLineExit& ending, std::ostream* out) {
  *out << "{status " << ending.status << ", stdout "
       << ::testing::PrintToString(ending.standard_output) << ", stderr "
       << ::testing::PrintToString(ending.standard_error) << "}";
}

void PrintTo(const CommandLine& values, std::ostream* out) {
  *out << "{scrape_uri " << values.scrape_uri << ", insecure " << values.insecure << ", config "
       << values.config << ", rate_limit_interval " << values.rate_limit_interval.count()
       << "ns, rate_limit_size " << values.rate_limit_size << ", use_ratelimit "
       << values.use_ratelimit << ", web_config_file " << values.web_config_file << "}";
}

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A command line as typed after the program path.
std::expected<CommandLine, CommandLineExit> parse(std::vector<std::string_view> words,
                                                  int width = 80) {
  // The parser takes the program path as its first word and starts its messages with the last
  // component, so the expected texts in this file begin with "quellmark". The words are views: the
  // characters behind them belong to the caller and must outlive the call.
  words.insert(words.begin(), "/usr/local/bin/quellmark");
  return ParseCommandLine(words, width);
}

// The brackets keep empty words and blanks visible in a failure message: {"-c", ""} becomes " [-c]
// []".
std::string describe(const std::vector<std::string_view>& words) {
  std::string out;
  for (const std::string_view word : words) out += " [" + std::string(word) + "]";
  return out;
}

// Among the number rows, 2.9 gives 2 and -2.9 gives -2, as the fraction is dropped toward zero and
// not rounded down. The row 0.0009e4 must give exactly 9: a result a shade below it would be cut
// to 8.
TEST(ParseCommandLineTest, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string_view> words;
    // Sets just the fields that the row's words change; a lambda without captures converts to this
    // plain function pointer.
    void (*want)(CommandLine&);
  } cases[] = {
      {{}, [](CommandLine&) {}},
      {{"--config=/tmp/a.yaml"}, [](CommandLine& c) { c.config = "/tmp/a.yaml"; }},
      {{"--config", "/tmp/a.yaml"}, [](CommandLine& c) { c.config = "/tmp/a.yaml"; }},
      {{"-c", "/tmp/a.yaml"}, [](CommandLine& c) { c.config = "/tmp/a.yaml"; }},
      {{"-c/tmp/a.yaml"}, [](CommandLine& c) { c.config = "/tmp/a.yaml"; }},
      {{"--config="}, [](CommandLine& c) { c.config = ""; }},
      {{"-c", "-"}, [](CommandLine& c) { c.config = "-"; }},  // a lone dash is a value
      {{"--insecure"}, [](CommandLine& c) { c.insecure = true; }},
      {{"--no-insecure"}, [](CommandLine&) {}},
      {{"-s", "http://127.0.0.1:8080/", "--use_ratelimit", "--rate_limit_interval", "1m30s",
        "--rate_limit_size=2.9", "--"},
       [](CommandLine& c) {
         c.scrape_uri = "http://127.0.0.1:8080/";
         c.use_ratelimit = true;
         // 1m30s is 60 + 30 seconds. The closing "--" of this row ends the options, and with
         // nothing after it the line is still accepted.
         c.rate_limit_interval = std::chrono::seconds(90);
         c.rate_limit_size = 2;
       }},
      {{"--web.config.file=web.yml"}, [](CommandLine& c) { c.web_config_file = "web.yml"; }},
      {{"--web.config.file", "/etc/web.yml"},
       [](CommandLine& c) { c.web_config_file = "/etc/web.yml"; }},
      {{"--web.config.file="}, [](CommandLine&) {}},  // empty is as if not given
      {{"--rate_limit_size", "1e3"}, [](CommandLine& c) { c.rate_limit_size = 1000; }},
      {{"--rate_limit_size=-2.9"}, [](CommandLine& c) { c.rate_limit_size = -2; }},
      {{"--rate_limit_size=+.5"}, [](CommandLine& c) { c.rate_limit_size = 0; }},
      {{"--rate_limit_size=1e-400"}, [](CommandLine& c) { c.rate_limit_size = 0; }},
      {{"--rate_limit_size=0.0009e4"}, [](CommandLine& c) { c.rate_limit_size = 9; }},
      {{"--rate_limit_size=-9.2e18"},
       [](CommandLine& c) { c.rate_limit_size = -9'200'000'000'000'000'000; }},
  };
  for (const Case& c : cases) {
    // Starting from the defaults makes the comparison also prove that options not on the line were
    // left alone.
    CommandLine want;
    c.want(want);
    const auto got = parse(c.words);
    // The streamed text is evaluated only when the assertion fails, which is why it may call
    // error(); on a result that holds a value that call would be undefined. The assertion also has
    // to come before the dereference below.
    ASSERT_TRUE(got.has_value()) << describe(c.words) << ": " << got.error().standard_error;
    EXPECT_EQ(*got, want) << describe(c.words);
  }
}

// Where two values are bad, the message names rate_limit_size, which comes first on the line
// although rate_limit_interval is declared before it. In "-hx" the h is accepted and the x
// reported, and a two-byte UTF-8 letter after the dash is reported whole, not as its first byte.
// The number 1e19 is out of range because a signed 64-bit integer ends near 9.22e18.
TEST(ParseCommandLineTest, RejectedCommandLines) {
  struct Case {
    std::vector<std::string_view> words;
    std::string_view reason;
  } cases[] = {
      {{"--conf=/tmp/a.yaml"}, "unknown long flag '--conf'"},
      {{"--no-config", "x"}, "unknown long flag '--no-config'"},
      {{"-x"}, "unknown short flag '-x'"},
      {{"-hx"}, "unknown short flag '-x'"},
      {{"-\xc3\xa9"}, "unknown short flag '-\xc3\xa9'"},
      {{"-c"}, "expected argument for flag '-c'"},
      {{"--config", "--insecure"}, "expected argument for flag '--config'"},
      {{"--config", "--"}, "expected argument for flag '--config'"},
      {{"--insecure=false"}, "unexpected false"},
      {{"serve"}, "unexpected serve"},
      {{"-"}, "unexpected -"},
      {{"--", "--insecure"}, "unexpected --insecure"},
      {{"--", "@args"}, "unexpected @args"},
      {{"-c", "a", "--config", "b"}, "flag 'config' cannot be repeated"},
      {{"--insecure", "--no-insecure"}, "flag 'insecure' cannot be repeated"},
      {{"--web.config.file=a.yml", "--web.config.file", "b.yml"},
       "flag 'web.config.file' cannot be repeated"},
      {{"--web.config.file=", "--web.config.file=b.yml"},
       "flag 'web.config.file' cannot be repeated"},
      {{"--web.config.file"}, "expected argument for flag '--web.config.file'"},
      {{"@"}, "expected @ file to expand arguments from"},
      {{"@/nonexistent/quellmark.args"},
       "failed to open arguments file \"/nonexistent/quellmark.args\": No such file or directory"},
      // Structure is checked before help, and help before values.
      {{"--conf", "--help"}, "unknown long flag '--conf'"},
      {{"--help", "extra"}, "unexpected extra"},
      {{"--rate_limit_interval=10"}, "missing unit in duration \"10\""},
      {{"--rate_limit_size=abc", "--rate_limit_interval=x"},
       "invalid number \"abc\" for rate_limit_size"},
      {{"--rate_limit_size="}, "invalid number \"\" for rate_limit_size"},
      {{"--rate_limit_size=1.2.3"}, "invalid number \"1.2.3\" for rate_limit_size"},
      {{"--rate_limit_size=1e"}, "invalid number \"1e\" for rate_limit_size"},
      {{"--rate_limit_size=0x10"}, "invalid number \"0x10\" for rate_limit_size"},
      {{"--rate_limit_size=NaN"}, "invalid number \"NaN\" for rate_limit_size"},
      {{"--rate_limit_size=inf"}, "invalid number \"inf\" for rate_limit_size"},
      {{"--rate_limit_size=1e19"}, "number \"1e19\" for rate_limit_size is out of range"},
      {{"--rate_limit_size=-1e400"}, "number \"-1e400\" for rate_limit_size is out of range"},
  };
  for (const Case& c : cases) {
    const auto got = parse(c.words);
    ASSERT_FALSE(got.has_value()) << describe(c.words);
    // A rejected line has status 1, an empty standard output and a single line on standard error,
    // built here around the row's reason.
    const CommandLineExit want{1, "",
                               "quellmark: error: " + std::string(c.reason) + ", try --help\n"};
    EXPECT_EQ(got.error(), want) << describe(c.words);
  }
}

TEST(ParseCommandLineTest, ProgramNameIsLastPathComponent) {
  // Calls the parser directly, because the parse helper would put its own program path in front.
  // From "./build/qm" the message keeps "qm".
  const std::string_view args[] = {"./build/qm", "--conf"};
  EXPECT_EQ(ParseCommandLine(args, 80).error().standard_error,
            "qm: error: unknown long flag '--conf', try --help\n");
}

// Argument files live in the test's temporary directory.
class ArgumentFileTest : public ::testing::Test {
 protected:
  std::string File(std::string_view name, std::string_view content) {
    const std::string path = ::testing::TempDir() + "quellmark_args_" + std::string(name);
    // Binary mode writes "\r\n" and a missing last newline just as given. The unnamed stream is
    // destroyed at the end of this statement, which flushes and closes the file before its path is
    // returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
};

TEST_F(ArgumentFileTest, LinesBecomeArguments) {
  // Covers the line rules at once: the # line is skipped, the carriage return is dropped, a blank
  // does not split an argument, and the last line needs no newline. An option and its value sit on
  // separate lines.
  const std::string inner =
      File("inner", "# the exporter's flags\n-c\n/etc/with blank.yaml\r\n--use_ratelimit");
  // The nested file is expanded in place, so the parser sees -c, "/etc/with blank.yaml",
  // --use_ratelimit, --rate_limit_size=7 and then --insecure from the command line itself.
  const std::string outer = File("outer", "@" + inner + "\n--rate_limit_size=7\n");
  const std::string at_outer = "@" + outer;
  const auto got = parse({at_outer, "--insecure"});
  ASSERT_TRUE(got.has_value()) << got.error().standard_error;
  CommandLine want;
  want.config = "/etc/with blank.yaml";
  want.use_ratelimit = true;
  want.rate_limit_size = 7;
  want.insecure = true;
  EXPECT_EQ(*got, want);
}

TEST_F(ArgumentFileTest, Failures) {
  // The path is spelled out before the file exists because the content has to name the file
  // itself. It must stay equal to the path that File() builds for "self", or the file would no
  // longer include itself and the nesting limit would not be reached.
  const std::string self = ::testing::TempDir() + "quellmark_args_self";
  File("self", "@" + self + "\n");
  // A directory can be opened for reading but not read, hence "failed to read" in the expected
  // text where a missing file gives "failed to open".
  const std::string dir = ::testing::TempDir();
  struct Case {
    // Owned strings, unlike the views in the other tables: these texts are put together at run
    // time, and views of them would dangle once the table is built. In the last row the empty line
    // becomes an empty argument, so nothing follows "unexpected ".
    std::string word;
    std::string reason;
  } cases[] = {
      {"@" + dir, "failed to read arguments from \"" + dir + "\": Is a directory"},
      {"@" + self,
       "failed to read arguments from \"" + self + "\": argument files nested deeper than 16"},
      {"@" + File("stray", "--insecure\n\nmore\n"), "unexpected "},  // an empty line counts
  };
  for (const Case& c : cases) {
    const auto got = parse({c.word});
    ASSERT_FALSE(got.has_value()) << c.word;
    EXPECT_EQ(got.error().standard_error, "quellmark: error: " + c.reason + ", try --help\n");
  }
}

// The help texts start at column 32, counted from 0. The --rate_limit_interval=1s row ends at
// column 30 and just leaves the gap of two blanks; the longer --config and --web.config.file rows
// move their text to the next line. An option without a default shows its name in capitals as the
// placeholder, and a text default is quoted.
constexpr std::string_view kHelpAt80 =
    R"(usage: quellmark [<flags>]

Flags:
  -h, --help                    Show context-sensitive help (also try
                                --help-long and --help-man).
  -s, --scrape_uri=SCRAPE_URI   Scrape URI
      --insecure                Ignore server certificate if using https,
                                Default: false.
  -c, --config="/etc/kelda-exporter/quellmark.yaml"
                                Configuration file
      --rate_limit_interval=1s  rate limit interval
      --rate_limit_size=100     rate limit size
      --use_ratelimit           use rate limit
      --web.config.file=WEB.CONFIG.FILE
                                Path to the web configuration file that enables
                                TLS or authentication on the endpoints.

)";

// At this width each text goes below its option, indented by 8, even where the option is short.
// The last text line is 8 + 32 = 40 columns, so a line may fill the width completely. The option
// part itself is not wrapped: the --config row runs to 51 columns.
constexpr std::string_view kHelpAt40 =
    R"(usage: quellmark [<flags>]

Flags:
  -h, --help
        Show context-sensitive help
        (also try --help-long and
        --help-man).
  -s, --scrape_uri=SCRAPE_URI
        Scrape URI
      --insecure
        Ignore server certificate if
        using https, Default: false.
  -c, --config="/etc/kelda-exporter/quellmark.yaml"
        Configuration file
      --rate_limit_interval=1s
        rate limit interval
      --rate_limit_size=100
        rate limit size
      --use_ratelimit
        use rate limit
      --web.config.file=WEB.CONFIG.FILE
        Path to the web configuration
        file that enables TLS or
        authentication on the endpoints.

)";

// In "-hc" the h takes no value, so c is read as a second option, and its value is the next word.
TEST(HelpTest, ScreenGoesToStandardErrorEvenWithBadValues) {
  struct Case {
    std::vector<std::string_view> words;
    int width;
    std::string_view want;
  } cases[] = {
      {{"--help"}, 80, kHelpAt80},
      {{"-h", "--rate_limit_size=abc", "--rate_limit_interval=10"}, 80, kHelpAt80},
      {{"-hc", "/tmp/a.yaml"}, 80, kHelpAt80},
      {{"--help"}, 40, kHelpAt40},
  };
  for (const Case& c : cases) {
    const auto got = parse(c.words, c.width);
    ASSERT_FALSE(got.has_value()) << describe(c.words);
    // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
    // commas inside the braces.
    EXPECT_EQ(got.error(), (CommandLineExit{0, "", std::string(c.want)})) << describe(c.words);
  }
  // The negated form asks for no output, so parsing succeeds as if the option had not been given.
  EXPECT_TRUE(parse({"--no-help"}).has_value());
}

TEST(HelpTest, HiddenOptionsWriteToStandardOutput) {
  // The bad number shows that this screen, like --help, is produced before values are checked.
  const auto long_help = parse({"--rate_limit_size=abc", "--help-long"});
  ASSERT_FALSE(long_help.has_value());
  EXPECT_EQ(long_help.error().status, 0);
  EXPECT_EQ(long_help.error().standard_error, "");
  EXPECT_THAT(long_help.error().standard_output, StartsWith("usage: quellmark [<flags>]\n"));

  const auto man = parse({"--help-man"});
  ASSERT_FALSE(man.has_value());
  EXPECT_EQ(man.error().status, 0);
  // Refers into the result above, which has to stay alive while the page is examined.
  const std::string& page = man.error().standard_output;
  EXPECT_THAT(page, StartsWith(".TH \"QUELLMARK\" 1 "));
  for (const std::string_view section :
       {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "FILES", "EXIT STATUS"}) {
    EXPECT_THAT(page, HasSubstr("\n.SH " + std::string(section) + "\n"));
  }
  EXPECT_THAT(page, HasSubstr("/var/log/kelda-exporter/quellmark.log"));

  // Goes through the declared table, hidden options included, so a newly declared option must turn
  // up in both texts without a change here.
  for (const OptionInfo& option : DeclaredOptions()) {
    std::string roff_name = "\\-\\-";
    // In roff a bare "-" may be set as a hyphen, while "\-" is a minus sign that can be searched
    // for and pasted into a shell. The name help-long is therefore expected as \-\-help\-long.
    for (const char c : option.name) roff_name += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_THAT(page, HasSubstr("\\fB" + roff_name + "\\fR")) << option.name;
    EXPECT_THAT(long_help.error().standard_output, HasSubstr("--" + std::string(option.name)))
        << option.name;
  }

  for (const std::string_view flag : {"--completion-script-bash", "--completion-script-zsh"}) {
    const auto script = parse({flag});
    ASSERT_FALSE(script.has_value()) << flag;
    EXPECT_EQ(script.error().status, 0);
    EXPECT_THAT(script.error().standard_output, HasSubstr(" --completion-bash ")) << flag;
  }
}

TEST(CompletionTest, OffersUnusedVisibleLongOptions) {
  // In declaration order, with the hidden options left out.
  constexpr std::string_view kAll =
      "--help\n--scrape_uri\n--insecure\n--config\n--rate_limit_interval\n--rate_limit_size\n"
      "--use_ratelimit\n--web.config.file\n";
  struct Case {
    // The last word is the one being completed, and the words between it and --completion-bash are
    // what was typed before. An option counts as given in any form: -c removes --config from the
    // offers, and --no-insecure leaves "--in" without a match. After an earlier "--" no option is
    // offered.
    std::vector<std::string_view> words;
    std::string_view want;
  } cases[] = {
      {{"--completion-bash"}, kAll},
      {{"--completion-bash", ""}, kAll},
      {{"--completion-bash", "--r"}, "--rate_limit_interval\n--rate_limit_size\n"},
      {{"--completion-bash", "-c", "x", "--rate_limit_size=1", "--insecure", "--"},
       "--help\n--scrape_uri\n--rate_limit_interval\n--use_ratelimit\n--web.config.file\n"},
      // The other words need not parse.
      {{"--completion-bash", "--bogus", "@missing", "-x", "--no-insecure", "--in"}, ""},
      {{"--completion-bash", "--bogus", "--in"}, "--insecure\n"},
      // A value is expected: the shell completes file names.
      {{"--completion-bash", "-c", ""}, ""},
      {{"--completion-bash", "--config", "--"}, ""},
      {{"--completion-bash", "--config=/tm"}, ""},
      {{"--completion-bash", "--config", "=", "/tm"}, ""},  // as bash splits it
      {{"--completion-bash", "--config", "="}, ""},
      {{"--completion-bash", "--", "--"}, ""},
      {{"--completion-bash", "fo"}, ""},
  };
  for (const Case& c : cases) {
    const auto got = parse(c.words);
    ASSERT_FALSE(got.has_value()) << describe(c.words);
    EXPECT_EQ(got.error(), (CommandLineExit{0, std::string(c.want), ""})) << describe(c.words);
  }
}

// Runs HelpWidth with $COLUMNS set (or unset) and standard error on a pipe, so that
// no terminal answers for it.
class HelpWidthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string, because a later setenv may invalidate the pointer that getenv
    // returned.
    if (const char* columns = std::getenv("COLUMNS")) saved_columns_ = columns;
    // Keeps the real standard error open under another descriptor, so that TearDown can put it
    // back.
    saved_stderr_ = ::dup(STDERR_FILENO);
    int pipe_fds[2];
    // Descriptor 2 becomes the write end, after which both original ends can be closed. With no
    // reader left, a write to standard error during the test would raise SIGPIPE.
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ::dup2(pipe_fds[1], STDERR_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
  }
  void TearDown() override {
    ::dup2(saved_stderr_, STDERR_FILENO);
    ::close(saved_stderr_);
    // A variable that was unset before is unset again, not left behind as an empty string.
    if (saved_columns_) {
      ::setenv("COLUMNS", saved_columns_->c_str(), 1);
    } else {
      ::unsetenv("COLUMNS");
    }
  }

  // Null means that the variable is unset, which is a different case from the empty string.
  int WidthWith(const char* columns) {
    if (columns != nullptr) {
      ::setenv("COLUMNS", columns, 1);
    } else {
      ::unsetenv("COLUMNS");
    }
    return HelpWidth();
  }

 private:
  std::optional<std::string> saved_columns_;
  int saved_stderr_ = -1;
};

TEST_F(HelpWidthTest, TakesAPositiveNumberFromColumns) {
  EXPECT_EQ(WidthWith("132"), 132);
  EXPECT_EQ(WidthWith("7"), 7);
  // Zero, a sign, a leading blank, trailing letters and a number too large for an int each make
  // the whole value ignored, not cut to its readable part: "90x" gives the fallback of 80, not 90.
  for (const char* ignored : {"", "abc", "0", "-40", "90x", " 90", "99999999999999999999"}) {
    EXPECT_EQ(WidthWith(ignored), 80) << '"' << ignored << '"';
  }
  EXPECT_EQ(WidthWith(nullptr), 80);
}

TEST(ParseCommandLineOrExitTest, StoresValuesOrEndsTheProcess) {
  // These arrays bypass the parse helper, so they carry the program name themselves.
  const std::string_view valid[] = {"quellmark", "-c", "/tmp/a.yaml", "--rate_limit_size=5"};
  // The statement runs in a child process, so neither the exit nor the stored flags reach this
  // one. The child reports through its status: 0 when the values were stored, 2 when they were
  // not, which stays distinct from the 1 of a rejected line.
  EXPECT_EXIT(
      {
        ParseCommandLineOrExit(valid);
        const bool stored = Flags().config == "/tmp/a.yaml" && Flags().rate_limit_size == 5;
        std::exit(stored ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
  const std::string_view invalid[] = {"quellmark", "--conf"};
  EXPECT_EXIT(ParseCommandLineOrExit(invalid), ::testing::ExitedWithCode(1),
              "^quellmark: error: unknown long flag '--conf', try --help\n$");
  // Just the start of the screen is matched, since the wrapping depends on the width found where
  // the test runs.
  const std::string_view help[] = {"quellmark", "--help"};
  EXPECT_EXIT(ParseCommandLineOrExit(help), ::testing::ExitedWithCode(0), "usage: quellmark");
}

}  // namespace
}  // namespace quellmark::config
