#include "probe/peer_lines.h"

#include "base/ascii.h"
#include "log/logger.h"

namespace quellmark::probe {
namespace {

// The bytes that `c` takes in a log line: \n, \r and \t take two, other control
// characters four (\x1b).
std::size_t escapedWidth(char c) {
  if (!IsASCIIControl(c)) return 1;
  return c == '\n' || c == '\r' || c == '\t' ? 2 : 4;
}

bool continuesCharacter(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

PeerLineLog::~PeerLineLog() {
  if (lines_ > kMaxLines) {
    log::Debugf("%d more lines from the peer were not logged", lines_ - kMaxLines);
  }
}

bool PeerLineLog::Admit() {
  if (!log::Enabled(log::Level::kDebug)) return false;
  return ++lines_ <= kMaxLines;
}

std::string CutForLog(std::string_view line, std::size_t limit) {
  std::size_t width = 0;
  std::size_t kept = 0;
  while (kept < line.size() && width + escapedWidth(line[kept]) <= limit) {
    width += escapedWidth(line[kept]);
    ++kept;
  }
  if (kept == line.size()) return std::string(line);
  // Not inside a UTF-8 sequence.
  while (kept > 0 && continuesCharacter(line[kept])) --kept;
  return std::string(line.substr(0, kept)) + "... (" + std::to_string(line.size() - kept) +
         " more bytes)";
}

}  // namespace quellmark::probe
