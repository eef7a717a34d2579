// For tests of what drives a mode's output: an output that keeps what it is given, a
// log that keeps its lines, and a loopback port where nothing listens.
#ifndef QUELLMARK_SERVICE_TEST_MODE_OUTPUT_H_
#define QUELLMARK_SERVICE_TEST_MODE_OUTPUT_H_

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "log/logger.h"
#include "service/mode_output.h"

namespace quellmark::metrics {
inline std::ostream& operator<<(std::ostream& out, const TargetKey& key) {
  out << "(" << key.target << ", " << key.module;
  if (!key.address.empty()) out << ", " << key.address;
  return out << ")";
}
}  // namespace quellmark::metrics

namespace quellmark::service {

// Keeps every outcome, sweep end and /probe answer it is given; its policy is the
// test's. Answers /probe with "answered" so that a test sees it was asked.
class RecordingOutput final : public ModeOutput {
 public:
  struct Outcome {
    metrics::TargetKey key;
    bool success = false;
    std::optional<probe::ProbeFailure> failure;

    friend bool operator==(const Outcome&, const Outcome&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
      out << outcome.key << (outcome.success ? " succeeded" : " failed");
      if (outcome.failure)
        out << " at " << outcome.failure->stage << ": " << outcome.failure->reason;
      return out;
    }
  };

  explicit RecordingOutput(SweepPolicy policy = {}) : policy_(policy) {}

  SweepPolicy Policy() const override { return policy_; }
  probe::SettingsMode Settings() const override { return probe::SettingsMode::kPerTarget; }
  probe::TraceUse SweepTraces() const override { return probe::TraceUse::kRead; }
  probe::TraceUse ProbeTraces(const http::Request&) const override {
    return probe::TraceUse::kRead;
  }

  void RecordSweep(const SweptOutcome& outcome) override {
    std::lock_guard lock(mu_);
    swept_.push_back({{outcome.target.URL, outcome.module, outcome.address},
                      outcome.result.Success,
                      outcome.trace.Diagnostics().failure});
  }
  void EndSweep(const std::set<metrics::TargetKey>& kept) override {
    std::lock_guard lock(mu_);
    ended_.push_back(kept);
  }
  void AnswerProbe(const http::Request&, http::Response& response,
                   const AnsweredProbe& probe) override {
    std::lock_guard lock(mu_);
    for (const probe::AddressProbe& outcome : probe.outcomes) {
      answered_.push_back({{probe.target, probe.module_name, outcome.Address},
                           outcome.Outcome->Success,
                           outcome.Trace.Diagnostics().failure});
    }
    response.body = "answered";
  }
  http::Handler MetricsEndpoint() const override { return {}; }
  std::function<std::string()> StatusTable() const override { return {}; }

  // What it was given so far; the sweep's outcomes sorted, since probes end in any order.
  std::vector<Outcome> Swept() {
    std::lock_guard lock(mu_);
    std::vector<Outcome> sorted = swept_;
    std::ranges::sort(sorted, {}, &Outcome::key);
    return sorted;
  }
  std::vector<std::set<metrics::TargetKey>> Ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }
  std::vector<Outcome> Answered() {
    std::lock_guard lock(mu_);
    return answered_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    swept_.clear();
    ended_.clear();
    answered_.clear();
  }

 private:
  const SweepPolicy policy_;
  std::mutex mu_;
  std::vector<Outcome> swept_;                       // guarded by mu_
  std::vector<std::set<metrics::TargetKey>> ended_;  // guarded by mu_
  std::vector<Outcome> answered_;                    // guarded by mu_
};

// Keeps the log's lines from construction on, and gives the log back to standard
// error when destroyed.
class CapturedLog {
 public:
  CapturedLog() : lines_(std::make_shared<Lines>()) {
    log::SetOutput(std::make_unique<Output>(lines_));
  }
  ~CapturedLog() { log::InitDefaultLog(); }

  // Whether some line holds `text`.
  bool Holds(std::string_view text) const {
    std::lock_guard lock(lines_->mu);
    return std::ranges::any_of(lines_->lines,
                               [&](const std::string& line) { return line.contains(text); });
  }

 private:
  struct Lines {
    mutable std::mutex mu;
    std::vector<std::string> lines;  // guarded by mu
  };
  struct Output final : log::Output {
    explicit Output(std::shared_ptr<Lines> into) : lines(std::move(into)) {}
    Status Write(std::string_view line) override {
      std::lock_guard lock(lines->mu);
      lines->lines.emplace_back(line);
      return {};
    }
    std::shared_ptr<Lines> lines;
  };
  std::shared_ptr<Lines> lines_;
};

// A loopback port bound but not listening, for as long as the object lives: a
// connection to it is refused.
class ClosedPort {
 public:
  ClosedPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~ClosedPort() { close(fd_); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  std::string Target() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

}  // namespace quellmark::service

#endif  // QUELLMARK_SERVICE_TEST_MODE_OUTPUT_H_
