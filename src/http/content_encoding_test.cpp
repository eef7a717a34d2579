#include "http/content_encoding.h"

#include <gtest/gtest.h>

#include <vector>

namespace quellmark::http {
namespace {

TEST(NegotiateContentCodingTest, GzipOnlyWhenRankedAboveIdentity) {
  constexpr ContentCoding kGzip = ContentCoding::kGzip;
  constexpr ContentCoding kPlain = ContentCoding::kIdentity;
  struct Case {
    std::vector<std::string_view> lines;
    ContentCoding want;
  } cases[] = {
      {{}, kPlain},
      {{"gzip"}, kGzip},
      {{"gzip, identity"}, kPlain},  // a tie keeps the earlier offer, identity
      {{"identity, gzip"}, kPlain},
      {{"*"}, kPlain},
      {{"gzip;q=0"}, kPlain},
      {{"br"}, kPlain},
      {{"identity;q=0.5, gzip"}, kGzip},
      {{"gzip;q=0.8, identity;q=0.5"}, kGzip},
      {{"gzip;q=0.5, *;q=0.8"}, kPlain},
      {{"deflate, gzip;q=1.0, *;q=0.5"}, kGzip},
      {{"  gzip ; q=0.9 ,br"}, kGzip},
      {{"identity;q=0, *;q=0"}, kPlain},  // nothing acceptable: sent uncompressed anyway
      // Every header line counts, in order.
      {{"br", "gzip"}, kGzip},
      {{"gzip", "identity"}, kPlain},
      // A malformed element ends its line; what came before it counts, the next line too.
      {{"br;level=5, gzip"}, kPlain},
      {{"gzip;level=5"}, kPlain},
      {{"gzip;q=0.9;level=5, identity"}, kGzip},
      {{"gzip;q=2"}, kPlain},
      {{"gzip;q=high"}, kPlain},
      {{"gzip identity"}, kGzip},
      {{"br;level=5, gzip", "gzip"}, kGzip},
      {{"GZIP"}, kPlain},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string_view line : c.lines) shown += "[" + std::string(line) + "]";
    EXPECT_EQ(NegotiateContentCoding(c.lines), c.want) << shown;
  }
}

}  // namespace
}  // namespace quellmark::http
