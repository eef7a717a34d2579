// The STARTTLS line reader on an in-memory source. The input's first byte chooses how
// the rest is cut into reads, so that line ends and CRs fall on read boundaries; the
// lines delivered are checked against splitting the whole text at once.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "probe/line_reader.h"

namespace {

namespace asio = boost::asio;
using quellmark::fuzz::Expect;
using quellmark::probe::LineReader;

// Hands out the text in reads of a size that cycles through 1..cycle bytes, each cut to
// the reader's buffer.
class MemorySource : public LineReader::Source {
 public:
  MemorySource(std::string_view text, std::size_t cycle) : text_(text), cycle_(cycle) {}

  asio::awaitable<quellmark::Result<std::size_t>> ReadSome(std::span<char> buffer) override {
    step_ = step_ % cycle_ + 1;
    const std::size_t count = std::min({buffer.size(), text_.size(), step_});
    std::copy_n(text_.begin(), count, buffer.begin());
    text_.remove_prefix(count);
    co_return count;
  }

 private:
  std::string_view text_;
  std::size_t cycle_;
  std::size_t step_ = 0;
};

// The lines of `text` read at once: split at LF, one CR before it removed, and a
// non-empty rest after the last LF as a last line.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos) {
      lines.emplace_back(text);
      break;
    }
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    text.remove_prefix(lf + 1);
  }
  return lines;
}

asio::awaitable<void> readAll(LineReader& reader, std::vector<std::string>& lines) {
  while (std::optional<std::string> line = co_await reader.Next()) lines.push_back(*line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // A read size of up to 256 bytes, or (for 0) one read per buffer.
  const std::size_t cycle = data[0] == 0 ? LineReader::kMaxLine * 2 : data[0];
  const std::string_view text = quellmark::fuzz::AsText(data + 1, size - 1);

  MemorySource source(text, cycle);
  LineReader reader(source);
  std::vector<std::string> lines;
  asio::io_context io;
  asio::co_spawn(io, readAll(reader, lines), asio::detached);
  io.run();

  for (const auto& line : lines) Expect(line.size() <= LineReader::kMaxLine, "an overlong line");
  if (!reader.Err()) Expect(lines == splitLines(text), "the lines differ from the text's lines");
  return 0;
}
