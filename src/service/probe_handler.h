// The on-demand probe endpoint: "/probe?module=M&target=T" probes one target with a
// configured module and hands the outcome to the mode's output, which answers.
#ifndef QUELLMARK_SERVICE_PROBE_HANDLER_H_
#define QUELLMARK_SERVICE_PROBE_HANDLER_H_

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "http/http_message.h"

namespace quellmark::config {
class ConfigFileCache;
}

namespace quellmark::service {

class ModeOutput;

// Safe to serve any number of requests at once; the handler must outlive them.
class ProbeHandler {
 public:
  // Reads the configuration file at `config_path` through `file` on every request.
  // `output` must outlive the handler.
  ProbeHandler(ModeOutput& output, std::string config_path,
               std::shared_ptr<config::ConfigFileCache> file)
      : output_(output), config_path_(std::move(config_path)), file_(std::move(file)) {}

  // Reads the file afresh, so that an edit reaches the next request, and answers a
  // plain-text error when the request names no usable module, target or prober, or a
  // target that the allow list or the denied addresses refuse; otherwise probes it and
  // lets the output answer, whatever the outcome. The probe's deadline is the module's
  // timeout, else the scraper's from its timeout header, else ten seconds; a client that
  // goes away cancels its probe.
  boost::asio::awaitable<void> Serve(const http::Request& request, http::Response& response) const;

 private:
  ModeOutput& output_;
  const std::string config_path_;
  const std::shared_ptr<config::ConfigFileCache> file_;
};

}  // namespace quellmark::service

#endif  // QUELLMARK_SERVICE_PROBE_HANDLER_H_
