#include "service/exporter.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>

#include "log/logger.h"

namespace quellmark::service {
namespace {

TEST(RunTest, EmptyVersionIsTheBuiltInOne) {
  // A log size that does not parse ends set-up early, before the log leaves standard
  // error and before anything would serve.
  const std::filesystem::path dir = testing::TempDir() + "run_test";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "quellmark.yaml") << "logging:\n  max_size: ten\n";
  const std::string config = "--config=" + (dir / "quellmark.yaml").string();
  const std::array<std::string_view, 2> args{"quellmark", config};
  testing::internal::CaptureStderr();
  const Status ran = service::Run("quellmark", "", args);
  const std::string standardError = testing::internal::GetCapturedStderr();
  log::InitDefaultLog();
  std::filesystem::remove_all(dir);
  EXPECT_FALSE(ran);
  EXPECT_EQ(standardError.substr(0, standardError.find('\n') + 1),
            "level=info msg=\"quellmark version: 1.0.0\\n\"\n");
}

}  // namespace
}  // namespace quellmark::service
