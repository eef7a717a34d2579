/*
 * Checks the hand-written delimited encoder and the two text forms against the protobuf library.
 * One test parses the delimited output back and compares each message as text, which shows a
 * mismatch by field; another compares the raw bytes with the library's own serialization, which
 * also catches differences that parsing would hide. The text forms are compared with literal
 * strings, and one of these also serves the read-back test.
 */
#include "metrics/proto_writer.h"

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/delimited_message_util.h>
#include <gtest/gtest.h>

#include <cmath>

#include "src/metrics/metrics.pb.h"

namespace quellmark::metrics {
namespace {

namespace client = io::prometheus::client;

// The first family has a sample without labels, so its metric holds a gauge alone; the second
// repeats one label name over two samples, whose order must be kept.
const std::vector<MetricFamily> kFamilies{
    {"ssl_probe_success", "If the probe was a success", {{{}, 1}}},
    {"ssl_tls_version_info",
     "The TLS version used",
     {{{{"version", "TLS 1.2"}}, 1}, {{{"version", "TLS 1.3"}}, -62135596800}}},
};

// The family as the client data model has it, in the library's own text form, so a
// mismatch shows field by field.
std::string modelText(const client::MetricFamily& message) {
  std::string text;
  google::protobuf::TextFormat::PrintToString(message, &text);
  return text;
}

const char* const kSecondFamilyText =
    "name: \"ssl_tls_version_info\"\n"
    "help: \"The TLS version used\"\n"
    "type: GAUGE\n"
    "metric {\n"
    "  label {\n"
    "    name: \"version\"\n"
    "    value: \"TLS 1.2\"\n"
    "  }\n"
    "  gauge {\n"
    "    value: 1\n"
    "  }\n"
    "}\n"
    "metric {\n"
    "  label {\n"
    "    name: \"version\"\n"
    "    value: \"TLS 1.3\"\n"
    "  }\n"
    "  gauge {\n"
    "    value: -62135596800\n"
    "  }\n"
    "}\n";

TEST(ProtoWriterTest, DelimitedReadsBackMessageByMessage) {
  std::string out = "x";  // appends after what is there
  ASSERT_TRUE(AppendProtoDelimited(out, kFamilies));
  ASSERT_EQ(out[0], 'x');

  // Starts one byte in, past the `x`, which would otherwise be read as a message length.
  google::protobuf::io::ArrayInputStream stream(out.data() + 1, static_cast<int>(out.size() - 1));
  std::vector<client::MetricFamily> read;
  for (;;) {
    // A new message each round, since parsing merges into what a message already holds.
    client::MetricFamily message;
    bool clean_eof = false;
    if (!google::protobuf::util::ParseDelimitedFromZeroCopyStream(&message, &stream, &clean_eof)) {
      // The flag is set only when the input ends between messages, so a cut-off last message fails
      // here instead of ending the loop quietly.
      ASSERT_TRUE(clean_eof);
      break;
    }
    read.push_back(std::move(message));
  }
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(modelText(read[0]),
            "name: \"ssl_probe_success\"\nhelp: \"If the probe was a success\"\ntype: GAUGE\n"
            "metric {\n  gauge {\n    value: 1\n  }\n}\n");
  EXPECT_EQ(modelText(read[1]), kSecondFamilyText);
  EXPECT_FALSE(read[1].metric(0).has_timestamp_ms());
}

TEST(ProtoWriterTest, TextFormsOfEachFamily) {
  std::string text;
  // Leaves out the first family so that the output is exactly the shared expected text.
  ASSERT_TRUE(AppendProtoText(text, std::span(kFamilies).subspan(1)));
  EXPECT_EQ(text, kSecondFamilyText);

  std::string compact;
  ASSERT_TRUE(AppendProtoCompactText(compact, kFamilies));
  EXPECT_EQ(
      compact,
      "name: \"ssl_probe_success\" help: \"If the probe was a success\" type: GAUGE "
      "metric { gauge { value: 1 } }\n"
      "name: \"ssl_tls_version_info\" help: \"The TLS version used\" type: GAUGE "
      "metric { label { name: \"version\" value: \"TLS 1.2\" } gauge { value: 1 } } "
      "metric { label { name: \"version\" value: \"TLS 1.3\" } gauge { value: -62135596800 } }\n");
}

// The writer encodes by hand; the library's own encoding of the same message is the
// reference, byte for byte: empty texts, values whose bits matter (-0, NaN), lengths
// whose varints take two and three bytes, and samples in a message beyond 16 KiB.
TEST(ProtoWriterTest, DelimitedBytesAreTheLibrarysEncoding) {
  // The 300-byte help needs a two-byte length, ac 02. Negative zero equals zero in a comparison,
  // so only its sign bit in the output shows that it was kept.
  std::vector<MetricFamily> families{
      {"empty_help", "", {{{{"a", ""}, {"b", "\xc3\xa9\\\"\n"}}, -0.0}, {{}, std::nan("")}}},
      {"long_values", std::string(300, 'h'), {}},
      {"many", "samples", {}},
  };
  families[1].samples.push_back({{{"v", std::string(200, 'x')}}, -62135596800});
  // The count matters: samples take 31, 32 or 33 bytes by the digits of `i`, so 10 * 31 + 90 * 32
  // + 400 * 33 = 16390, and the 17-byte header makes 16407. That is just over the 16383 a two-byte
  // varint can hold; one sample fewer would no longer reach the three-byte length.
  for (int i = 0; i < 500; ++i) {
    families[2].samples.push_back({{{"i", std::to_string(i)}, {"j", "pad"}}, i * 0.5});
  }

  std::string want;
  {
    google::protobuf::io::StringOutputStream stream(&want);
    for (const MetricFamily& family : families) {
      client::MetricFamily message;
      message.set_name(family.name);
      // Set even when empty: a proto2 field that is set is written with length zero, and the
      // writer under test does the same.
      message.set_help(family.help);
      message.set_type(client::GAUGE);
      for (const Sample& sample : family.samples) {
        client::Metric* metric = message.add_metric();
        for (const LabelPair& label : sample.labels) {
          client::LabelPair* pair = metric->add_label();
          pair->set_name(label.name);
          pair->set_value(label.value);
        }
        metric->mutable_gauge()->set_value(sample.value);
      }
      ASSERT_TRUE(google::protobuf::util::SerializeDelimitedToZeroCopyStream(message, &stream));
    }
  }
  std::string got;
  ASSERT_TRUE(AppendProtoDelimited(got, families));
  // One comparison covers the length prefixes, the field order and the values; NaN can be compared
  // here because these are bytes, not doubles.
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace quellmark::metrics
