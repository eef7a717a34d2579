/*
 * Builds the starting configuration afresh on each call; fields not assigned here, such as
 * PerTarget, keep their own initializers.
 */
#include "config/config.h"

namespace quellmark::config {

Config DefaultConfig() {
  Config config;
  config.Logging.Level = "debug";
  config.Logging.LogPath = "/var/log/kelda-exporter/quellmark.log";
  config.Logging.MaxSize = "10MB";
  config.Logging.MaxAge = std::chrono::hours(168);
  config.Address = "127.0.0.1";
  config.Port = 9219;
  config.MetricsPath = "/metrics";
  return config;
}

}  // namespace quellmark::config
