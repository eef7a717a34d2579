#include "base/error.h"

#include <cstring>

#include "base/ascii.h"

namespace quellmark {

Reason OpenReason(std::string_view family, std::string_view text) {
  std::string lowered(text);
  if (lowered.size() >= 2 && lowered[0] >= 'A' && lowered[0] <= 'Z' && lowered[1] >= 'a' &&
      lowered[1] <= 'z') {
    lowered[0] = ToLowerASCII(lowered[0]);
  }
  return Reason(family, std::move(lowered));
}

std::string SystemErrorText(int error_number) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in `buffer`.
  return strerror_r(error_number, buffer, sizeof buffer);
}

Error PosixError(std::string_view context, int error_number) {
  std::string text = SystemErrorText(error_number);
  Reason reason = OpenReason(kSystemReasons, text);
  return Error(std::string(context) + ": " + text, std::move(reason));
}

}  // namespace quellmark
