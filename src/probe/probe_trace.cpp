#include "probe/probe_trace.h"

#include <openssl/x509_vfy.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <memory>
#include <utility>

#include "base/ascii.h"
#include "base/format.h"
#include "probe/served_chain.h"

namespace quellmark::probe {
namespace {

// Errors whose message goes on with a value of the peer's or the target's after a
// fixed phrase; the phrase is the reason.
constexpr std::array<std::string_view, 15> kFixedPhrases = {
    "malformed MIME header line",
    "malformed HTTP response",
    "malformed HTTP status code",
    "bad Content-Length",
    "unsupported transfer encoding",
    "invalid byte in chunk length",
    "malformed chunked encoding",
    "proxy response too long",
    "line too long",
    "unexpected EOF",
    "didn't match with expected bytes",
    "invalid control character in address",
    "invalid control character in server name",
    // A module's files: the path and the file's own fault follow.
    "cannot load CA file",
    "cannot load client certificate",
};

}  // namespace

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
  return "unknown";
}

std::string FailureReason(std::string_view message) {
  for (std::string_view phrase : kFixedPhrases) {
    if (message.find(phrase) != std::string_view::npos) return std::string(phrase);
  }
  if (const auto last = message.rfind(": "); last != std::string_view::npos) {
    message.remove_prefix(last + 2);
  }
  if (const auto quote = message.find('"'); quote != std::string_view::npos) {
    message = message.substr(0, quote);
  }
  while (!message.empty() && message.back() == ' ') message.remove_suffix(1);
  std::string reason(message);
  if (reason.size() >= 2 && reason[0] >= 'A' && reason[0] <= 'Z' && reason[1] >= 'a' &&
      reason[1] <= 'z') {
    reason[0] = ToLowerASCII(reason[0]);
  }
  if (reason.empty() || ContainsASCIIControl(reason)) return "unknown error";
  return reason;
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
  endStepStory();
  const Clock::time_point now = Clock::now();
  if (running_) {
    diagnostics_.phases.push_back(
        {*running_, std::chrono::duration<double>(now - phase_start_).count()});
  }
  running_ = phase;
  phase_start_ = now;
}

void ProbeTrace::End(const Error* error) {
  if (error != nullptr && !diagnostics_.failure) {
    // A failure before any step (a target that cannot be read) is one of resolving it.
    const std::string phase(PhaseName(running_.value_or(Phase::kResolve)));
    // Every wait of a probe that its deadline ends fails with this text.
    if (error->message().ends_with("i/o timeout")) {
      Fail("timeout", phase);
    } else {
      Fail(phase, FailureReason(error->message()));
    }
  }
  endStepStory();
  if (running_) {
    diagnostics_.phases.push_back({*running_, since(phase_start_)});
    running_.reset();
  }
  diagnostics_.seconds = since(start_);
}

void ProbeTrace::Fail(std::string stage, std::string reason) {
  if (diagnostics_.failure) return;
  if (telling_) {
    endStepStory();
    keep(Sprintf("failed at %s: %s", stage, reason));
  }
  diagnostics_.failure = ProbeFailure{std::move(stage), std::move(reason)};
}

void ProbeTrace::FailSetUp(const Error& error) {
  if (error.message().starts_with("tls: ")) Fail("tls", FailureReason(error.message()));
  End(&error);
}

void ProbeTrace::Certificates(CertificateChain sent, std::vector<CertificateChain> verified,
                              std::optional<long> verify_error) {
  const bool missing_issuer =
      verify_error && (*verify_error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
                       *verify_error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  diagnostics_.problems = ServedChainProblems(sent, verified, missing_issuer, std::time(nullptr));
  if (verify_error) diagnostics_.verify_error = X509_verify_cert_error_string(*verify_error);
  diagnostics_.sent = std::move(sent);
  diagnostics_.verified = std::move(verified);
}

ProbeResult Diagnosed(ProbeResult result, ProbeDiagnostics diagnostics) {
  if (!result.Success && result.Certificates.empty()) result.Certificates = diagnostics.sent;
  result.Diagnostics = std::make_shared<const ProbeDiagnostics>(std::move(diagnostics));
  return result;
}

void ProbeTrace::Tell(std::string_view line) {
  if (!telling_) return;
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
  step_kept_ = {};
  step_left_out_ = {};
}

}  // namespace quellmark::probe
