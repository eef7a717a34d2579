#include "service/server.h"

#include "config/byte_size.h"
#include "config/command_line.h"
#include "config/config_file.h"
#include "log/file_rotator.h"
#include "log/logger.h"

namespace quellmark::service {

Server::Server(std::string name, std::string version)
    : Name(std::move(name)), Version(std::move(version)), CommonConfig(config::DefaultConfig()) {}

Status Server::SetUp(std::span<const std::string_view> args) {
  config::ParseCommandLineOrExit(args);
  loadConfig();
  if (auto logging = setupLog(); !logging) {
    log::Errorf("SetUp error: %v", logging.error());
    return logging;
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

// A bad file leaves the settings as they were; set-up goes on with them.
void Server::unpackExporterSettings() {
  if (auto unpacked = config::Unpack(config::Flags().config, ExporterConfig); !unpacked) {
    log::Errorf("Failed to unpack config: %v", unpacked.error());
    log::Infof("Use default config");
  }
}

}  // namespace quellmark::service
