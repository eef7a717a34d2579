#include "probe/probe_trace.h"

#include <gtest/gtest.h>

#include "base/format.h"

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
    trace.Begin(static_cast<Phase>(step));
    for (std::size_t i = 0; i < steps[step].count; ++i) {
      trace.Tell(std::string(steps[step].bytes, 'x'));
    }
  }
  const Error timeout("read tcp 127.0.0.1:1->127.0.0.1:2: i/o timeout");
  trace.End(&timeout);
  KeptStory story;
  for (const std::string& line : trace.Diagnostics().story) {
    const std::string text = line.substr(line.find("s  ") + 3);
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
