#include "base/error.h"

#include <cstring>

namespace quellmark {

Error PosixError(std::string_view context, int error_number) {
  std::string message(context);
  message += ": ";
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in `buffer`.
  message += strerror_r(error_number, buffer, sizeof buffer);
  return Error(std::move(message));
}

}  // namespace quellmark
