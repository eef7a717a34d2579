/*
 * Fetches the icon without a server and decodes it by byte offset. Each test starts from a
 * response filled by SetUp; Read turns little-endian fields into numbers, and Alpha and Masked use
 * it to look up a pixel by picture row and column. The tests check the headers first, then that
 * the alpha channel and the mask agree.
 */
#include "service/favicon.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace quellmark::service {
namespace {

// Reads the icon back field by field, the way an icon reader would.
class FaviconTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http::Request request;
    request.method = "GET";
    request.path = "/favicon.ico";
    // The Favicon is gone after this line, but the response's view stays valid because the icon
    // bytes live as long as the process.
    Favicon().ServeHTTP(request, response_);
  }

  // Starts at the last byte so that the first ends up lowest: A8 10 00 00 gives 0x10A8, which is
  // 4264. More than 4 bytes would lose the high ones.
  std::uint32_t Read(std::size_t offset, int bytes) const {
    std::uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
      value = (value << 8) | static_cast<unsigned char>(response_.Body().at(offset + i));
    }
    return value;
  }

  static constexpr std::size_t kPixels = 6 + 16 + 40;
  static constexpr std::size_t kMask = kPixels + 32 * 32 * 4;

  // Row 0 is the top of the picture; both parts of the bitmap are stored bottom-up.
  unsigned Alpha(int row, int column) const {
    // Alpha is the last of a pixel's four bytes, hence the + 3; the top left pixel's is at 62 + 31
    // * 128 + 3 = 4033.
    return Read(kPixels + ((31 - row) * 32 + column) * 4 + 3, 1);
  }
  bool Masked(int row, int column) const {
    // A mask row takes 4 bytes with the leftmost pixel in the high bit, so column 10 is bit 5 of
    // the row's second byte.
    const unsigned byte = Read(kMask + (31 - row) * 4 + column / 8, 1);
    return (byte >> (7 - column % 8)) & 1;
  }

  http::Response response_;
};

TEST_F(FaviconTest, ServedAsAnIcon) {
  EXPECT_EQ(response_.status, 200u);
  EXPECT_EQ(response_.Header("Content-Type"), "image/x-icon");
  // Headers, colour and mask: 62 + 4096 + 128.
  EXPECT_EQ(response_.Body().size(), 4286u);
}

TEST_F(FaviconTest, HeadersDescribeOne32BitImage) {
  ASSERT_EQ(response_.Body().size(), 4286u);
  struct Field {
    const char* name;
    std::size_t offset;
    int bytes;
    std::uint32_t want;
  };
  for (const Field& field : {
           Field{"reserved", 0, 2, 0},
           Field{"type", 2, 2, 1},
           Field{"count", 4, 2, 1},
           Field{"width", 6, 1, 32},
           Field{"height", 7, 1, 32},
           Field{"palette", 8, 1, 0},
           Field{"entry reserved", 9, 1, 0},
           Field{"planes", 10, 2, 1},
           Field{"bits per pixel", 12, 2, 32},
           Field{"data size", 14, 4, 4264},
           Field{"data offset", 18, 4, 22},
           Field{"info header size", 22, 4, 40},
           Field{"bitmap width", 26, 4, 32},
           Field{"bitmap height (colour and mask)", 30, 4, 64},
           Field{"bitmap planes", 34, 2, 1},
           Field{"bitmap bits per pixel", 36, 2, 32},
           Field{"compression", 38, 4, 0},
       }) {
    EXPECT_EQ(Read(field.offset, field.bytes), field.want) << field.name;
  }
}

TEST_F(FaviconTest, MaskMarksExactlyTheTransparentPixels) {
  ASSERT_EQ(response_.Body().size(), 4286u);
  int transparent = 0, opaque = 0, partial = 0;
  for (int row = 0; row < 32; ++row) {
    for (int column = 0; column < 32; ++column) {
      const unsigned alpha = Alpha(row, column);
      // One hit among a pixel's 64 sample points already gives alpha 4, so a faint edge pixel must
      // stay unmasked.
      EXPECT_EQ(Masked(row, column), alpha == 0) << "row " << row << " column " << column;
      transparent += alpha == 0;
      opaque += alpha == 255;
      partial += alpha != 0 && alpha != 255;
    }
  }
  // A real picture: a transparent surround, a solid lock and smoothed edges.
  EXPECT_GT(transparent, 100);
  EXPECT_GT(opaque, 300);
  EXPECT_GT(partial, 20);
  EXPECT_EQ(Alpha(0, 0), 0u);
  EXPECT_EQ(Alpha(31, 31), 0u);
  // This pixel lies wholly in the body, left of the keyhole, so all its sample points hit.
  EXPECT_EQ(Alpha(24, 8), 255u);
}

}  // namespace
}  // namespace quellmark::service
