#include "log/log_files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quellmark::log {
namespace {

namespace fs = std::filesystem;

std::string contentOf(const std::string& path) {
  std::ostringstream content;
  content << std::ifstream(path).rdbuf();
  return content.str();
}

// A limit on the size of files stands in for a full disk: the write that reaches it
// is cut short and the next one refused. Process-wide, for the object's life.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : ignored_(std::signal(SIGXFSZ, SIG_IGN)) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, ignored_);
  }

 private:
  void (*ignored_)(int);
  rlimit saved_{};
};

Result<LogFile> reopen(const std::string& path) {
  auto opened = OpenLogFile(path);
  if (!opened) return std::unexpected(opened.error());
  return std::move(opened->file);
}

TEST(LogFileTest, ALineTheDiskTakesOnlyPartOfLeavesNothingBehind) {
  std::string directory = (fs::path(testing::TempDir()) / "log_files.XXXXXX").string();
  ASSERT_NE(mkdtemp(directory.data()), nullptr);
  const std::string path = directory + "/quellmark.log";
  // A file made now, and one found from an earlier run and reopened for appending.
  for (const bool reopened : {false, true}) {
    auto file = reopened ? reopen(path) : CreateLogFile(path);
    ASSERT_TRUE(file) << file.error().message();
    if (!reopened) {
      ASSERT_TRUE(file->Write("first line\n"));
    }
    {
      const FileSizeLimit limit(reopened ? 32 : 16);
      const Status cut = file->Write("a line cut short by the limit\n");
      ASSERT_FALSE(cut);
      EXPECT_EQ(cut.error().message(), "write: File too large");
      EXPECT_EQ(contentOf(path), reopened ? "first line\nnext line\n" : "first line\n");
    }
    if (!reopened) {
      ASSERT_TRUE(file->Write("next line\n"));
    }
    EXPECT_EQ(contentOf(path), "first line\nnext line\n");
  }
  fs::remove_all(directory);
}

}  // namespace
}  // namespace quellmark::log
