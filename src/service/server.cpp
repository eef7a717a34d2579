#include "service/server.h"

#include <unistd.h>

#include <array>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <filesystem>
#include <functional>

#include "base/fd_write.h"
#include "base/format.h"
#include "config/byte_size.h"
#include "config/command_line.h"
#include "config/config_file.h"
#include "config/web_config.h"
#include "config/yaml_decoder.h"
#include "http/basic_auth.h"
#include "http/http_server.h"
#include "http/rate_limiter.h"
#include "http/ratelimit_middleware.h"
#include "http/server_tls.h"
#include "log/file_rotator.h"
#include "log/logger.h"
#include "metrics/exporter_registry.h"
#include "service/favicon.h"
#include "service/healthz_handler.h"
#include "service/landing_page.h"
#include "service/mode_output.h"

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

// The keys of the main file that the protection rests on: its name, and the address
// and port that it guards.
constexpr std::array<std::string_view, 3> kProtectionKeys{"web_config_file", "address", "port"};

// A main file that gives web_config_file, in any form, asks for protection. When one
// of the keys it rests on was not taken, the built-in default in its place (no web
// configuration, 127.0.0.1, 9219) is not what was asked for, and can be less: with
// `address: ""` and a web_config_file written as a list, every interface without
// credentials. An empty or null web_config_file, as a template whose variable was
// unset leaves it, is refused too: leaving the key out is how to serve without one.
Status checkProtectionAsWritten(const config::TopLevelKeys& keys, const std::string& path) {
  if (!keys.given.contains("web_config_file")) return {};
  const std::string& file = config::Flags().config;
  for (const std::string_view key : kProtectionKeys) {
    if (const auto found = keys.undecoded.find(key); found != keys.undecoded.end()) {
      return Fail(
          Sprintf("configuration %s names a web configuration, but its %s cannot be "
                  "used as written (%s)",
                  file, key, found->second));
    }
  }
  if (path.empty()) {
    return Fail(
        Sprintf("configuration %s: web_config_file is empty; leave the key out to serve "
                "without a web configuration",
                file));
  }
  return {};
}

// The web configuration file the start reads, and the words its errors begin with.
struct WebConfigSource {
  std::string file;  // empty when nothing names one
  std::string named;
};

// --web.config.file, when given, wins over the main file whatever the main file says:
// the protection rests on the flag then, so the checks of the key do not apply. Else
// the key names the file, relative to the main file's folder, after those checks.
Result<WebConfigSource> chooseWebConfig(const std::string& path, const config::TopLevelKeys& keys) {
  if (const std::string& flag = config::Flags().web_config_file; !flag.empty()) {
    if (keys.given.contains("web_config_file")) {
      log::Infof("Using the web configuration of --web.config.file, not the web_config_file of %s",
                 config::Flags().config);
    }
    return WebConfigSource{flag, Sprintf("web configuration %s (--web.config.file)", flag)};
  }
  if (auto checked = checkProtectionAsWritten(keys, path); !checked) {
    return std::unexpected(checked.error());
  }
  if (path.empty()) return WebConfigSource{};
  std::string file =
      path.starts_with('/')
          ? path
          : (std::filesystem::path(config::Flags().config).parent_path() / path).string();
  std::string named = Sprintf("web configuration %s", file);
  return WebConfigSource{std::move(file), std::move(named)};
}

// TLS and basic authentication as the web configuration named by the flag or by the
// main file's key `path` asks; nothing when neither names one. Any problem with it, or
// with the keys of the main file it rests on, fails set-up: serving unprotected what
// was meant to be protected is worse than not serving. The file's rate_limit, if any,
// goes to `rate_limit`.
Result<http::WebProtection> setupWebConfig(const std::string& path,
                                           const config::TopLevelKeys& keys,
                                           std::optional<config::RateLimitConfig>& rate_limit) {
  const Result<WebConfigSource> source = chooseWebConfig(path, keys);
  if (!source) return std::unexpected(source.error());
  http::WebProtection protection;
  if (source->file.empty()) return protection;
  const auto fail = [&](const Error& error) {
    return Fail(Sprintf("%s: %v", source->named, error));
  };
  auto web = config::LoadWebConfig(source->file);
  if (!web) return fail(web.error());
  rate_limit = web->RateLimit;
  for (auto& [name, value] : web->HTTPServer.Headers) {
    protection.headers.push_back({name, std::move(value)});
  }
  if (!protection.headers.empty()) {
    log::Infof("Every answer carries %d headers of http_server_config", protection.headers.size());
  }
  if (web->TLSSettingsWithoutTLS) {
    log::Warningf(
        "%s: tls_server_config names no certificate, key, client roots or client_auth_type: "
        "serving plain HTTP",
        source->named);
  }
  if (web->TLSServer) {
    auto tls = http::ServerTLS::New(*web->TLSServer);
    if (!tls) return fail(Error(Sprintf("tls_server_config: %v", tls.error())));
    protection.tls = std::move(*tls);
    log::Infof(
        "Serving over TLS with the certificate of %s (client certificates: %s)",
        web->TLSServer->CertFile.empty() ? "tls_server_config.cert" : web->TLSServer->CertFile,
        config::ClientAuthName(web->TLSServer->ClientAuthType));
  }
  if (!web->BasicAuthUsers.empty()) {
    if (!web->TLSServer) {
      log::Warningf(
          "Basic authentication without tls_server_config: passwords cross the "
          "network in the clear");
    }
    log::Infof("Every request needs the basic-auth credentials of one of %d users",
               web->BasicAuthUsers.size());
    auto auth = std::make_shared<http::BasicAuth>(std::move(web->BasicAuthUsers));
    protection.gate = [auth](const http::Request& request, http::Response& response) {
      return auth->Admit(request, response);
    };
  }
  return protection;
}

}  // namespace

Server::Server(std::string name, std::string version)
    : Name(std::move(name)), Version(std::move(version)), CommonConfig(config::DefaultConfig()) {}

Server::~Server() = default;

Status Server::SetUp(std::span<const std::string_view> args,
                     const std::function<const ModeOutput&(const config::Config&)>& choose_output,
                     const std::function<void()>& before_announcing) {
  config::ParseCommandLineOrExit(args);
  loadConfig();
  if (auto logging = setupLog(); !logging) {
    log::Errorf("SetUp error: %v", logging.error());
    return logging;
  }
  if (auto http = setupHttpServer(choose_output(CommonConfig), before_announcing); !http) {
    log::Errorf("SetUp error: %v", http.error());
    return http;
  }
  unpackExporterSettings();
  log::Infof("Using command-line parameters to override configuration parameters");
  ExporterConfig.ScrapeUri = config::Flags().scrape_uri;
  return {};
}

void Server::loadConfig() {
  config::LoadConfig(config::Flags().config, CommonConfig, &loaded_keys_);
}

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

Status Server::setupHttpServer(const ModeOutput& output,
                               const std::function<void()>& before_announcing) {
  if (auto registered = metrics::RegisterPrometheus(promReg); !registered) {
    log::Errorf("Failed to register the exporter metrics: %v", registered.error());
    return registered;
  }
  const std::string& metrics_path = CommonConfig.MetricsPath;
  if (auto checked = checkMetricsPath(metrics_path); !checked) {
    log::Errorf("Failed to route the metrics path: %v", checked.error());
    return checked;
  }
  router_.Handle(metrics_path, output.MetricsEndpoint());
  router_.Handle("/healthz", http::ImmediateHandler(HealthzHandler(Name)));
  if (config::Flags().use_ratelimit) setupRatelimit();
  std::optional<config::RateLimitConfig> rate_limit;
  auto protection = setupWebConfig(CommonConfig.WebConfigFile, loaded_keys_, rate_limit);
  if (!protection) {
    log::Errorf("Failed to set up the web configuration: %v", protection.error());
    return std::unexpected(protection.error());
  }
  if (rate_limit) setupWebRatelimit(*rate_limit);

  const std::string address = Sprintf("%s:%d", CommonConfig.Address, CommonConfig.Port);
  const std::string_view scheme = protection->tls ? "https" : "http";
  if (before_announcing) before_announcing();
  (void)WriteAll(STDOUT_FILENO,
                 Sprintf("Listening and serving %s on [%s://%s]\n", Name, scheme, address));
  auto http_server =
      std::make_unique<http::HttpServer>(address, router_, handlers, std::move(*protection));

  auto landing_page =
      NewLandingPage("", Name, {{metrics_path, "Metrics"}, {"/healthz", "Health Check"}}, Version,
                     output.StatusTable());
  if (!landing_page) {
    log::Errorf("Failed to create landing page: %v", landing_page.error());
    return std::unexpected(landing_page.error());
  }
  router_.Handle("/", http::ImmediateHandler(std::move(*landing_page)));
  router_.Handle("/favicon.ico", http::ImmediateHandler(Favicon()));

  server = std::move(http_server);
  log::Infof("Server is running on %s", address);
  return {};
}

// Bad limiter options leave the service unlimited rather than stopping it.
void Server::setupRatelimit() {
  const config::CommandLine& flags = config::Flags();
  auto limiter = http::NewRateLimiter(flags.rate_limit_interval, flags.rate_limit_size);
  if (!limiter) {
    log::Errorf("ratelimit middleware init error: %v", limiter.error());
    return;
  }
  limiter_ = *limiter;
  handlers.push_back(http::Ratelimit(std::move(*limiter)));
  ratelimit_slot_ = handlers.size() - 1;
}

// The web configuration's rate_limit takes the place of --use_ratelimit's: the file
// that protects the endpoints decides how often they answer.
void Server::setupWebRatelimit(const config::RateLimitConfig& limit) {
  if (config::Flags().use_ratelimit) {
    log::Infof("Using the rate_limit of the web configuration, not --use_ratelimit");
  }
  std::optional<http::Middleware> middleware;
  limiter_ = nullptr;
  if (limit.Interval > std::chrono::nanoseconds::zero()) {
    limiter_ = http::NewBurstLimiter(limit.Interval, limit.Burst);
    middleware = http::Ratelimit(limiter_);
    log::Infof("Rate limit of the web configuration: a burst of %d, then one request per %dns",
               std::max<std::int64_t>(limit.Burst, 0), limit.Interval.count());
  }
  if (ratelimit_slot_) {
    if (middleware) {
      handlers[*ratelimit_slot_] = std::move(*middleware);
    } else {
      handlers.erase(handlers.begin() + static_cast<std::ptrdiff_t>(*ratelimit_slot_));
    }
  } else if (middleware) {
    handlers.push_back(std::move(*middleware));
  }
}

// A bad file leaves the settings as they were; set-up goes on with them.
void Server::unpackExporterSettings() {
  if (auto unpacked = config::Unpack(config::Flags().config, ExporterConfig); !unpacked) {
    log::Errorf("Failed to unpack config: %v", unpacked.error());
    log::Infof("Use default config");
  }
}

void Server::Handle(std::string pattern, http::Handler handler) {
  router_.Handle(std::move(pattern), std::move(handler));
}

boost::asio::awaitable<Status> Server::Run(NextLoop connection_loop,
                                           std::function<void()> listening) {
  const auto executor = co_await boost::asio::this_coro::executor;
  if (limiter_) limiter_->StartRefill(executor);
  log::Infof("%s sucessfully setup. SetUp running.", Name);
  log::Infof("Runing  %s", Name);
  auto served = co_await server->ListenAndServe(std::move(connection_loop), std::move(listening));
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
