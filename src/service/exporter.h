// The entry routine: the whole life of the service, from set-up to shutdown.
#ifndef QUELLMARK_SERVICE_EXPORTER_H_
#define QUELLMARK_SERVICE_EXPORTER_H_

#include <span>
#include <string_view>

#include "base/error.h"

namespace quellmark::service {

// Runs the service named `name` at `version` ("1.0.0" when empty) with the process's
// arguments (`args[0]` is the program path). Returns the error that ended it, or
// success after an orderly stop.
Status Run(std::string_view name, std::string_view version, std::span<const std::string_view> args);

}  // namespace quellmark::service

#endif  // QUELLMARK_SERVICE_EXPORTER_H_
