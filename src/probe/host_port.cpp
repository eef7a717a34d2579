#include "probe/host_port.h"

#include "base/ascii.h"
#include "base/format.h"
#include "probe/failure_reasons.h"

namespace quellmark::probe {
namespace {

using reasons::kMissingPort;
using reasons::kTooManyColons;

std::unexpected<Error> addressError(std::string_view target, const Reason& reason) {
  return Fail("address " + std::string(target) + ": " + std::string(reason.Text()), reason);
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view target) {
  // The resolver, the server name and the certificate check read the host as a C
  // string, where a NUL would end it early and name another endpoint; the target is
  // quoted so that the error's text stays on one line of the log.
  if (ContainsASCIIControl(target)) {
    return Fail(Sprintf("address %q: %s", target, reasons::kControlInAddress.Text()),
                reasons::kControlInAddress);
  }
  const std::size_t colon = target.rfind(':');
  if (colon == std::string_view::npos) return addressError(target, kMissingPort);

  std::string_view host;
  // Where brackets may no longer appear: after the closing one, or anywhere when
  // the target does not open with one.
  std::size_t open_from = 0;
  std::size_t close_from = 0;
  if (target.front() == '[') {
    const std::size_t end = target.find(']');
    if (end == std::string_view::npos) return addressError(target, reasons::kMissingBracket);
    if (end + 1 == target.size()) return addressError(target, kMissingPort);
    if (end + 1 != colon) {
      return addressError(target, target[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    host = target.substr(1, end - 1);
    open_from = 1;
    close_from = end + 1;
  } else {
    host = target.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return addressError(target, kTooManyColons);
  }
  if (target.find('[', open_from) != std::string_view::npos) {
    return addressError(target, reasons::kUnexpectedOpeningBracket);
  }
  if (target.find(']', close_from) != std::string_view::npos) {
    return addressError(target, reasons::kUnexpectedClosingBracket);
  }
  return HostPort{std::string(host), std::string(target.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string joined;
  if (host.find(':') != std::string_view::npos) {
    joined.append("[").append(host).append("]");
  } else {
    joined.append(host);
  }
  return joined.append(":").append(port);
}

}  // namespace quellmark::probe
