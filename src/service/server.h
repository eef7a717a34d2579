// The single service record: its set-up stages, the server's run, stop and exit.
//
// The entry routine creates one Server and owns it for the life of the process. It
// runs SetUp on its own thread before anything else starts; fields are not changed
// after set-up except where noted. Run executes on the event loop; Stop and Exit may
// be called from any thread.
#ifndef QUELLMARK_SERVICE_SERVER_H_
#define QUELLMARK_SERVICE_SERVER_H_

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/event.h"
#include "config/config.h"
#include "config/yaml_decoder.h"
#include "http/handler.h"
#include "http/middleware.h"
#include "http/router.h"
#include "metrics/metrics_registry.h"
#include "service/io_runtime.h"

namespace quellmark::http {
class HttpServer;
class RateLimiter;
}  // namespace quellmark::http

namespace quellmark::config {
struct RateLimitConfig;
}  // namespace quellmark::config

namespace quellmark::service {

class ModeOutput;

class Server {
 public:
  // The built-in configuration defaults, to be loaded over by SetUp.
  Server(std::string name, std::string version);
  ~Server();

  // The set-up stages in order; returns the first stage failure. `args` are the
  // process's arguments (args[0] is the program path). A bad command line or a help
  // request ends the process inside this call. `choose_output` is called once, with the
  // configuration loaded, for the output whose metrics endpoint and status table the
  // HTTP set-up routes; the output must outlive the server. `before_announcing`, when
  // given, is
  // called once, with the configuration loaded and the log set up, right before the
  // HTTP set-up writes "Listening and serving" to standard output: whoever waits for
  // that line may signal the process the moment it appears, so the signal handlers
  // are to be subscribed there.
  Status SetUp(std::span<const std::string_view> args,
               const std::function<const ModeOutput&(const config::Config&)>& choose_output,
               const std::function<void()>& before_announcing = {});

  // Adds a route to the router that set-up built; only before Run.
  void Handle(std::string pattern, http::Handler handler);

  // Starts the rate limiter's refill and serves HTTP until Stop (the signal watcher
  // is the entry's, subscribed during set-up). Succeeds when serving ended because of
  // Stop; otherwise logs and returns the listener's error. Connections are served on
  // the loops that `connection_loop` picks (http/http_server.h); `listening`, when given, is
  // called once the listener is open.
  boost::asio::awaitable<Status> Run(NextLoop connection_loop = {},
                                     std::function<void()> listening = {});

  // Shuts the HTTP server down gracefully, waiting at most one second for requests
  // in progress; the outcome is only logged.
  void Stop();

  // Raises ExitSignal; only the first call of any number, from any thread, counts.
  void Exit();

  std::string Name;
  std::string Version;
  config::Config CommonConfig;  // built-in defaults, then the file loaded over them
  // What the metrics endpoint exposes: no collectors of its own, so a scrape shows
  // only the exporter's families and no process or runtime metrics. The endpoint
  // writes what gathering it would give through metrics::SSLExposition, which writes
  // the certificate families without gathering them.
  metrics::MetricsRegistry promReg;
  // Run in order before the router for every request: the rate limiter's when it is
  // enabled, else none. Filled by the HTTP set-up, read-only afterwards.
  std::vector<http::Middleware> handlers;
  Event ExitSignal;
  // Why the listener ended; written by the run task before it calls Exit and read by
  // the entry only after the run task has ended.
  std::optional<quellmark::Error> Error;
  config::Settings ExporterConfig;     // the exporter settings read at set-up
  std::unique_ptr<http::HttpServer> server;  // built by the HTTP set-up; null before

 private:
  void loadConfig();
  Status setupLog();
  Status setupHttpServer(const ModeOutput& output, const std::function<void()>& before_announcing);
  void setupRatelimit();
  void setupWebRatelimit(const config::RateLimitConfig& limit);
  void unpackExporterSettings();

  // What the whole-file load saw of the file's top-level keys; written by loadConfig.
  config::TopLevelKeys loaded_keys_;
  std::once_flag callback_;
  http::Router router_;
  // The limiter behind the middleware in `handlers`, or null. Set-up runs before the
  // event loop exists, so the limiter's refill is started by Run.
  std::shared_ptr<http::RateLimiter> limiter_;
  // Where setupRatelimit put its middleware in `handlers`, if it did.
  std::optional<std::size_t> ratelimit_slot_;
};

}  // namespace quellmark::service

#endif  // QUELLMARK_SERVICE_SERVER_H_
