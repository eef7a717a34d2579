#include "log/logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log/file_rotator.h"
#include "log/text_form.h"

namespace quellmark::log {
namespace {

// Collects each written line; `fail` makes writes fail.
class RecordingOutput : public Output {
 public:
  RecordingOutput(std::vector<std::string>* lines, bool fail) : lines_(lines), fail_(fail) {}
  Status Write(std::string_view line) override {
    if (fail_) return Fail("disk full");
    lines_->emplace_back(line);
    return {};
  }

 private:
  std::vector<std::string>* lines_;
  bool fail_;
};

class LoggerTest : public ::testing::Test {
 protected:
  void Use(bool terminal, bool failing = false) {
    InitDefaultLog();
    SetForm(std::make_unique<TextForm>(terminal));
    SetOutput(std::make_unique<RecordingOutput>(&lines_, failing));
  }
  void TearDown() override { InitDefaultLog(); }

  std::vector<std::string> lines_;
};

TEST_F(LoggerTest, KeyValueForm) {
  Use(false);
  Infof("%s version: %s\n", "quellmark", "1.0.0");
  Errorf("");
  Logf(Level::kWarning, Fields{{"path", std::string("/a b")}, {"method", std::string("GET")},
                               {"error", Error("boom")}, {"n", std::int64_t{7}}, {"ok", true},
                               {"empty", std::string()}},
       "Failed to write %s", "x");
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[0], "level=info msg=\"quellmark version: 1.0.0\\n\"\n");
  EXPECT_EQ(lines_[1], "level=error\n");
  EXPECT_EQ(lines_[2],
            "level=warning msg=\"Failed to write x\" empty= error=boom method=GET n=7 ok=true "
            "path=\"/a b\"\n");
}

TEST_F(LoggerTest, TerminalForm) {
  Use(true);
  Infof("%s version: %s\n", "quellmark", "1.0.0");
  Logf(Level::kError, Fields{{"b", std::string("x y")}, {"a", std::int64_t{1}}},
       "a message that is longer than the forty-four column field");
  Warningf("w");
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[0], "\x1b[36mINFO\x1b[0m quellmark version: 1.0.0" + std::string(20, ' ') +
                           " \n");
  EXPECT_EQ(lines_[1],
            "\x1b[31mERRO\x1b[0m a message that is longer than the forty-four column field "
            " \x1b[31ma\x1b[0m=1 \x1b[31mb\x1b[0m=\"x y\"\n");
  EXPECT_EQ(lines_[2], "\x1b[33mWARN\x1b[0m w" + std::string(43, ' ') + " \n");
}

TEST_F(LoggerTest, LevelFilterDropsDebugUntilRaised) {
  Use(false);
  Debugf("dropped");
  EXPECT_TRUE(lines_.empty());
  SetLevel(Level::kDebug);
  Debugf("now %d", 5);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "level=debug msg=\"now 5\"\n");
}

TEST_F(LoggerTest, FailedWriteIsReportedAndLoggingGoesOn) {
  Use(false, /*failing=*/true);
  testing::internal::CaptureStderr();
  Infof("lost");
  Infof("lost too");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Failed to write to log, disk full\nFailed to write to log, disk full\n");
}

TEST_F(LoggerTest, LogOutputWritesStandardOutputAsIsAndLogsAtInfo) {
  Use(false);
  testing::internal::CaptureStdout();
  LogOutput("Shutting down %s...", "server");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Shutting down server...");
  EXPECT_EQ(lines_, std::vector<std::string>{"level=info msg=\"Shutting down server...\"\n"});
}

TEST_F(LoggerTest, LevelTable) {
  const std::vector<std::string> unknownLevel = {
      "level=warning msg=\"unknown log level: %s, use default level: warn\"\n",
      "level=warning msg=\"support level is [debug,info,warn]\"\n"};
  const struct {
    const char* text;
    Level filter;          // the least severe level that passes
    const char* reported;  // the lower-cased text in the warning, when there is one
  } cases[] = {
      {"debug", Level::kDebug, nullptr},   {"DEBUG", Level::kDebug, nullptr},
      {"info", Level::kInfo, nullptr},     {"Info", Level::kInfo, nullptr},
      {"INFO", Level::kInfo, nullptr},     {"warn", Level::kWarning, nullptr},
      {"wArN", Level::kWarning, nullptr},  {"Warning", Level::kWarning, "warning"},
      {"error", Level::kWarning, "error"}, {"", Level::kWarning, ""},
      {" info", Level::kWarning, " info"},
  };
  for (const auto& c : cases) {
    Use(false);
    Init(nullptr, c.text);
    std::vector<std::string> expected;
    if (c.reported) {
      for (const std::string& line : unknownLevel) expected.push_back(Sprintf(line, c.reported));
    }
    EXPECT_EQ(lines_, expected) << c.text;
    const int filter = static_cast<int>(c.filter);
    EXPECT_TRUE(Enabled(static_cast<Level>(filter))) << c.text;
    EXPECT_FALSE(Enabled(static_cast<Level>(filter + 1))) << c.text;
    lines_.clear();
  }
}

// The configured form takes over at once: the warnings about the level are the first
// lines of the new output, in the line form, and each line names its logging call.
TEST_F(LoggerTest, InitWithOutputSwitchesToTheLineFormWithCallers) {
  Use(false);
  std::vector<std::string> configured;
  Init(std::make_unique<RecordingOutput>(&configured, false), "warning");
  const int line = __LINE__ + 1;
  Warningf("from %s", "the test");
  Infof("dropped");

  EXPECT_TRUE(lines_.empty());
  ASSERT_EQ(configured.size(), 3u);
  EXPECT_TRUE(configured[0].starts_with("[WARNING] ")) << configured[0];
  EXPECT_TRUE(configured[0].ends_with("]:  unknown log level: warning, use default level: warn\n"))
      << configured[0];
  EXPECT_TRUE(configured[1].ends_with("]:  support level is [debug,info,warn]\n")) << configured[1];
  EXPECT_TRUE(configured[2].ends_with(Sprintf("  [%s:%d]:  from the test\n", __FILE__, line)))
      << configured[2];
}

// Text from outside (a target, a query value, a header, a peer's line, an error that
// quotes them) comes in as an argument: its control characters are escaped, so that one
// call writes one line whatever it holds. The format is the program's own text and
// stays as it is, a final line feed included. The key=value form quotes the whole
// message itself, so it shows the arguments as they were.
TEST_F(LoggerTest, OutsideTextIsEscapedAndOneCallWritesOneLine) {
  using namespace std::string_view_literals;
  const std::string forged = "x\n[ERROR] 2026-01-01T00:00:00Z  [server.cpp:157]:  FORGED\n";
  const struct {
    const char* name;
    std::function<void()> log;
    std::string line_end;  // what the line form writes after "]: "
    std::string text;      // the key=value form's line
  } cases[] = {
      {"an error quoting a target",
       [&] { Errorf("Probe error: %v", Error("dial tcp " + forged + ": missing port")); },
       R"( Probe error: dial tcp x\n[ERROR] 2026-01-01T00:00:00Z  [server.cpp:157]:  FORGED\n: missing port)"
       "\n",
       R"(level=error msg="Probe error: dial tcp x\n[ERROR] 2026-01-01T00:00:00Z  [server.cpp:157]:  FORGED\n: missing port")"
       "\n"},
      {"a STARTTLS peer's bare carriage return",
       [] { Debugf("read line: %s", "220 hello\r[ERROR] FORGED"); },
       R"( read line: 220 hello\r[ERROR] FORGED)" "\n",
       R"(level=debug msg="read line: 220 hello\r[ERROR] FORGED")" "\n"},
      {"a configured name",
       [] { Errorf("Module %s not found and default module is invalid", "a\tb\x1b[2J\x7f"); },
       R"( Module a\tb\x1b[2J\x7f not found and default module is invalid)" "\n",
       R"(level=error msg="Module a\tb\x1b[2J\x7f not found and default module is invalid")"
       "\n"},
      {"a NUL", [] { Infof("%s", "a\0b"sv); }, R"( a\x00b)" "\n",
       R"(level=info msg="a\x00b")" "\n"},
      {"the program's own line feed", [] { Infof("%s version: %s\n", "quellmark", "1.0.0"); },
       " quellmark version: 1.0.0\n\n", R"(level=info msg="quellmark version: 1.0.0\n")" "\n"},
      {"ordinary text", [] { Warningf("%s and %d: %q %x", "C:\\dir caf\xc3\xa9", 5, "q", "\n"); },
       " C:\\dir caf\xc3\xa9 and 5: \"q\" 0a\n",
       R"(level=warning msg="C:\\dir caf)" "\xc3\xa9" R"( and 5: \"q\" 0a")" "\n"},
      {"a client's method and path",
       [] {
         Logf(Level::kError,
              Fields{{"method", std::string("GET\r\nX")}, {"path", std::string("/a\nb")}},
              "Failed to write healthz response to client");
       },
       R"(method=GET\r\nX path=/a\nb  Failed to write healthz response to client)" "\n",
       R"(level=error msg="Failed to write healthz response to client" method="GET\r\nX" )"
       R"(path="/a\nb")" "\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> configured;
    Init(std::make_unique<RecordingOutput>(&configured, false), "debug");
    c.log();
    ASSERT_EQ(configured.size(), 1u) << c.name;
    const std::size_t start = configured[0].find("]: ");
    ASSERT_NE(start, std::string::npos) << configured[0];
    EXPECT_EQ(configured[0].substr(start + 3), c.line_end) << c.name;

    lines_.clear();
    Use(false);
    SetLevel(Level::kDebug);
    c.log();
    EXPECT_EQ(lines_, std::vector<std::string>{c.text}) << c.name;
  }
}

// Many threads log while the file rotates under them and the settings change: every
// line lands whole and exactly once in the current file or a backup. The limits leave
// room for all lines in the files kept, so none is deleted with the oldest backup.
TEST(LoggerConcurrencyTest, ThreadsLoggingThroughRotationsLoseAndSplitNoLine) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::path(::testing::TempDir()) / "logger.XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  const std::string path = (dir / "quellmark.log").string();

  constexpr int kThreads = 6;
  constexpr int kLinesEach = 300;
  // A line is at most 120 bytes besides the caller's path: a quarter of the most that all
  // lines can take rotates at least once and needs at most the five files kept.
  const std::size_t longest_line = 120 + std::strlen(__FILE__);
  const std::size_t max_size = kThreads * kLinesEach * longest_line / 4;
  Init(NewFileRotator(path, max_size, std::chrono::hours(1)), "info");
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLinesEach; ++i) {
          Infof("thread %d line %d of the concurrency test", t, i);
          Debugf("never written");
        }
      });
    }
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) {
        SetReportCaller(i % 2 == 0);
        SetLevel(Level::kInfo);
      }
    });
  }
  InitDefaultLog();

  std::multiset<std::pair<int, int>> seen;
  int files = 0;
  for (const std::string suffix : {"", ".1", ".2", ".3", ".4"}) {
    std::ifstream in(path + suffix);
    if (!in) continue;
    ++files;
    for (std::string line; std::getline(in, line);) {
      int t = -1, i = -1;
      const std::size_t text = line.find("thread ");
      ASSERT_NE(text, std::string::npos) << line;
      ASSERT_EQ(
          std::sscanf(line.c_str() + text, "thread %d line %d of the concurrency test", &t, &i), 2)
          << line;
      EXPECT_TRUE(line.ends_with(" of the concurrency test")) << line;
      EXPECT_TRUE(line.starts_with("[INFO] ")) << line;
      seen.emplace(t, i);
    }
  }
  fs::remove_all(dir);

  EXPECT_GE(files, 2);
  std::multiset<std::pair<int, int>> want;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLinesEach; ++i) want.emplace(t, i);
  }
  EXPECT_EQ(seen, want);
}

}  // namespace
}  // namespace quellmark::log
