#include "service/exporter.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace quellmark::service {
namespace {

TEST(RunTest, EmptyVersionIsTheBuiltInOne) {
  const std::array<std::string_view, 2> args{"quellmark", "--config=/nonexistent/quellmark.yaml"};
  testing::internal::CaptureStderr();
  const Status ran = service::Run("quellmark", "", args);
  const std::string standardError = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ran);
  EXPECT_EQ(standardError.substr(0, standardError.find('\n') + 1),
            "level=info msg=\"quellmark version: 1.0.0\\n\"\n");
}

}  // namespace
}  // namespace quellmark::service
