// When what was made from some files (a TLS context, say) still holds, and when they
// must be read again: at most once for each version of them (base/file_version.h),
// and at most twice for a version that had not settled when it was read.
//
// An unsettled version may hide a second write made within the same clock tick, so
// what was read of it is not trusted for good; but reading it again for every
// connection would cost a parse per connection while its times stay ahead, as those
// of a file dated in the future do until the clock reaches them. Instead it is read
// once more a second after it was first seen: a write in the same tick as the one
// that made it must have come before that, so the second read shows it, and the
// version is then trusted like a settled one. A change of identity, size or times
// (a file renamed into place, a rewrite) is another version and is read at once.
#ifndef QUELLMARK_BASE_LAST_READ_H_
#define QUELLMARK_BASE_LAST_READ_H_

#include <chrono>
#include <optional>
#include <vector>

#include "base/file_version.h"

namespace quellmark {

// The versions of some files in their caller's order; none for a file that cannot be
// stat(2)ed, which has nothing to settle: its coming back is another version.
using FileVersions = std::vector<std::optional<FileVersion>>;

// What stat(2) showed of the files at one moment, taken just before they are read.
struct FileLook {
  FileVersions versions;
  std::chrono::steady_clock::time_point at;
  bool settled = false;  // every version that is there had settled (Settled) by then
};

// The look at `versions`, which the caller has just stat(2)ed, now.
FileLook LookAt(FileVersions versions);

// A plain value; its owner guards it.
class LastRead {
 public:
  // Whether what was read before still holds for the files as `look` shows them: they
  // are at the version read, and it has settled or was seen first less than a second
  // before `look`. When not, the caller reads them again and records that read.
  bool Holds(const FileLook& look) const;

  // Records a read of the files that began after `look`.
  void Record(const FileLook& look);

  // Forgets the last read: the next look never holds.
  void Forget() { versions_.reset(); }

  // The versions of the last read recorded; none before the first.
  const std::optional<FileVersions>& Versions() const { return versions_; }

 private:
  std::optional<FileVersions> versions_;
  std::chrono::steady_clock::time_point first_seen_;  // when versions_ was first read
  bool trusted_ = false;  // a read of versions_ showed all that they can hide
};

}  // namespace quellmark

#endif  // QUELLMARK_BASE_LAST_READ_H_
