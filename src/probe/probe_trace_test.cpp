/*
 * Drives ProbeTrace the way a prober does, with Begin, Tell, Fail and End, and reads the
 * diagnostics back. The tests cover which phase and reason a failure is given, that the first
 * failure stands, how phases are timed when a probe fails before its first step, and what the
 * story's bounds keep. Durations are compared only with each other, so no test depends on the
 * speed of the machine.
 */
#include "probe/probe_trace.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "probe/failure_reasons.h"

#include <string>
#include <vector>

namespace quellmark::probe {
namespace {

TEST(ProbeTraceTest, RecordsTheErrorsReasonAtTheRunningPhase) {
  struct Case {
    std::string name;
    Error error;
    ProbeFailure failure;
  };
  const std::vector<Case> cases = {
      {"a fixed reason",
       Error("Get \"https://x:1/\": malformed HTTP response \"x\"", reasons::kMalformedResponse),
       {"http", "malformed HTTP response"}},
      {"a family's reason",
       Error("read tcp 127.0.0.1:1->127.0.0.1:2: Connection reset by peer",
             OpenReason(kSystemReasons, "Connection reset by peer")),
       {"http", "connection reset by peer"}},
      {"the deadline",
       Error("read tcp 127.0.0.1:1->127.0.0.1:2: i/o timeout", reasons::kDeadlinePassed),
       {"timeout", "http"}},
      // A message that merely reads like another failure names none.
      {"no reason", Error("read tcp: i/o timeout"), {"http", "unknown error"}},
  };
  for (const Case& c : cases) {
    ProbeTrace trace;
    trace.Begin(Phase::kConnect);
    // A second phase is begun so that the failure has to name the running one, not the first.
    trace.Begin(Phase::kHTTP);
    trace.End(&c.error);
    EXPECT_EQ(trace.Diagnostics().failure, c.failure) << c.name;
    EXPECT_EQ(trace.FailedFor()->Text(), c.failure.reason) << c.name;
  }
}

TEST(ProbeTraceTest, TimesEachPhaseAndNamesTheFailingOne) {
  ProbeTrace trace;
  trace.Begin(Phase::kResolve);
  trace.Begin(Phase::kConnect);
  trace.Begin(Phase::kTLS);
  const Error timeout("read tcp 127.0.0.1:1->127.0.0.1:2: i/o timeout", reasons::kDeadlinePassed);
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
  // The phases do not overlap, and the whole is timed from an earlier start to a later end.
  EXPECT_LE(sum, diagnostics.seconds);
  EXPECT_TRUE(diagnostics.story.empty());
}

TEST(ProbeTraceTest, TheFirstFailureStands) {
  ProbeTrace trace(/*tell=*/true);
  trace.Begin(Phase::kTLS);
  // Recorded while the TLS phase is running, yet the stage stays "verify", as Fail takes the stage
  // it is given.
  trace.Fail("verify", Reason(kVerifyReasons, "certificate has expired"));
  const Error later("tls: certificate verify failed: certificate has expired",
                    TLSReason("certificate verify failed"));
  trace.End(&later);
  EXPECT_EQ(trace.Diagnostics().failure, (ProbeFailure{"verify", "certificate has expired"}));
  // The error passed to End adds no second failure line, since Fail returns early once a failure
  // stands.
  ASSERT_EQ(trace.Diagnostics().story.size(), 1u);
  EXPECT_TRUE(
      trace.Diagnostics().story[0].ends_with("s  failed at verify: certificate has expired"));
}

// Whether the target could not be read or its name did not resolve, a failure at
// resolve has its resolve phase timed; a failure of the TLS settings has none.
TEST(ProbeTraceTest, EveryFailureAtResolveIsTimed) {
  const Error unreadable("address localhost: missing port in address", reasons::kMissingPort);
  const Error no_address("dial tcp: lookup x: no IPv6 address", reasons::kNoIPv6Address);
  const Error settings("tls: unknown min_version \"TLS14\"", reasons::kUnknownMinVersion);

  ProbeTrace set_up;
  // No Begin came before, so End supplies the resolve phase itself, timed from the trace's start.
  set_up.FailSetUp(unreadable);
  ProbeTrace dialled;
  dialled.Begin(Phase::kResolve);
  dialled.End(&no_address);
  for (const ProbeTrace* trace : {&set_up, &dialled}) {
    const ProbeDiagnostics& diagnostics = trace->Diagnostics();
    ASSERT_TRUE(diagnostics.failure);
    EXPECT_EQ(diagnostics.failure->stage, "resolve");
    // The size is asserted because the next lines index the first element.
    ASSERT_EQ(diagnostics.phases.size(), 1u);
    EXPECT_EQ(diagnostics.phases[0].phase, Phase::kResolve);
    EXPECT_LE(diagnostics.phases[0].seconds, diagnostics.seconds);
  }
  EXPECT_EQ(set_up.Diagnostics().failure->reason, "missing port in address");

  ProbeTrace tls;
  tls.FailSetUp(settings);
  EXPECT_EQ(tls.Diagnostics().failure, (ProbeFailure{"tls", "unknown min_version"}));
  // FailSetUp had recorded the "tls" failure before it called End, so no resolve phase was
  // supplied.
  EXPECT_TRUE(tls.Diagnostics().phases.empty());
}

// What a story keeps of steps that tell many lines: each step below tells `count`
// lines of `bytes` bytes, in the phases from resolve on, and the probe then times out.
struct Told {
  std::size_t count;
  std::size_t bytes;
};

struct KeptStory {
  std::size_t kept = 0;            // lines told and kept
  std::vector<std::string> notes;  // what the story says it left out
  std::string last;                // the last line
};

KeptStory storyOf(const std::vector<Told>& steps) {
  ProbeTrace trace(/*tell=*/true);
  for (std::size_t step = 0; step < steps.size(); ++step) {
    // The step's index is used as the phase, so a case can have at most six steps, one for each
    // enumerator.
    trace.Begin(static_cast<Phase>(step));
    for (std::size_t i = 0; i < steps[step].count; ++i) {
      trace.Tell(std::string(steps[step].bytes, 'x'));
    }
  }
  const Error timeout("read tcp 127.0.0.1:1->127.0.0.1:2: i/o timeout", reasons::kDeadlinePassed);
  trace.End(&timeout);
  KeptStory story;
  for (const std::string& line : trace.Diagnostics().story) {
    // Cuts the stamp off: the number before it holds no "s", so the first match is the stamp's own
    // end, three characters long.
    const std::string text = line.substr(line.find("s  ") + 3);
    // Told lines consist of x's, notes start with a number and the failure line starts with
    // "failed", so the three cannot be confused.
    if (text.starts_with("x")) {
      ++story.kept;
    } else if (text.ends_with(" not told")) {
      story.notes.push_back(text);
    }
    story.last = text;
  }
  return story;
}

TEST(ProbeTraceTest, AStoryKeepsBoundedStepsAndSaysWhatItLeftOut) {
  struct Case {
    std::string name;
    std::vector<Told> steps;
    std::size_t kept;
    std::vector<std::string> notes;
  };
  // The bounds give the numbers. Of 100 lines of 1000 bytes, 65 fit in 65536 bytes, and with the
  // one line before them 66 are kept. The line of 70000 bytes exceeds a step by itself, but each
  // later step starts afresh and keeps its line. Four steps of 100 lines use up the story's 400,
  // so tls and http keep nothing. Four steps of 60000 bytes leave 22144 of 262144, room for 22
  // more lines: 240 + 22 = 262, with 38 left out.
  const std::vector<Case> cases = {
      {"an SMTP dialogue", {{3, 40}, {2, 20}, {30, 200}}, 35, {}},
      {"a step of many short lines",
       {{150, 10}},
       100,
       {"50 more lines (500 more bytes) of resolve were not told"}},
      {"a step of many long lines",
       {{1, 10}, {100, 1000}},
       66,
       {"35 more lines (35000 more bytes) of connect were not told"}},
      {"a line longer than a step, then a short one",
       {{1, 70000}, {1, 10}, {1, 10}},
       2,
       {"1 more line (70000 more bytes) of resolve was not told"}},
      {"more lines than a story",
       {{100, 10}, {100, 10}, {100, 10}, {100, 10}, {100, 10}, {100, 10}},
       400,
       {"100 more lines (1000 more bytes) of tls were not told",
        "100 more lines (1000 more bytes) of http were not told"}},
      {"more bytes than a story",
       {{60, 1000}, {60, 1000}, {60, 1000}, {60, 1000}, {60, 1000}},
       262,
       {"38 more lines (38000 more bytes) of tls were not told"}},
  };
  for (const Case& c : cases) {
    const KeptStory story = storyOf(c.steps);
    EXPECT_EQ(story.kept, c.kept) << c.name;
    EXPECT_EQ(story.notes, c.notes) << c.name;
    // The failure is told after what the failing step left out.
    EXPECT_EQ(story.last, Sprintf("failed at timeout: %s", PhaseName(Phase(c.steps.size() - 1))))
        << c.name;
  }
}

}  // namespace
}  // namespace quellmark::probe
