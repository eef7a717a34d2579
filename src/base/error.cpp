#include "base/error.h"

#include <cstring>

namespace quellmark {

std::string SystemErrorText(int error_number) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in `buffer`.
  return strerror_r(error_number, buffer, sizeof buffer);
}

Error PosixError(std::string_view context, int error_number) {
  return Error(std::string(context) + ": " + SystemErrorText(error_number));
}

}  // namespace quellmark
