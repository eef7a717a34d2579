// What a probe tells about itself beyond its outcome: where it failed and why, how
// long each step took, what the server sent, and, when asked for, its story line by
// line. The probers write it as they go; the per-target mode exports it.
#ifndef QUELLMARK_PROBE_PROBE_TRACE_H_
#define QUELLMARK_PROBE_PROBE_TRACE_H_

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "probe/probe_result.h"

namespace quellmark::probe {

// The steps of a probe, in the order they run; each probe runs some of them.
enum class Phase { kResolve, kConnect, kProxy, kStartTLS, kTLS, kHTTP };

// "resolve", "connect", "proxy", "starttls", "tls", "http".
std::string_view PhaseName(Phase phase);

// Why a probe failed. `stage` is a phase's name, "verify" (the handshake failed on the
// peer's certificates) or "timeout" (the deadline passed; `reason` is then the name
// of the phase it passed in). `reason` is the text of one of the catalogue's reasons
// (failure_reasons.h), which names no address, port or other value of one probe.
struct ProbeFailure {
  std::string stage;
  std::string reason;

  friend bool operator==(const ProbeFailure&, const ProbeFailure&) = default;
};

struct PhaseDuration {
  Phase phase;
  double seconds = 0;
};

// What the trace holds once the probe has ended.
struct ProbeDiagnostics {
  std::optional<ProbeFailure> failure;  // none after a successful probe
  double seconds = 0;                   // the whole probe
  std::vector<PhaseDuration> phases;    // each step that ran, in order
  std::string cipher;                   // the IANA name, after a completed handshake
  // The certificates the peer sent, as sent, whenever a handshake got that far, and
  // the chains that verified them (none when verification failed or was skipped).
  CertificateChain sent;
  std::vector<CertificateChain> verified;
  std::string verify_error;           // the verification error in words, when it failed
  std::vector<std::string> problems;  // of the served chain (served_chain.h)
  std::vector<std::string> story;     // the lines told, when telling
};

// Not thread-safe: one probe writes it, on its strand, and its owner reads it once
// the probe has ended.
//
// What a story keeps is bounded: a peer that floods one step (an endless EHLO reply)
// would otherwise make one answer hundreds of MiB. A step keeps at most kMaxStepLines
// lines and kMaxStepBytes bytes of text, the whole story kMaxStoryLines and
// kMaxStoryBytes; from the first line of a step that does not fit, the step's lines
// are left out, and where the step ends the story says how many lines and bytes it
// left out. The line of the failure is always kept. A real dialogue, proxy exchange or
// HTTPS request takes a few dozen lines of a few KiB.
class ProbeTrace {
 public:
  static constexpr std::size_t kMaxStepLines = 100;
  static constexpr std::size_t kMaxStepBytes = 64 << 10;
  static constexpr std::size_t kMaxStoryLines = 400;
  static constexpr std::size_t kMaxStoryBytes = 256 << 10;

  // With `tell`, the probe's steps are also kept as lines of text, each stamped with
  // its time since the start; without, Tell keeps nothing.
  explicit ProbeTrace(bool tell = false);
  // A trace whose diagnostics nobody reads, as in the classic mode: the probe skips
  // what only they need (the served chain's problems and the certificates kept for it)
  // and keeps the rest, its failure and timings, which cost next to nothing.
  static ProbeTrace Unread();

  // Ends the running phase, if any, and starts `phase`.
  void Begin(Phase phase);
  // The probe has ended, failing with `error` unless it is null: the running phase and
  // the whole probe are timed, and, unless a failure stands already, `error`'s reason
  // is recorded as the running phase's failure, or as a timeout in that phase when the
  // error is one of the deadline (reasons::kDeadlinePassed). A failure before any step
  // (a target that cannot be read) is one of resolving it, timed from the start.
  void End(const Error* error = nullptr);

  // Records why the probe failed; the first failure recorded stands.
  void Fail(std::string stage, Reason reason);
  // The probe failed before its first step, while its settings were made from its
  // target: a failure of its TLS settings (a reason of stage "tls"), else of reading
  // the target (stage "resolve"). Ends the trace.
  void FailSetUp(const Error& error);
  // The reason of the failure recorded, with its catalogue entry (failure_reasons.h).
  const std::optional<Reason>& FailedFor() const { return failed_for_; }

  // What the handshake showed of the peer's certificates: those it sent, the chains
  // that verified them, and OpenSSL's verification error code when verification
  // failed; with these the served chain's problems are found.
  void Certificates(CertificateChain sent, std::vector<CertificateChain> verified,
                    std::optional<long> verify_error);
  void Cipher(std::string name) { diagnostics_.cipher = std::move(name); }

  bool HasReader() const { return read_; }
  bool Telling() const { return telling_; }
  // Keeps `line` when telling and its step and the story have room for it. `line`
  // holds no line end; text of the peer in it is cut as for the log (CutForLog).
  void Tell(std::string_view line);

  const ProbeDiagnostics& Diagnostics() const { return diagnostics_; }
  ProbeDiagnostics TakeDiagnostics() { return std::move(diagnostics_); }

 private:
  using Clock = std::chrono::steady_clock;
  double since(Clock::time_point from) const;
  // Adds `line` to the story, stamped, whatever the bounds.
  void keep(std::string_view line);
  // Says in the story what the running step left out, if anything, and starts
  // counting the next step's lines.
  void endStepStory();

  struct Lines {
    std::size_t lines = 0;
    std::size_t bytes = 0;
  };

  bool telling_;
  bool read_ = true;
  Clock::time_point start_;
  std::optional<Phase> running_;
  Clock::time_point phase_start_;
  ProbeDiagnostics diagnostics_;
  std::optional<Reason> failed_for_;  // beside diagnostics_.failure
  // Of the lines told: those kept in the running step and in all, and those the
  // running step left out.
  Lines step_kept_;
  Lines all_kept_;
  Lines step_left_out_;
};

// `result` with `diagnostics` attached, and, when the probe failed after the peer had
// sent its certificates, those certificates as the result's own: they show whatever
// verification made of them.
ProbeResult Diagnosed(ProbeResult result, ProbeDiagnostics diagnostics);

}  // namespace quellmark::probe

#endif  // QUELLMARK_PROBE_PROBE_TRACE_H_
