// gzip compression of whole bodies.
#ifndef QUELLMARK_BASE_GZIP_H_
#define QUELLMARK_BASE_GZIP_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace quellmark {

// `data` as one gzip member at the default compression level. Fails only when the
// compressor cannot be set up or runs out of memory.
Result<std::string> GzipCompress(std::string_view data);

}  // namespace quellmark

#endif  // QUELLMARK_BASE_GZIP_H_
