/*
 * Checks the gzip compressor against zlib's own inflate, and the streaming drain against bodies
 * cut into pieces of several sizes. The first test inflates with a helper that does not use the
 * drain, so the two directions are judged apart. The second feeds the drain the compressor's
 * output, whole, joined or damaged, and compares whether it decodes. The random bytes come from
 * fixed seeds, so a failure repeats.
 */
#include "base/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

namespace quellmark {
namespace {

// Inflates one whole gzip member; fails the test on anything else.
std::string gunzip(const std::string& data) {
  z_stream stream{};
  // 15 is the largest window, which also reads members written with a smaller one; the added 16
  // makes zlib expect a gzip header and trailer.
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  int code = Z_OK;
  // Each round offers an empty buffer and keeps what was filled. Input that stops early ends the
  // loop too: a call that can make no progress returns Z_BUF_ERROR, which the check below then
  // reports.
  while (code == Z_OK) {
    char buffer[16384];
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    code = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  EXPECT_EQ(code, Z_STREAM_END);
  EXPECT_EQ(stream.avail_in, 0u) << "bytes after the gzip member";
  inflateEnd(&stream);
  return out;
}

TEST(GzipCompressTest, InflatesBackToTheInput) {
  std::string noise(1 << 20, '\0');  // incompressible: the output is larger than the input
  std::mt19937 random(7);
  for (char& c : noise) c = static_cast<char>(random());
  // The window follows the size: the inputs cross its steps, and repeat beyond them.
  const std::string inputs[] = {"",
                                "# HELP a b\n# TYPE a gauge\na 1\n",
                                noise.substr(0, 513) + noise.substr(0, 513),
                                noise.substr(0, 5000) + noise.substr(0, 5000),
                                std::string(1 << 20, 'a'),
                                noise};
  for (const std::string& input : inputs) {
    const Result<std::string> compressed = GzipCompress(input);
    ASSERT_TRUE(compressed) << compressed.error().message();
    ASSERT_GE(compressed->size(), 2u);
    EXPECT_EQ(compressed->substr(0, 2), "\x1f\x8b");
    EXPECT_EQ(gunzip(*compressed), input) << input.size();
  }
}

// Feeds `data` to a drain in pieces of `piece` bytes; the first failure, or Finish's.
Status drainInPieces(std::string_view data, std::size_t piece) {
  GzipDrain drain;
  // An empty body makes no Write at all, so Finish alone decides that case.
  for (std::size_t at = 0; at < data.size(); at += piece) {
    if (auto written = drain.Write(data.substr(at, piece)); !written) return written;
  }
  return drain.Finish();
}

TEST(GzipDrainTest, AcceptsWhatDecodesAndRejectsWhatDoesNot) {
  std::string noise(300000, '\0');
  std::mt19937 random(9);
  for (char& c : noise) c = static_cast<char>(random());
  const std::string member = *GzipCompress(noise);
  std::string bad_checksum = member;
  // A member ends with four bytes of CRC-32 and four of length, so size - 5 is the last byte of
  // the checksum.
  bad_checksum[bad_checksum.size() - 5] ^= 1;
  std::string corrupt_data = member;
  corrupt_data[member.size() / 2] ^= 0x55;
  const struct {
    std::string name;
    std::string body;
    bool decodes;
  } cases[] = {
      {"nothing", "", true},
      {"one member", member, true},
      {"two members", member + *GzipCompress("second"), true},
      {"not gzip", "plain text body", false},
      {"cut short", member.substr(0, member.size() - 1), false},
      {"bad checksum", bad_checksum, false},
      {"corrupt data", corrupt_data, false},
      {"garbage after a member", member + "xyz", false},
  };
  for (const auto& c : cases) {
    // Pieces of one byte split the header and the trailer across writes; 1 << 20 is more than any
    // body here, so each arrives in one.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{4096}, std::size_t{1} << 20}) {
      const Status drained = drainInPieces(c.body, piece);
      EXPECT_EQ(drained.has_value(), c.decodes) << c.name << " in pieces of " << piece;
      if (!drained) {
        EXPECT_TRUE(drained.error().message().starts_with("gzip: ")) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace quellmark
