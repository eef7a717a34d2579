// The answer of "/probe?...&debug=true" in the per-target mode: what one probe did, step
// by step, and what it found, for an operator who wants to see at once why it fails.
#ifndef QUELLMARK_SERVICE_PROBE_STORY_H_
#define QUELLMARK_SERVICE_PROBE_STORY_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "probe/probe_result.h"

namespace quellmark::service {

// Plain text: a heading naming `target` and `module`, the lines the probe told (each
// with its time since the start), every certificate sent (subject, issuer, serial,
// validity, SHA-256 fingerprint), the verified chains, the verification's outcome,
// the served chain's problems, the stapled OCSP response's status and the probe's
// outcome; then `metrics`, the probe's metrics in the text format. Values of the peer
// are escaped so that each stays on its line. `result` must carry diagnostics. The
// heading names `address` too when it is set: the one address of the target's name
// that the probe dialled.
std::string ProbeStory(std::string_view target, std::string_view module,
                       const probe::ProbeResult& result, std::string_view metrics,
                       std::string_view address = {});

// The answer of one request: the stories of its probes one after the other, a blank
// line between two, kept to at most `limit` bytes. Each story's own lines are bounded
// (probe_trace.h), but with resolve_all an answer tells up to 16 probes, each with
// the certificates and chains it found, and what an answer holds in memory stays
// bounded whatever they found. From the first line that does not fit, the answer's
// lines are left out, and its last line says how many lines and bytes it left out.
// Not thread-safe.
class StoryAnswer {
 public:
  static constexpr std::size_t kMaxBytes = 4 << 20;

  explicit StoryAnswer(std::size_t limit = kMaxBytes) : limit_(limit) {}

  void Add(std::string_view story);
  // The answer; the StoryAnswer is left empty.
  std::string Take();

 private:
  void line(std::string_view text);  // with its line end, if it has one

  std::string text_;
  std::size_t limit_;
  std::size_t stories_ = 0;
  std::size_t left_out_lines_ = 0;
  std::size_t left_out_bytes_ = 0;
};

}  // namespace quellmark::service

#endif  // QUELLMARK_SERVICE_PROBE_STORY_H_
