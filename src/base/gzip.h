// gzip compression of whole bodies, and decoding of streamed ones.
#ifndef QUELLMARK_BASE_GZIP_H_
#define QUELLMARK_BASE_GZIP_H_

#include <zlib.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quellmark {

// The family of the reasons of a stream that does not decode: zlib's own words, as
// "incorrect header check". A stream cut off inside a member fails with the fixed
// reason "unexpected EOF".
inline constexpr std::string_view kZlibReasons = "<zlib message>";

// `data` as one gzip member at the default compression level. Fails only when the
// compressor cannot be set up or runs out of memory.
Result<std::string> GzipCompress(std::string_view data);

// Decodes a gzip stream that arrives in pieces and discards what it decodes, so a
// body of any size is checked in constant memory. Concatenated members are one
// stream. Not thread-safe.
class GzipDrain {
 public:
  GzipDrain();
  ~GzipDrain();
  GzipDrain(const GzipDrain&) = delete;
  GzipDrain& operator=(const GzipDrain&) = delete;

  // The next piece; fails on data that does not decode, and keeps failing after.
  Status Write(std::string_view data);
  // The input has ended: fails unless it ended on a member's end or before any byte.
  Status Finish();

 private:
  z_stream stream_{};
  bool ready_ = false;      // inflateInit2 succeeded
  bool in_member_ = false;  // bytes of a member arrived and its end did not
  std::optional<Error> error_;
};

}  // namespace quellmark

#endif  // QUELLMARK_BASE_GZIP_H_
