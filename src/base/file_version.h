// What tells one version of a file from the next without reading it: its identity,
// size and times as stat(2) reports them. A file put in place by renaming is another
// inode.
//
// File systems stamp times from a clock that ticks every few milliseconds, so two
// writes of the same size within one tick would look alike: a version is trusted to
// show the next change only once it has settled, that is, once the file has been left
// alone for longer than a second. Until then, readers read the file again, though not
// for every use (base/last_read.h says when).
#ifndef QUELLMARK_BASE_FILE_VERSION_H_
#define QUELLMARK_BASE_FILE_VERSION_H_

#include <sys/types.h>

#include <ctime>
#include <string>

#include "base/error.h"

namespace quellmark {

struct FileVersion {
  dev_t device;
  ino_t inode;
  off_t size;
  timespec modified;
  timespec changed;

  bool operator==(const FileVersion& other) const;
};

// The version of the file at `path` now; fails with "stat PATH: reason".
Result<FileVersion> StatFileVersion(const std::string& path);

// Whether the file was last written long enough ago that its next write will give it
// another version.
bool Settled(const FileVersion& version);

}  // namespace quellmark

#endif  // QUELLMARK_BASE_FILE_VERSION_H_
