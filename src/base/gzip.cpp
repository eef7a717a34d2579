#include "base/gzip.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/format.h"

namespace quellmark {
namespace {

// Adding 16 to the window size asks zlib for the gzip wrapper instead of its own.
constexpr int kGzipWrapper = 16;
constexpr int kMaxWindowBits = 15;
constexpr int kGzipWindowBits = kMaxWindowBits + kGzipWrapper;
constexpr int kDefaultMemoryLevel = 8;

// The smallest window that holds all of `size` bytes, and a hash table to match:
// zlib's defaults take 256 KiB to allocate and clear, which for a body of a few
// kilobytes costs far more than compressing it. A window as large as the body finds
// every match the default one would.
int windowBitsFor(std::size_t size) {
  int bits = 9;  // zlib's smallest for deflate
  while (bits < kMaxWindowBits && (std::size_t{1} << bits) < size) ++bits;
  return bits;
}
constexpr std::size_t kMaxChunk = std::numeric_limits<uInt>::max();

Error zlibError(const z_stream& stream, int code) {
  const std::string_view text = stream.msg != nullptr ? stream.msg : zError(code);
  return Error(Sprintf("gzip: %s", text), Reason(kZlibReasons, std::string(text)));
}

}  // namespace

Result<std::string> GzipCompress(std::string_view data) {
  z_stream stream{};
  const int window_bits = windowBitsFor(data.size());
  const int memory_level = std::clamp(window_bits - 7, 1, kDefaultMemoryLevel);
  int code = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits + kGzipWrapper,
                          memory_level, Z_DEFAULT_STRATEGY);
  if (code != Z_OK) return std::unexpected(zlibError(stream, code));

  // The bound holds the whole output, so there is one allocation and, for bodies
  // below 4 GiB, one deflate call.
  std::string out(deflateBound(&stream, data.size()), '\0');
  auto* next_in = reinterpret_cast<const Bytef*>(data.data());
  std::size_t in_left = data.size();
  std::size_t written = 0;
  do {
    // zlib counts in uInt; anything larger goes in pieces.
    const std::size_t in_chunk = std::min(in_left, kMaxChunk);
    if (written == out.size()) out.resize(out.size() * 2);
    const std::size_t out_chunk = std::min(out.size() - written, kMaxChunk);
    stream.next_in = const_cast<Bytef*>(next_in);
    stream.avail_in = static_cast<uInt>(in_chunk);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + written);
    stream.avail_out = static_cast<uInt>(out_chunk);
    code = deflate(&stream, in_chunk == in_left ? Z_FINISH : Z_NO_FLUSH);
    next_in += in_chunk - stream.avail_in;
    in_left -= in_chunk - stream.avail_in;
    written += out_chunk - stream.avail_out;
  } while (code == Z_OK || code == Z_BUF_ERROR);
  if (code != Z_STREAM_END) {
    Error failure = zlibError(stream, code);
    deflateEnd(&stream);
    return std::unexpected(std::move(failure));
  }
  deflateEnd(&stream);
  out.resize(written);
  return out;
}

GzipDrain::GzipDrain() {
  const int code = inflateInit2(&stream_, kGzipWindowBits);
  if (code == Z_OK) {
    ready_ = true;
  } else {
    error_ = zlibError(stream_, code);
  }
}

GzipDrain::~GzipDrain() {
  if (ready_) inflateEnd(&stream_);
}

Status GzipDrain::Write(std::string_view data) {
  if (error_) return std::unexpected(*error_);
  char scratch[16384];
  while (!data.empty()) {
    const std::size_t chunk = std::min(data.size(), kMaxChunk);
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream_.avail_in = static_cast<uInt>(chunk);
    stream_.next_out = reinterpret_cast<Bytef*>(scratch);
    stream_.avail_out = sizeof scratch;
    in_member_ = true;
    int code = inflate(&stream_, Z_NO_FLUSH);
    data.remove_prefix(chunk - stream_.avail_in);
    if (code == Z_STREAM_END) {
      // Another member may follow.
      in_member_ = false;
      code = inflateReset(&stream_);
    }
    // Z_BUF_ERROR: the scratch space filled or the piece was used up; both go on.
    if (code != Z_OK && code != Z_BUF_ERROR) {
      error_ = zlibError(stream_, code);
      return std::unexpected(*error_);
    }
  }
  return Status{};
}

Status GzipDrain::Finish() {
  if (error_) return std::unexpected(*error_);
  if (in_member_) {
    // Whatever inflate still holds would decode into output, or is a cut-off member.
    error_ = Error("gzip: unexpected EOF", Reason("unexpected EOF"));
    return std::unexpected(*error_);
  }
  return Status{};
}

}  // namespace quellmark
