/*
 * Hands one failed result to the classic output's /probe path, with no server involved, then
 * checks both the response and a local metric state.
 */
#include "service/classic_output.h"

#include <gtest/gtest.h>

#include "metrics/metric_state.h"

namespace quellmark::service {
namespace {

TEST(ClassicOutputTest, AProbeIsFoldedIntoTheStateAndAnsweredWithAnEmpty200) {
  metrics::MetricState state;
  ClassicOutput output(state);
  const std::uint64_t before = state.Generation();
  // AnswerProbe dereferences the Outcome of every element, so it must be set before the call; a
  // failed result is folded in like any other.
  std::vector<probe::AddressProbe> outcomes(1);
  outcomes[0].Outcome = probe::FailedProbeResult("https");
  const config::ModuleConfig module;
  const std::string name = "https";
  const std::string target = "127.0.0.1:1";
  http::Response response;
  output.AnswerProbe(http::Request{}, response,
                     {name, module, target, probe::TraceUse::kUnread, outcomes});
  EXPECT_EQ(response.status, 200u);
  EXPECT_TRUE(response.body.empty());
  EXPECT_TRUE(response.headers.empty());
  EXPECT_NE(state.Generation(), before);
  EXPECT_EQ(state.Prober(), "https");
}

}  // namespace
}  // namespace quellmark::service
