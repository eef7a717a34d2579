#include "metrics/proto_writer.h"

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/delimited_message_util.h>
#include <gtest/gtest.h>

#include "src/metrics/metrics.pb.h"

namespace quellmark::metrics {
namespace {

namespace client = io::prometheus::client;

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

  google::protobuf::io::ArrayInputStream stream(out.data() + 1, static_cast<int>(out.size() - 1));
  std::vector<client::MetricFamily> read;
  for (;;) {
    client::MetricFamily message;
    bool clean_eof = false;
    if (!google::protobuf::util::ParseDelimitedFromZeroCopyStream(&message, &stream, &clean_eof)) {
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

}  // namespace
}  // namespace quellmark::metrics
