#include "service/exporter.h"

#include "log/logger.h"
#include "service/server.h"

namespace quellmark::service {

Status Run(std::string_view name, std::string_view version,
           std::span<const std::string_view> args) {
  log::InitDefaultLog();
  if (version.empty()) version = "1.0.0";
  Server server{std::string(name), std::string(version)};
  log::Infof("%s version: %s\n", server.Name, server.Version);

  if (auto setUp = server.SetUp(args); !setUp) {
    log::Errorf("SetUp error: %v", setUp.error());
    return setUp;
  }
  return {};
}

}  // namespace quellmark::service
