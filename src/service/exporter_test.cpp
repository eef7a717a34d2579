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
  // The log file goes to a scratch directory instead of the built-in path.
  const std::filesystem::path dir = testing::TempDir() + "run_test";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "quellmark.yaml")
      << "logging:\n  log_path: " << (dir / "log").string() << "\n";
  const std::string config = "--config=" + (dir / "quellmark.yaml").string();
  const std::array<std::string_view, 2> args{"quellmark", config};
  testing::internal::CaptureStderr();
  const Status ran = service::Run("quellmark", "", args);
  const std::string standardError = testing::internal::GetCapturedStderr();
  log::InitDefaultLog();
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(ran);
  EXPECT_EQ(standardError.substr(0, standardError.find('\n') + 1),
            "level=info msg=\"quellmark version: 1.0.0\\n\"\n");
}

}  // namespace
}  // namespace quellmark::service
