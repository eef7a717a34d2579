// The start that the bench tools share: --help, the options, and SIGPIPE ignored, so
// that a peer that resets counts as a failed handshake or request instead of ending
// the run.
#ifndef QUELLMARK_BENCH_TOOL_MAIN_H_
#define QUELLMARK_BENCH_TOOL_MAIN_H_

#include <csignal>
#include <cstdio>
#include <string_view>

namespace quellmark::bench {

inline constexpr int kExitUsage = 2;

// `parse(argc, argv, options)` returns an optional error with a `message`; `run`
// takes the options and returns the exit status.
template <typename Options, typename Parse, typename Run>
int ToolMain(int argc, char** argv, const char* name, const char* usage, Parse parse, Run run) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
      std::fputs(usage, stdout);
      return 0;
    }
  }
  Options options;
  if (const auto error = parse(argc, argv, options)) {
    std::fprintf(stderr, "%s: %s\n\n%s", name, error->message.c_str(), usage);
    return kExitUsage;
  }
  std::signal(SIGPIPE, SIG_IGN);
  return run(options);
}

}  // namespace quellmark::bench

#endif  // QUELLMARK_BENCH_TOOL_MAIN_H_
