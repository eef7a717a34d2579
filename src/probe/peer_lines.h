// How much of what a STARTTLS peer says reaches the log. At level debug every line
// the peer sends is logged; a peer that sends long lines without pause would make one
// probe write hundreds of MB, and the log's rotation would delete every backup for it.
// So each line is cut to at most kMaxLineBytes as the log shows it, and after
// kMaxLines lines a probe's dialogue logs no more of them, but says at its end how
// many it left out.
#ifndef QUELLMARK_PROBE_PEER_LINES_H_
#define QUELLMARK_PROBE_PEER_LINES_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace quellmark::probe {

// The lines of one dialogue. Not thread-safe.
class PeerLineLog {
 public:
  static constexpr std::size_t kMaxLineBytes = 1024;
  static constexpr int kMaxLines = 100;

  PeerLineLog() = default;
  PeerLineLog(const PeerLineLog&) = delete;
  PeerLineLog& operator=(const PeerLineLog&) = delete;
  // Logs at debug how many lines were not logged, when there were any.
  ~PeerLineLog();

  // Whether the peer's next line is to be logged: debug lines are, and fewer than
  // kMaxLines were. Counts the line when debug lines are.
  bool Admit();

 private:
  int lines_ = 0;
};

// `line` as a log line may hold it: whole when it takes at most `limit` bytes once
// its control characters are escaped (as the logger escapes them), else cut before
// the first character beyond them and marked with "... (N more bytes)".
std::string CutForLog(std::string_view line, std::size_t limit = PeerLineLog::kMaxLineBytes);

}  // namespace quellmark::probe

#endif  // QUELLMARK_PROBE_PEER_LINES_H_
