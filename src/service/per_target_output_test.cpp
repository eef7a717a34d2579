/*
 * Records one failed outcome for each of two targets through RecordSweep, ends the sweep keeping
 * one pair, and checks that the status board and the series have both dropped the other.
 */
#include "service/per_target_output.h"

#include <gtest/gtest.h>

#include "metrics/target_series.h"
#include "metrics/target_status.h"

namespace quellmark::service {
namespace {

TEST(PerTargetOutputTest, ASweepsEndDropsEveryPairItDoesNotKeep) {
  metrics::TargetSeries series;
  metrics::TargetStatusBoard status;
  PerTargetOutput output(series, status);
  config::Config config;
  // RecordSweep looks the module up with at(), which throws for an unknown name, so the entry must
  // exist even with nothing set in it.
  config.SSL.Modules["tcp"] = {};
  const config::TargetConfig kept{"Kept", "kept.test:443", "tcp"};
  const config::TargetConfig gone{"Gone", "gone.test:443", "tcp"};
  for (const config::TargetConfig* target : {&kept, &gone}) {
    probe::ProbeResult result = probe::FailedProbeResult("tcp");
    probe::ProbeTrace trace;
    output.RecordSweep({config, *target, "tcp", "", result, trace});
  }
  ASSERT_EQ(status.Sorted().size(), 2u);

  output.EndSweep({{"kept.test:443", "tcp"}});
  const std::vector<metrics::TargetStatus> left = status.Sorted();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].key, (metrics::TargetKey{"kept.test:443", "tcp"}));
  const auto text = series.Assemble(metrics::Format::kText);
  ASSERT_TRUE(text);
  EXPECT_TRUE((*text)->Joined().contains("kept.test:443"));
  EXPECT_FALSE((*text)->Joined().contains("gone.test:443"));
}

}  // namespace
}  // namespace quellmark::service
