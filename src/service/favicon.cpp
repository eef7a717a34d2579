#include "service/favicon.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

namespace quellmark::service {
namespace {

constexpr int kSize = 32;
// Each pixel is the average of kSamples x kSamples points, which anti-aliases the
// curved edges; the share of points that hit the lock becomes the pixel's alpha.
constexpr int kSamples = 8;

struct Colour {
  double r, g, b;
};

Colour mix(Colour from, Colour to, double t) {
  t = std::clamp(t, 0.0, 1.0);
  return {from.r + (to.r - from.r) * t, from.g + (to.g - from.g) * t, from.b + (to.b - from.b) * t};
}

constexpr Colour kShackleLight{206, 212, 226};
constexpr Colour kShackleDark{128, 138, 162};
constexpr Colour kShackleRim{72, 80, 104};
constexpr Colour kGradientStart{0x6e, 0x7d, 0xff};  // the landing page's background
constexpr Colour kGradientEnd{0x00, 0xb5, 0xe2};
constexpr Colour kOutline{38, 44, 110};
constexpr Colour kKeyhole{255, 255, 255};

bool inRoundedRect(double x, double y, double left, double top, double right, double bottom,
                   double radius) {
  if (x < left || x > right || y < top || y > bottom) return false;
  const double nearestX = std::clamp(x, left + radius, right - radius);
  const double nearestY = std::clamp(y, top + radius, bottom - radius);
  return std::hypot(x - nearestX, y - nearestY) <= radius;
}

// The lock in a 32x32 field, y growing downwards: the colour of the point (x, y), or
// nothing where the icon is transparent. Earlier tests lie on top of later ones.
std::optional<Colour> padlockAt(double x, double y) {
  // The keyhole: a round top over a slot that widens downwards.
  constexpr double kHoleX = 16, kHoleY = 20.5, kHoleRadius = 2.75, kSlotEnd = 26.5;
  const double belowHole = y - kHoleY;
  const bool inHoleTop = std::hypot(x - kHoleX, belowHole) <= kHoleRadius;
  const bool inSlot =
      belowHole >= 0 && y <= kSlotEnd && std::abs(x - kHoleX) <= 1.1 + 0.08 * belowHole;
  if (inHoleTop || inSlot) return kKeyhole;
  // The body: a rounded block with a dark rim, so that it stands out on light and dark
  // tab bars alike.
  constexpr double kLeft = 4, kTop = 14.5, kRight = 28, kBottom = 30.5, kRim = 1;
  if (inRoundedRect(x, y, kLeft + kRim, kTop + kRim, kRight - kRim, kBottom - kRim, 3)) {
    return mix(kGradientStart, kGradientEnd, ((x - kLeft) + (y - kTop)) / 36);
  }
  if (inRoundedRect(x, y, kLeft, kTop, kRight, kBottom, 4)) return kOutline;
  // The shackle: a half ring over the body whose legs run down into it, with a dark
  // rim along both edges for the same reason as the body's.
  constexpr double kRingX = 16, kRingY = 13, kOuter = 9, kInner = 5.5, kShackleRimWidth = 0.9;
  const double fromRing = y <= kRingY ? std::hypot(x - kRingX, y - kRingY) : std::abs(x - kRingX);
  if (y > kTop + kRim || fromRing < kInner || fromRing > kOuter) return std::nullopt;
  if (fromRing < kInner + kShackleRimWidth || fromRing > kOuter - kShackleRimWidth) {
    return kShackleRim;
  }
  return mix(kShackleLight, kShackleDark, (y - 4) / 12);
}

struct Pixel {
  std::uint8_t b, g, r, a;
};

// Top row first.
std::array<Pixel, kSize * kSize> drawPadlock() {
  std::array<Pixel, kSize * kSize> pixels{};
  for (int row = 0; row < kSize; ++row) {
    for (int column = 0; column < kSize; ++column) {
      Colour sum{0, 0, 0};
      int hits = 0;
      for (int i = 0; i < kSamples; ++i) {
        for (int j = 0; j < kSamples; ++j) {
          const auto colour = padlockAt(column + (j + 0.5) / kSamples, row + (i + 0.5) / kSamples);
          if (!colour) continue;
          sum = {sum.r + colour->r, sum.g + colour->g, sum.b + colour->b};
          ++hits;
        }
      }
      if (hits == 0) continue;  // fully transparent: all zero
      // Straight (not premultiplied) alpha: the colour is the mean of the points hit.
      const auto channel = [&](double total) {
        return static_cast<std::uint8_t>(std::lround(total / hits));
      };
      pixels[row * kSize + column] = {
          channel(sum.b), channel(sum.g), channel(sum.r),
          static_cast<std::uint8_t>(std::lround(255.0 * hits / (kSamples * kSamples)))};
    }
  }
  return pixels;
}

void appendLittleEndian(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// One 32-bit image in an ICO file: header, directory entry, then the bitmap with its
// height doubled to count the AND mask, both stored bottom row first. Every pixel row
// is 128 bytes and every mask row 32 bits, so no row needs padding.
std::string encodeIcon(const std::array<Pixel, kSize * kSize>& pixels) {
  constexpr std::uint32_t kInfoHeaderSize = 40;
  constexpr std::uint32_t kColourBytes = kSize * kSize * 4;
  constexpr std::uint32_t kMaskBytes = kSize * kSize / 8;
  constexpr std::uint32_t kImageOffset = 6 + 16;
  std::string out;
  // ICONDIR: reserved, type 1 (icon), one image.
  appendLittleEndian(out, 0, 2);
  appendLittleEndian(out, 1, 2);
  appendLittleEndian(out, 1, 2);
  // ICONDIRENTRY: width, height, no palette, reserved, planes, bits per pixel, size, offset.
  appendLittleEndian(out, kSize, 1);
  appendLittleEndian(out, kSize, 1);
  appendLittleEndian(out, 0, 1);
  appendLittleEndian(out, 0, 1);
  appendLittleEndian(out, 1, 2);
  appendLittleEndian(out, 32, 2);
  appendLittleEndian(out, kInfoHeaderSize + kColourBytes + kMaskBytes, 4);
  appendLittleEndian(out, kImageOffset, 4);
  // BITMAPINFOHEADER, uncompressed.
  appendLittleEndian(out, kInfoHeaderSize, 4);
  appendLittleEndian(out, kSize, 4);
  appendLittleEndian(out, 2 * kSize, 4);
  appendLittleEndian(out, 1, 2);
  appendLittleEndian(out, 32, 2);
  appendLittleEndian(out, 0, 4);  // BI_RGB
  appendLittleEndian(out, kColourBytes + kMaskBytes, 4);
  for (int i = 0; i < 4; ++i) appendLittleEndian(out, 0, 4);  // resolution, palette
  for (int row = kSize - 1; row >= 0; --row) {
    for (int column = 0; column < kSize; ++column) {
      const Pixel& pixel = pixels[row * kSize + column];
      out += static_cast<char>(pixel.b);
      out += static_cast<char>(pixel.g);
      out += static_cast<char>(pixel.r);
      out += static_cast<char>(pixel.a);
    }
  }
  // The AND mask marks transparent pixels for readers that ignore alpha; its leftmost
  // pixel is the high bit of a row's first byte.
  for (int row = kSize - 1; row >= 0; --row) {
    for (int first = 0; first < kSize; first += 8) {
      unsigned bits = 0;
      for (int bit = 0; bit < 8; ++bit) {
        if (pixels[row * kSize + first + bit].a == 0) bits |= 0x80u >> bit;
      }
      out += static_cast<char>(bits);
    }
  }
  return out;
}

const std::string& iconBytes() {
  static const std::string* const bytes = new std::string(encodeIcon(drawPadlock()));
  return *bytes;
}

}  // namespace

Favicon::Favicon() : body_(iconBytes()) {}

void Favicon::ServeHTTP(const http::Request&, http::Response& response) const {
  response.status = 200;
  response.SetHeader("Content-Type", "image/x-icon");
  response.static_body = body_;
}

}  // namespace quellmark::service
