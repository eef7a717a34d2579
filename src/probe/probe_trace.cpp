/*
 * Keeps the record of one probe: its phases with their durations, its first failure, the peer's
 * certificates and, when telling, a bounded story. Begin closes the running phase and opens the
 * next, Fail may record a failure in between, and End closes the last phase and times the whole.
 * Lines pass through Tell, which counts them against the bounds, while notes and the failure line
 * go straight to keep.
 */
#include "probe/probe_trace.h"

#include <openssl/x509_vfy.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <utility>

#include "base/format.h"
#include "probe/failure_reasons.h"
#include "probe/served_chain.h"

namespace quellmark::probe {

std::string_view PhaseName(Phase phase) {
  switch (phase) {
    case Phase::kResolve:
      return "resolve";
    case Phase::kConnect:
      return "connect";
    case Phase::kProxy:
      return "proxy";
    case Phase::kStartTLS:
      return "starttls";
    case Phase::kTLS:
      return "tls";
    case Phase::kHTTP:
      return "http";
  }
  // Reached only by a value that is no enumerator; without a default label a compiler can still
  // warn of a phase left out above.
  return "unknown";
}

ProbeTrace::ProbeTrace(bool tell) : telling_(tell), start_(Clock::now()) {}

ProbeTrace ProbeTrace::Unread() {
  ProbeTrace trace;
  trace.read_ = false;
  return trace;
}

double ProbeTrace::since(Clock::time_point from) const {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

void ProbeTrace::Begin(Phase phase) {
  // Must come before running_ changes, since the note on lines left out names the phase still
  // running.
  endStepStory();
  // One clock reading ends the old phase and starts the new, so the two neither overlap nor leave
  // a gap.
  const Clock::time_point now = Clock::now();
  if (running_) {
    diagnostics_.phases.push_back(
        {*running_, std::chrono::duration<double>(now - phase_start_).count()});
  }
  running_ = phase;
  phase_start_ = now;
}

void ProbeTrace::End(const Error* error) {
  // With a failure already standing, as after FailSetUp's "tls", no resolve phase is made up
  // below.
  if (error != nullptr && !diagnostics_.failure) {
    // Whatever made a target unreadable, its time counts as that of resolving it.
    if (!running_ && diagnostics_.phases.empty()) {
      running_ = Phase::kResolve;
      phase_start_ = start_;
    }
    const std::string phase(PhaseName(running_.value_or(Phase::kResolve)));
    const Reason& reason = error->reason();
    // For a deadline the phase moves into the reason: one passed during kTLS gives {"timeout",
    // "tls"}.
    if (reason == reasons::kDeadlinePassed) {
      Fail("timeout", Reason(kPhaseReasons, phase));
    } else {
      Fail(phase, reason.Empty() ? reasons::kUnknownError : reason);
    }
  }
  endStepStory();
  if (running_) {
    diagnostics_.phases.push_back({*running_, since(phase_start_)});
    running_.reset();
  }
  diagnostics_.seconds = since(start_);
}

void ProbeTrace::Fail(std::string stage, Reason reason) {
  if (diagnostics_.failure) return;
  if (telling_) {
    endStepStory();
    // Uses keep, not Tell, so that full bounds cannot drop this line; it also reads both arguments
    // before they are moved from.
    keep(Sprintf("failed at %s: %s", stage, reason.Text()));
  }
  diagnostics_.failure = ProbeFailure{std::move(stage), std::string(reason.Text())};
  failed_for_ = std::move(reason);
}

void ProbeTrace::FailSetUp(const Error& error) {
  const std::string_view tls = PhaseName(Phase::kTLS);
  // If the reason is found under "tls", End sees a standing failure and merely does the timing;
  // otherwise End records it at resolve.
  if (FindReason(tls, error.reason()) != nullptr) Fail(std::string(tls), error.reason());
  End(&error);
}

void ProbeTrace::Certificates(CertificateChain sent, std::vector<CertificateChain> verified,
                              std::optional<long> verify_error) {
  const bool missing_issuer =
      verify_error && (*verify_error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
                       *verify_error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  // Needs both chains before they are moved away below.
  diagnostics_.problems = ServedChainProblems(sent, verified, missing_issuer, std::time(nullptr));
  if (verify_error) diagnostics_.verify_error = X509_verify_cert_error_string(*verify_error);
  diagnostics_.sent = std::move(sent);
  diagnostics_.verified = std::move(verified);
}

ProbeResult Diagnosed(ProbeResult result, ProbeDiagnostics diagnostics) {
  // Copies the certificates while `diagnostics` still holds them; the next line moves it.
  if (!result.Success && result.Certificates.empty()) result.Certificates = diagnostics.sent;
  result.Diagnostics = std::make_shared<const ProbeDiagnostics>(std::move(diagnostics));
  return result;
}

void ProbeTrace::Tell(std::string_view line) {
  if (!telling_) return;
  // Once a step has left out one line, its later lines are left out too, however short, so what is
  // kept is an unbroken beginning of the step.
  const bool fits = step_left_out_.lines == 0 && step_kept_.lines < kMaxStepLines &&
                    step_kept_.bytes + line.size() <= kMaxStepBytes &&
                    all_kept_.lines < kMaxStoryLines &&
                    all_kept_.bytes + line.size() <= kMaxStoryBytes;
  Lines& counted = fits ? step_kept_ : step_left_out_;
  ++counted.lines;
  counted.bytes += line.size();
  if (!fits) return;
  ++all_kept_.lines;
  all_kept_.bytes += line.size();
  keep(line);
}

void ProbeTrace::keep(std::string_view line) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%10.6fs  ", since(start_));
  // The stamp is not counted in the bounds, which measure the text alone.
  diagnostics_.story.push_back(stamp + std::string(line));
}

void ProbeTrace::endStepStory() {
  if (step_left_out_.lines > 0) {
    // A failure before any step is one of resolving the target (End).
    const bool one = step_left_out_.lines == 1;
    keep(Sprintf("%d more %s (%d more bytes) of %s %s not told", step_left_out_.lines,
                 one ? "line" : "lines", step_left_out_.bytes,
                 PhaseName(running_.value_or(Phase::kResolve)), one ? "was" : "were"));
  }
  // all_kept_ is not reset, as it bounds the whole story.
  step_kept_ = {};
  step_left_out_ = {};
}

}  // namespace quellmark::probe
