#include "service/exporter.h"

#include "log/logger.h"

namespace quellmark::service {

Status Run(std::string_view name, std::string_view version,
           std::span<const std::string_view> args) {
  (void)args;
  log::InitDefaultLog();
  if (version.empty()) version = "1.0.0";
  log::Infof("%s version: %s\n", name, version);
  return {};
}

}  // namespace quellmark::service
