// The logging section of the configuration file.
#ifndef QUELLMARK_LOG_LOG_CONFIG_H_
#define QUELLMARK_LOG_LOG_CONFIG_H_

#include <chrono>
#include <string>

namespace quellmark::log {

struct Config {
  std::string Level;    // "debug", "info" or "warn", in any case
  std::string LogPath;  // path of the log file
  std::string MaxSize;  // byte size text, such as "10MB"
  std::chrono::nanoseconds MaxAge{0};  // age at which the log file is rotated
};

}  // namespace quellmark::log

#endif  // QUELLMARK_LOG_LOG_CONFIG_H_
