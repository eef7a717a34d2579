#include "service/server.h"

#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <ctime>
#include <functional>

#include "base/fd_write.h"
#include "base/format.h"
#include "config/byte_size.h"
#include "config/command_line.h"
#include "config/config_file.h"
#include "log/file_rotator.h"
#include "log/logger.h"
#include "metrics/exporter_registry.h"
#include "metrics/metric_state.h"
#include "metrics/target_series.h"
#include "metrics/target_status.h"
#include "service/favicon.h"
#include "service/healthz_handler.h"
#include "service/http_server.h"
#include "service/landing_page.h"
#include "service/metrics_handler.h"
#include "service/rate_limiter.h"
#include "service/ratelimit_middleware.h"
#include "service/signal_watcher.h"
#include "service/status_table.h"

namespace quellmark::service {
namespace {

constexpr std::chrono::seconds kShutdownLimit{1};

// The metrics path must be one the router can take without shadowing or being
// shadowed by a fixed route, and one a request can reach.
Status checkMetricsPath(std::string_view path) {
  const auto refuse = [&](std::string_view reason) {
    return Fail(Sprintf("metrics path %q %s", path, reason));
  };
  if (!path.starts_with('/')) return refuse("must begin with \"/\"");
  for (const std::string_view fixed : {"/", "/healthz", "/favicon.ico", "/probe"}) {
    if (path == fixed) return refuse("is taken by a built-in route");
  }
  return {};
}

}  // namespace

Server::Server(std::string name, std::string version)
    : Name(std::move(name)), Version(std::move(version)), CommonConfig(config::DefaultConfig()) {}

Server::~Server() = default;

Status Server::SetUp(std::span<const std::string_view> args) {
  config::ParseCommandLineOrExit(args);
  loadConfig();
  if (auto logging = setupLog(); !logging) {
    log::Errorf("SetUp error: %v", logging.error());
    return logging;
  }
  if (auto http = setupHttpServer(); !http) {
    log::Errorf("SetUp error: %v", http.error());
    return http;
  }
  unpackExporterSettings();
  log::Infof("Using command-line parameters to override configuration parameters");
  ExporterConfig.ScrapeUri = config::Flags().scrape_uri;
  return {};
}

void Server::loadConfig() { config::LoadConfig(config::Flags().config, CommonConfig); }

// From here on the log goes to the configured file; a size that does not parse fails
// before anything is created, while the logger still writes to standard error.
Status Server::setupLog() {
  const log::Config& logging = CommonConfig.Logging;
  auto maxSize = config::ParseByteSize(logging.MaxSize);
  if (!maxSize) {
    log::Errorf("Parsing log size failed: %v", maxSize.error());
    return std::unexpected(maxSize.error());
  }
  log::Init(log::NewFileRotator(logging.LogPath, *maxSize, logging.MaxAge), logging.Level);
  return {};
}

Status Server::setupHttpServer() {
  if (auto registered = metrics::RegisterPrometheus(promReg); !registered) {
    log::Errorf("Failed to register the exporter metrics: %v", registered.error());
    return registered;
  }
  const std::string& metrics_path = CommonConfig.MetricsPath;
  if (auto checked = checkMetricsPath(metrics_path); !checked) {
    log::Errorf("Failed to route the metrics path: %v", checked.error());
    return checked;
  }

  // Everything promReg gathers comes from the metric state, so a scrape renders anew
  // only after a probe has ended; likewise for the per-target series.
  if (CommonConfig.PerTarget) {
    metrics::TargetSeries& series = metrics::ProcessTargetSeries();
    router_.Handle(metrics_path,
                   ImmediateHandler(MetricsHandler(
                       [&series](metrics::Format format) { return series.Assemble(format); },
                       [&series] { return series.Generation(); })));
  } else {
    router_.Handle(metrics_path, ImmediateHandler(MetricsHandler(promReg, [] {
                     return metrics::ProcessMetricState().Generation();
                   })));
  }
  router_.Handle("/healthz", ImmediateHandler(HealthzHandler(Name)));
  if (config::Flags().use_ratelimit) setupRatelimit();

  const std::string address = Sprintf("%s:%d", CommonConfig.Address, CommonConfig.Port);
  (void)WriteAll(STDOUT_FILENO,
                 Sprintf("Listening and serving %s on [%s://%s]\n", Name, "http", address));
  auto http_server = std::make_unique<HttpServer>(address, router_, handlers);

  // The per-target mode's page lists every swept target as it stands.
  std::function<std::string()> status_table;
  if (CommonConfig.PerTarget) {
    status_table = [] {
      return RenderStatusTable(metrics::ProcessTargetStatus().Sorted(), std::time(nullptr));
    };
  }
  auto landing_page = NewLandingPage(
      "", Name, {{metrics_path, "Metrics"}, {"/healthz", "Health Check"}}, Version, status_table);
  if (!landing_page) {
    log::Errorf("Failed to create landing page: %v", landing_page.error());
    return std::unexpected(landing_page.error());
  }
  router_.Handle("/", ImmediateHandler(std::move(*landing_page)));
  router_.Handle("/favicon.ico", ImmediateHandler(Favicon()));

  server = std::move(http_server);
  log::Infof("Server is running on %s", address);
  return {};
}

// Bad limiter options leave the service unlimited rather than stopping it.
void Server::setupRatelimit() {
  const config::CommandLine& flags = config::Flags();
  auto limiter = NewRateLimiter(flags.rate_limit_interval, flags.rate_limit_size);
  if (!limiter) {
    log::Errorf("ratelimit middleware init error: %v", limiter.error());
    return;
  }
  limiter_ = *limiter;
  handlers.push_back(Ratelimit(std::move(*limiter)));
}

// A bad file leaves the settings as they were; set-up goes on with them.
void Server::unpackExporterSettings() {
  if (auto unpacked = config::Unpack(config::Flags().config, ExporterConfig); !unpacked) {
    log::Errorf("Failed to unpack config: %v", unpacked.error());
    log::Infof("Use default config");
  }
}

void Server::Handle(std::string pattern, Handler handler) {
  router_.Handle(std::move(pattern), std::move(handler));
}

boost::asio::awaitable<Status> Server::Run(NextLoop connection_loop) {
  const auto executor = co_await boost::asio::this_coro::executor;
  HandleSignals(executor, [this] { Exit(); });
  if (limiter_) limiter_->StartRefill(executor);
  log::Infof("%s sucessfully setup. SetUp running.", Name);
  log::Infof("Runing  %s", Name);
  auto served = co_await server->ListenAndServe(std::move(connection_loop));
  if (!served) log::Errorf("ListenAndServe Error: %s\n", served.error());
  co_return served;
}

void Server::Stop() {
  log::Infof("Stopping Server");
  log::LogOutput("Shutting down server...");
  const auto deadline = std::chrono::steady_clock::now() + kShutdownLimit;
  if (auto shut = server->Shutdown(deadline); !shut) {
    if (std::chrono::steady_clock::now() >= deadline) {
      log::Warningf("Server shutdown timed out");
    } else {
      log::Errorf("Server Shutdown Error: %s", shut.error());
    }
    return;
  }
  log::Infof("Server gracefully stopped");
}

void Server::Exit() {
  std::call_once(callback_, [this] { ExitSignal.Raise(); });
}

}  // namespace quellmark::service
