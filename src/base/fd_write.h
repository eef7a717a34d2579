// Unbuffered writes to a file descriptor, so that nothing sits in a buffer when the
// process ends and standard streams never interleave half lines.
#ifndef QUELLMARK_BASE_FD_WRITE_H_
#define QUELLMARK_BASE_FD_WRITE_H_

#include <string_view>

#include "base/error.h"

namespace quellmark {

// Writes all of `bytes` to `fd`, retrying after interruptions and short writes.
Status WriteAll(int fd, std::string_view bytes);

}  // namespace quellmark

#endif  // QUELLMARK_BASE_FD_WRITE_H_
