// The command-line parser on arguments split at NUL bytes.
#include <string>
#include <string_view>
#include <vector>

#include "config/command_line.h"
#include "fuzz/fuzz_check.h"

using quellmark::fuzz::Expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = quellmark::fuzz::AsText(data, size);
  // "@name" reads a file: every such argument names one that cannot exist, so the input
  // never reaches the file system beyond a failed open (and never blocks on /dev/stdin).
  std::vector<std::string> words{"quellmark"};
  while (true) {
    const std::size_t nul = text.find('\0');
    std::string word(text.substr(0, nul));
    if (word.size() > 1 && word.starts_with('@')) word = "@/nonexistent/quellmark-fuzz/args";
    words.push_back(std::move(word));
    if (nul == std::string_view::npos) break;
    text.remove_prefix(nul + 1);
  }
  const std::vector<std::string_view> args(words.begin(), words.end());
  const auto parsed = quellmark::config::ParseCommandLine(args, 80);
  if (!parsed) {
    const auto& exit = parsed.error();
    Expect(exit.status == 0 || exit.status == 1, "exit status other than 0 or 1");
    if (exit.status == 1) {
      Expect(exit.standard_output.empty(), "an invalid command line wrote to standard output");
      Expect(exit.standard_error.ends_with('\n'), "the error line does not end the output");
    }
  }
  return 0;
}
