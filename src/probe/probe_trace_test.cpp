#include "probe/probe_trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quellmark::probe {
namespace {

TEST(FailureReasonTest, KeepsNoValueOfThePeerOrTarget) {
  struct Case {
    std::string message;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"dial tcp 127.0.0.1:1: Connection refused", "connection refused"},
      {"dial tcp: lookup nosuch.invalid: Host not found (authoritative)",
       "host not found (authoritative)"},
      {"dial tcp: address [::1]:70000: invalid port", "invalid port"},
      {"dial tcp: address \"a\\nb:1\": invalid control character in address",
       "invalid control character in address"},
      {"read tcp 127.0.0.1:1->127.0.0.1:2: Connection reset by peer", "connection reset by peer"},
      {"tls: EOF", "EOF"},
      {"tls: wrong version number", "wrong version number"},
      {"Get \"https://x:1/\": malformed HTTP response \"SSH-2.0-x\"", "malformed HTTP response"},
      {"Get \"https://x:1/\": malformed MIME header line: Evil: value",
       "malformed MIME header line"},
      {"Get \"https://x:1/\": unexpected EOF", "unexpected EOF"},
      {"read bytes 4e didn't match with expected bytes 53", "didn't match with expected bytes"},
      {"STARTTLS is not supported for gopher", "STARTTLS is not supported for gopher"},
      {"socks connect tcp proxy:1080->x:443: connection not allowed by ruleset",
       "connection not allowed by ruleset"},
      {"x: \"only a quoted value\"", "unknown error"},
      {"x: bad\x01byte", "unknown error"},
  };
  for (const Case& c : cases) EXPECT_EQ(FailureReason(c.message), c.reason) << c.message;
}

TEST(ProbeTraceTest, TimesEachPhaseAndNamesTheFailingOne) {
  ProbeTrace trace;
  trace.Begin(Phase::kResolve);
  trace.Begin(Phase::kConnect);
  trace.Begin(Phase::kTLS);
  const Error timeout("read tcp 127.0.0.1:1->127.0.0.1:2: i/o timeout");
  trace.End(&timeout);
  const ProbeDiagnostics& diagnostics = trace.Diagnostics();
  EXPECT_EQ(diagnostics.failure, (ProbeFailure{"timeout", "tls"}));
  std::vector<Phase> phases;
  double sum = 0;
  for (const PhaseDuration& phase : diagnostics.phases) {
    phases.push_back(phase.phase);
    sum += phase.seconds;
  }
  EXPECT_EQ(phases, (std::vector<Phase>{Phase::kResolve, Phase::kConnect, Phase::kTLS}));
  EXPECT_LE(sum, diagnostics.seconds);
  EXPECT_TRUE(diagnostics.story.empty());
}

TEST(ProbeTraceTest, TheFirstFailureStands) {
  ProbeTrace trace(/*tell=*/true);
  trace.Begin(Phase::kTLS);
  trace.Fail("verify", "certificate has expired");
  const Error later("tls: certificate verify failed: certificate has expired");
  trace.End(&later);
  EXPECT_EQ(trace.Diagnostics().failure, (ProbeFailure{"verify", "certificate has expired"}));
  ASSERT_EQ(trace.Diagnostics().story.size(), 1u);
  EXPECT_TRUE(
      trace.Diagnostics().story[0].ends_with("s  failed at verify: certificate has expired"));
}

TEST(ProbeTraceTest, AFailureBeforeAnyStepIsOneOfResolving) {
  ProbeTrace trace;
  const Error unreadable("address localhost: missing port in address");
  trace.End(&unreadable);
  EXPECT_EQ(trace.Diagnostics().failure, (ProbeFailure{"resolve", "missing port in address"}));
  EXPECT_TRUE(trace.Diagnostics().phases.empty());
}

}  // namespace
}  // namespace quellmark::probe
