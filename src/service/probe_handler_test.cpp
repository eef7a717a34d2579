/*
 * Sends requests through ProbeHandler::Serve against a configuration file written for each test,
 * with loopback peers and a recording output in the place of a mode's. Get spawns the coroutine on
 * the fixture's io_context and runs that to the end, so a test sees a plain response. The tests
 * cover refusals that never reach the output, outcomes handed to it, and the log lines of failed
 * probes.
 */
#include "service/probe_handler.h"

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

class ProbeHandlerTest : public testing::Test {
 protected:
  ProbeHandlerTest() {
    // The modules skip verification: the loopback peer's certificate is its own.
    std::ofstream(path_) << "per_target: true\n"
                            "ssl:\n"
                            "  probe_allowed_targets: ['127.0.0.1:*', '127.0.0.3:*']\n"
                            "  probe_denied_addresses: [127.0.0.3/32]\n"
                            "  modules:\n"
                            "    tcp: {prober: tcp, timeout: 5s,\n"
                            "          tls_config: {insecure_skip_verify: true}}\n"
                            "    all: {prober: tcp, timeout: 5s, resolve_all: true,\n"
                            "          tls_config: {insecure_skip_verify: true}}\n"
                            "    ftp: {prober: ftp}\n";
  }
  ~ProbeHandlerTest() override { std::filesystem::remove(path_); }

  // The answer to "/probe?" + `query`.
  http::Response Get(const std::string& query) {
    http::Request request;
    request.raw_query = query;
    http::Response response;
    auto served = asio::co_spawn(io_, handler_.Serve(request, response), asio::use_future);
    // A run that ends for want of work leaves the context stopped. Without the restart, the next
    // Get of the same test would return from run() at once and then block in get().
    io_.restart();
    io_.run();
    // Rethrows whatever escaped Serve, so that the test fails here and not on a half-filled
    // response.
    served.get();
    return response;
  }

  // One file per test: CTest runs the tests of this binary side by side.
  const std::string path_ = testing::TempDir() + "probe_handler_test_" +
                            testing::UnitTest::GetInstance()->current_test_info()->name() + ".yaml";
  asio::io_context io_;
  RecordingOutput output_;
  // Declared after `output_`, which it refers to, and after `path_`, which it copies.
  const ProbeHandler handler_{output_, path_, std::make_shared<config::ConfigFileCache>()};
  ClosedPort closed_;
};

TEST_F(ProbeHandlerTest, ARequestThatCannotBeProbedIsAnsweredWithoutTheOutput) {
  const struct {
    std::string query;
    unsigned status;
    std::string body;
  } cases[] = {
      {"target=" + closed_.Target(), 400, "Module parameter must be set\n"},
      {"module=none&target=" + closed_.Target(), 400, "Unknown module \"none\"\n"},
      {"module=tcp", 400, "Target parameter is missing\n"},
      {"module=ftp&target=" + closed_.Target(), 400, "Unknown prober \"ftp\"\n"},
      {"module=tcp&target=127.0.0.2:443", 403, "Target not allowed\n"},  // outside the list
      // Every address is denied: refused before anything is dialled.
      {"module=tcp&target=127.0.0.3:443", 403, "Target not allowed\n"},
      {"module=all&target=127.0.0.3:443", 403, "Target not allowed\n"},
  };
  for (const auto& c : cases) {
    const http::Response response = Get(c.query);
    EXPECT_EQ(response.status, c.status) << c.query;
    EXPECT_EQ(response.body, c.body) << c.query;
  }
  // The cases share one output that is not cleared between them, so this one check covers them
  // all.
  EXPECT_TRUE(output_.Answered().empty());
}

TEST_F(ProbeHandlerTest, AProbeHandsItsOutcomesToTheOutput) {
  probe::LoopbackTLSServer live(0, 2);
  const Outcome refused{
      {closed_.Target(), "tcp"}, false, probe::ProbeFailure{"connect", "connection refused"}};
  const struct {
    std::string module;
    std::string target;
    Outcome answered;
  } cases[] = {
      {"tcp", live.Target(), {{live.Target(), "tcp"}, true, std::nullopt}},
      // resolve_all: one outcome per address, named.
      {"all", live.Target(), {{live.Target(), "all", "127.0.0.1"}, true, std::nullopt}},
      {"tcp", closed_.Target(), refused},
  };
  for (const auto& c : cases) {
    // Each case is compared with a list of exactly one outcome, so the previous case's record must
    // go first.
    output_.Clear();
    const http::Response response = Get("module=" + c.module + "&target=" + c.target);
    EXPECT_EQ(response.body, "answered") << c.module << " " << c.target;
    EXPECT_EQ(output_.Answered(), std::vector<Outcome>{c.answered}) << c.module << " " << c.target;
  }
  EXPECT_EQ(live.Outcome(), "sent done");
}

// Serve picks the log line by whether the outcome carries an address: module "tcp" gives none,
// while "all" sets resolve_all and gives 127.0.0.1.
TEST_F(ProbeHandlerTest, TheLogNamesTheAddressOfAFailedProbeOfEveryAddress) {
  CapturedLog log;
  Get("module=tcp&target=" + closed_.Target());
  Get("module=all&target=" + closed_.Target());
  EXPECT_TRUE(log.Holds("Probe error: dial tcp " + closed_.Target()));
  EXPECT_TRUE(log.Holds("Probe error (address 127.0.0.1): dial tcp " + closed_.Target()));
}

}  // namespace
}  // namespace quellmark::service
