// Process resource limits.
#ifndef QUELLMARK_BASE_RESOURCE_LIMITS_H_
#define QUELLMARK_BASE_RESOURCE_LIMITS_H_

#include "base/error.h"

namespace quellmark {

// Raises the soft limit on open files to the hard limit: every scrape, probe and
// connection holds a descriptor, and the default soft limit of 1024 is far below
// what a busy exporter needs.
Status RaiseOpenFileLimit();

}  // namespace quellmark

#endif  // QUELLMARK_BASE_RESOURCE_LIMITS_H_
