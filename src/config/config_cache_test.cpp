/*
 * Tests that reads through the cache decode a settled file once per version, decode a freshly
 * written one on every call, and remember no failure. Each test writes YAML into its own temp
 * directory, dates it back where it should count as settled, and then compares the record pointers
 * or the values that come back.
 */
#include "config/config_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace quellmark::config {
namespace {

class ConfigFileCacheTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "quellmark-XXXXXX").string();
    // mkdtemp fills in the X's in place, so pattern names the new directory afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "quellmark.yaml").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes the file; with `age`, dates its modification that many seconds back.
  void Write(std::string_view content, int age = 0) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
    if (age == 0) return;
    const timespec past{std::time(nullptr) - age, 0};
    const timespec times[2] = {past, past};
    ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  }

  std::filesystem::path dir_;
  std::string path_;
  ConfigFileCache cache_;
};

TEST_F(ConfigFileCacheTest, DecodesEachVersionOfASettledFileOnce) {
  Write("port: 1001\n", 60);
  auto first = cache_.Read(path_);
  auto again = cache_.Read(path_);
  ASSERT_TRUE(first && again);
  // The same pointer shows that the second call decoded nothing.
  EXPECT_EQ(first->get(), again->get());
  EXPECT_EQ((*first)->Port, 1001);

  // Same size, other content and time: another version.
  Write("port: 1002\n", 30);
  auto edited = cache_.Read(path_);
  ASSERT_TRUE(edited);
  EXPECT_EQ((*edited)->Port, 1002);
  EXPECT_EQ((*first)->Port, 1001) << "a record handed out never changes";
}

TEST_F(ConfigFileCacheTest, DecodesAFileWrittenJustNowOnEveryRead) {
  Write("port: 1001\n");
  auto first = cache_.Read(path_);
  auto again = cache_.Read(path_);
  ASSERT_TRUE(first && again);
  // Both records are still held here, so different pointers mean two decodes and not a reused
  // address.
  EXPECT_NE(first->get(), again->get());
  EXPECT_EQ((*again)->Port, 1001);
}

TEST_F(ConfigFileCacheTest, KeepsNoFailure) {
  Write("port: [\n", 60);
  // The file is old enough to be settled, so it is the failed decode alone that keeps it from
  // being remembered.
  EXPECT_FALSE(cache_.Read(path_));
  Write("port: 1003\n", 30);
  auto fixed = cache_.Read(path_);
  ASSERT_TRUE(fixed);
  EXPECT_EQ((*fixed)->Port, 1003);

  // A missing file reads as an empty configuration, as Unpack has it.
  std::filesystem::remove(path_);
  // With no file there is no version to compare, so the record remembered for port 1003 is passed
  // over.
  auto missing = cache_.Read(path_);
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)->Port, 0);
}

}  // namespace
}  // namespace quellmark::config
