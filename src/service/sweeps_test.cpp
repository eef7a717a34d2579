#include "service/sweeps.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config_cache.h"
#include "probe/test_tls_server.h"
#include "service/test_mode_output.h"

namespace quellmark::service {
namespace {

namespace asio = boost::asio;
using Outcome = RecordingOutput::Outcome;

constexpr SweepPolicy kPerPair{.reread_file = true,
                               .interval_from_file = true,
                               .wake_on_hangup = false,
                               .one_probe_per_pair = true};

// The targets of a file with one TCP module that skips verification (the peer's
// certificate is its own) and one that probes every address (a per-target key).
std::string fileOf(std::string_view targets) {
  return "per_target: true\nssl:\n  targets:\n" + std::string(targets) +
         "  modules:\n"
         "    tcp: {prober: tcp, timeout: 5s, tls_config: {insecure_skip_verify: true}}\n"
         "    all: {prober: tcp, timeout: 5s, resolve_all: true}\n";
}

std::string targetLine(const std::string& url, std::string_view module) {
  return "    - {url: \"" + url + "\", module: " + std::string(module) + "}\n";
}

class SweepsTest : public testing::Test {
 protected:
  ~SweepsTest() override { std::filesystem::remove(path_); }

  void Write(const std::string& text) { std::ofstream(path_) << text; }

  // Sweeps with `output` on this test's loop, which runs one sweep at a time.
  Sweeps SweepsOf(RecordingOutput& output) {
    return Sweeps(io_, {}, output, path_, std::make_shared<config::ConfigFileCache>());
  }
  void Sweep(Sweeps& sweeps) {
    auto swept = asio::co_spawn(io_, sweeps.SweepOnce(), asio::use_future);
    io_.restart();
    io_.run();
    swept.get();
  }

  // One file per test: CTest runs the tests of this binary side by side.
  const std::string path_ = testing::TempDir() + "sweeps_test_" +
                            testing::UnitTest::GetInstance()->current_test_info()->name() + ".yaml";
  asio::io_context io_;
  ClosedPort closed_;
};

TEST_F(SweepsTest, RecordsEveryPairAndEndsWithThoseTheFileLists) {
  probe::LoopbackTLSServer live;
  Write(fileOf(targetLine(live.Target(), "tcp") + targetLine(closed_.Target(), "tcp") +
               targetLine(live.Target(), "tcp")));  // listed twice, probed once
  RecordingOutput output(kPerPair);
  Sweeps sweeps = SweepsOf(output);
  ASSERT_TRUE(sweeps.Prepare());
  CapturedLog log;
  Sweep(sweeps);

  const metrics::TargetKey up{live.Target(), "tcp"};
  const metrics::TargetKey down{closed_.Target(), "tcp"};
  std::vector<Outcome> expected{
      {up, true, std::nullopt},
      {down, false, probe::ProbeFailure{"connect", "connection refused"}}};
  std::ranges::sort(expected, {}, &Outcome::key);
  EXPECT_EQ(output.Swept(), expected);
  EXPECT_EQ(output.Ended(), (std::vector<std::set<metrics::TargetKey>>{{up, down}}));
  EXPECT_EQ(live.Outcome(), "sent done");
  // Without resolve_all the line names the target alone.
  EXPECT_TRUE(log.Holds("Error probing " + closed_.Target() + ": dial tcp " + closed_.Target()));
}

TEST_F(SweepsTest, AReadFileDropsThePairsItNoLongerLists) {
  RecordingOutput output(kPerPair);
  Sweeps sweeps = SweepsOf(output);
  ASSERT_TRUE(sweeps.Prepare());
  Write(fileOf(targetLine(closed_.Target(), "tcp") + targetLine("127.0.0.1:1", "tcp")));
  Sweep(sweeps);
  Write(fileOf(targetLine(closed_.Target(), "tcp")));
  Sweep(sweeps);
  // A file that cannot be read leaves the previous targets to be probed again.
  std::filesystem::remove(path_);
  Sweep(sweeps);

  const metrics::TargetKey kept{closed_.Target(), "tcp"};
  const std::set<metrics::TargetKey> both{kept, {"127.0.0.1:1", "tcp"}};
  EXPECT_EQ(output.Ended(), (std::vector<std::set<metrics::TargetKey>>{both, {kept}, {kept}}));
}

TEST_F(SweepsTest, ResolveAllKeepsEachAddressAndNamesItInTheLog) {
  Write(fileOf(targetLine(closed_.Target(), "all")));
  RecordingOutput output(kPerPair);
  Sweeps sweeps = SweepsOf(output);
  ASSERT_TRUE(sweeps.Prepare());
  CapturedLog log;
  Sweep(sweeps);

  const metrics::TargetKey address{closed_.Target(), "all", "127.0.0.1"};
  EXPECT_EQ(output.Swept(),
            (std::vector<Outcome>{
                {address, false, probe::ProbeFailure{"connect", "connection refused"}}}));
  // Known only from the probe, the address is kept because it was reported.
  EXPECT_EQ(output.Ended(), (std::vector<std::set<metrics::TargetKey>>{{address}}));
  EXPECT_TRUE(log.Holds("Error probing " + closed_.Target() + " (address 127.0.0.1): dial tcp " +
                        closed_.Target()));
}

TEST_F(SweepsTest, APolicyThatReadsOnceSweepsTheFileOfSetUpAsListed) {
  RecordingOutput output;  // the classic policy
  Write(fileOf(""));
  EXPECT_FALSE(SweepsOf(output).Prepare()) << "a file without targets has nothing to sweep";

  Write(fileOf(targetLine(closed_.Target(), "tcp") + targetLine(closed_.Target(), "tcp")));
  Sweeps sweeps = SweepsOf(output);
  ASSERT_TRUE(sweeps.Prepare());
  Write(fileOf(""));  // too late: the file was read at set-up
  Sweep(sweeps);

  const Outcome refused{
      {closed_.Target(), "tcp"}, false, probe::ProbeFailure{"connect", "connection refused"}};
  EXPECT_EQ(output.Swept(), (std::vector<Outcome>{refused, refused}));
  EXPECT_EQ(output.Ended(), (std::vector<std::set<metrics::TargetKey>>{{}}));
}

}  // namespace
}  // namespace quellmark::service
