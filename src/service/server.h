// The single service record and its set-up stages.
//
// The entry routine creates one Server, owns it for the life of the process and runs
// SetUp on its own thread before anything else starts; fields are not changed after
// set-up except where noted.
#ifndef QUELLMARK_SERVICE_SERVER_H_
#define QUELLMARK_SERVICE_SERVER_H_

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace quellmark::service {

class Server {
 public:
  // The built-in configuration defaults, to be loaded over by SetUp.
  Server(std::string name, std::string version);

  // The set-up stages in order; returns the first stage failure. `args` are the
  // process's arguments (args[0] is the program path). A bad command line or a help
  // request ends the process inside this call.
  Status SetUp(std::span<const std::string_view> args);

  std::string Name;
  std::string Version;
  config::Config CommonConfig;      // built-in defaults, then the file loaded over them
  config::Settings ExporterConfig;  // the exporter settings read at set-up

 private:
  void loadConfig();
  Status setupLog();
  void unpackExporterSettings();
};

}  // namespace quellmark::service

#endif  // QUELLMARK_SERVICE_SERVER_H_
