#include "service/server.h"

#include "config/command_line.h"
#include "config/config_file.h"
#include "log/logger.h"

namespace quellmark::service {

Server::Server(std::string name, std::string version)
    : Name(std::move(name)), Version(std::move(version)), CommonConfig(config::DefaultConfig()) {}

Status Server::SetUp(std::span<const std::string_view> args) {
  config::ParseCommandLineOrExit(args);
  loadConfig();
  unpackExporterSettings();
  log::Infof("Using command-line parameters to override configuration parameters");
  ExporterConfig.ScrapeUri = config::Flags().scrape_uri;
  return {};
}

void Server::loadConfig() { config::LoadConfig(config::Flags().config, CommonConfig); }

// A bad file leaves the settings as they were; set-up goes on with them.
void Server::unpackExporterSettings() {
  if (auto unpacked = config::Unpack(config::Flags().config, ExporterConfig); !unpacked) {
    log::Errorf("Failed to unpack config: %v", unpacked.error());
    log::Infof("Use default config");
  }
}

}  // namespace quellmark::service
