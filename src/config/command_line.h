// The command line: the option values, the parser, and the ways the process ends
// when the command line asks for help or is wrong.
//
// Grammar: --name=value or --name value; -c value or -cvalue for options with a
// short letter; short switches may share a word with the letters that follow
// (-hc file). A switch is cleared by --no-name and takes no value. An argument
// @file is replaced by the file's lines, one argument per line, lines starting
// with "#" skipped. "--" ends the options. No option may be given twice, and no
// other argument is accepted.
#ifndef QUELLMARK_CONFIG_COMMAND_LINE_H_
#define QUELLMARK_CONFIG_COMMAND_LINE_H_

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "config/config.h"

namespace quellmark::config {

// The option values. Process-wide: they exist with their defaults before parsing,
// are written only while the command line is parsed, and only read afterwards.
struct CommandLine {
  std::string scrape_uri;                                                  // -s
  bool insecure = false;                                                   // nothing acts on it
  std::string config{kDefaultConfigPath};                                  // -c
  std::chrono::nanoseconds rate_limit_interval = std::chrono::seconds(1);  // duration syntax
  std::int64_t rate_limit_size = 100;  // a decimal number truncated toward zero
  bool use_ratelimit = false;
  // --web.config.file, relative to the working directory; empty when not given, and
  // then the main file's web_config_file names the web configuration, if any.
  std::string web_config_file;

  friend bool operator==(const CommandLine&, const CommandLine&) = default;
};

// The process-wide values (read-only view). Defaults until ParseCommandLineOrExit
// has run.
const CommandLine& Flags();

// What parsing decided when the process must end instead of going on: the exit
// status and what to write to each standard stream first.
struct CommandLineExit {
  int status;
  std::string standard_output;
  std::string standard_error;

  friend bool operator==(const CommandLineExit&, const CommandLineExit&) = default;
};

// Parses `args` (args[0] is the program path; the program's name in messages is its
// last path component) into option values, or says how the process must end:
// status 0 for help texts and completions, 1 with one error line on standard error
// for an invalid command line. `help_width` is the width of the help screen. Does no
// I/O except reading "@" argument files.
std::expected<CommandLine, CommandLineExit> ParseCommandLine(std::span<const std::string_view> args,
                                                             int help_width);

// The width for the help screen: the number in $COLUMNS when it holds a positive
// one, else the width of the terminal on standard error, else 80.
int HelpWidth();

// Parses the process's arguments into the process-wide values; when parsing decides
// the process must end, writes the outputs unbuffered and calls std::exit with the
// status.
// REQUIRES: called once, before any other thread reads Flags().
void ParseCommandLineOrExit(std::span<const std::string_view> args);

}  // namespace quellmark::config

#endif  // QUELLMARK_CONFIG_COMMAND_LINE_H_
