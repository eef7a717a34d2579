#include "base/last_read.h"

#include <algorithm>
#include <utility>

namespace quellmark {
namespace {

// Far longer than a tick of any file system's clock, and short enough that a rewrite
// hidden in one is served within a second or so.
constexpr std::chrono::seconds kSettleTime{1};

}  // namespace

FileLook LookAt(FileVersions versions) {
  const bool settled = std::ranges::all_of(versions, [](const std::optional<FileVersion>& v) {
    return !v || Settled(*v);
  });
  return FileLook{std::move(versions), std::chrono::steady_clock::now(), settled};
}

bool LastRead::Holds(const FileLook& look) const {
  if (versions_ != look.versions) return false;
  return trusted_ || look.at - first_seen_ < kSettleTime;
}

void LastRead::Record(const FileLook& look) {
  if (versions_ != look.versions) {
    versions_ = look.versions;
    first_seen_ = look.at;
  }
  trusted_ = look.settled || look.at - first_seen_ >= kSettleTime;
}

}  // namespace quellmark
