// The answer of "/probe?...&debug=true" in the per-target mode: what one probe did, step
// by step, and what it found, for an operator who wants to see at once why it fails.
#ifndef QUELLMARK_SERVICE_PROBE_STORY_H_
#define QUELLMARK_SERVICE_PROBE_STORY_H_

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

}  // namespace quellmark::service

#endif  // QUELLMARK_SERVICE_PROBE_STORY_H_
