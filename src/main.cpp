// Process entry: runs the service and maps its result to an exit status.
#include <unistd.h>

#include <span>
#include <string_view>
#include <vector>

#include "base/fd_write.h"
#include "service/exporter.h"

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv, argv + argc);
  const auto result = quellmark::service::Run("quellmark", QUELLMARK_VERSION, args);
  if (!result) {
    (void)quellmark::WriteAll(STDERR_FILENO, result.error().message() + "\n");
    return 1;
  }
  return 0;
}
