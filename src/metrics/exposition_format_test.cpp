/*
 * Runs Accept values through NegotiateFormat. The table test compares the whole Content-Type,
 * which covers format and escaping in one string, and the second test checks the Format value that
 * selects the writer.
 */
#include "metrics/exposition_format.h"

#include <gtest/gtest.h>

namespace quellmark::metrics {
namespace {

// Has no encoding parameter, so by itself it selects nothing; the cases append the encoding they
// need.
constexpr std::string_view kProtoRange =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily";

TEST(NegotiateFormatTest, PicksTheMostPreferredKnownFormat) {
  // Ends without a quality, so that rows can append ";q=" and a number to it or leave it at the
  // default of 1.
  const std::string delimited = std::string(kProtoRange) + ";encoding=delimited";
  struct Case {
    std::string accept;
    std::string content_type;
  } cases[] = {
      {"", "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"},
      {delimited,
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=delimited; escaping=underscores"},
      {std::string(kProtoRange) + ";encoding=text",
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=text; escaping=underscores"},
      {std::string(kProtoRange) + "; encoding=compact-text ; escaping=dots",
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=compact-text; escaping=dots"},
      // A version the writer does not have does not select, but its escaping counts.
      {"text/plain;version=1.0.0;escaping=allow-utf-8",
       "text/plain; version=0.0.4; charset=utf-8; escaping=allow-utf-8"},
      {"text/plain;version=0.0.4",
       "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"},
      // Higher quality first, whatever the order in the header.
      {"text/plain;q=0.5," + delimited + ";q=0.7",
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=delimited; escaping=underscores"},
      {delimited + ";q=0.5,text/plain;q=0.7",
       "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"},
      // Equal quality: concrete types before wildcards, then header order.
      // (The wildcard's escaping would count if it were walked first.)
      {"*/*;escaping=values," + delimited,
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=delimited; escaping=underscores"},
      {"text/*;escaping=values,text/plain",
       "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"},
      {"*/*;escaping=values,text/*;escaping=dots;q=1,application/json",
       "text/plain; version=0.0.4; charset=utf-8; escaping=values"},
      {"text/plain," + delimited, "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"},
      // The escaping of a range walked before the one that selects still counts.
      {"text/html;escaping=values;q=0.9,text/plain;q=0.8",
       "text/plain; version=0.0.4; charset=utf-8; escaping=values"},
      {"text/plain;escaping=unknown",
       "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"},
      // Not selecting: another message, an unknown encoding, a bare type.
      {"application/vnd.google.protobuf;proto=other.Message;encoding=delimited",
       "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"},
      {std::string(kProtoRange) + ";encoding=json",
       "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"},
      {"application/openmetrics-text;version=1.0.0,application/json,*",
       "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"},
      {"garbage;;;,,=", "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"},
  };
  for (const Case& c : cases) {
    // Streaming the Accept value names the failing row, and a non-fatal check lets the remaining
    // rows run.
    EXPECT_EQ(NegotiateFormat(c.accept).ContentType(), c.content_type) << c.accept;
  }
}

// The table test cannot notice two encodings with swapped Format values. NegotiateFormat would
// turn the name "text" into the wrong format, and ContentType would turn that same format back
// into "text", so the string would still match. Comparing the enumerators directly catches this.
TEST(NegotiateFormatTest, TellsTheWriterWhichEncoding) {
  EXPECT_EQ(NegotiateFormat("").format, Format::kText);
  EXPECT_EQ(NegotiateFormat(std::string(kProtoRange) + ";encoding=delimited").format,
            Format::kProtoDelimited);
  EXPECT_EQ(NegotiateFormat(std::string(kProtoRange) + ";encoding=text").format,
            Format::kProtoText);
  EXPECT_EQ(NegotiateFormat(std::string(kProtoRange) + ";encoding=compact-text").format,
            Format::kProtoCompactText);
}

}  // namespace
}  // namespace quellmark::metrics
