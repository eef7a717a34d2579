/*
 * Tests both readers of the configuration file against real files in a temp directory, checking
 * the values that reach the record together with the exact log lines. The fixture sends the global
 * logger into a vector in a fixed text form, so a test can compare everything logged since it
 * began. The cases set the two readers side by side: LoadConfig logs a failure and goes on with
 * what the record holds, while Unpack hands most failures back in silence.
 */
#include "config/config_file.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "log/logger.h"
#include "log/text_form.h"

namespace quellmark::config {
namespace {

// Collects log lines in memory.
class CapturedLines : public log::Output {
 public:
  // The vector is borrowed, so it must outlive the logger's use of this output.
  explicit CapturedLines(std::vector<std::string>& lines) : lines_(lines) {}
  Status Write(std::string_view line) override {
    lines_.emplace_back(line);
    return {};
  }

 private:
  std::vector<std::string>& lines_;
};

// A temp directory to put configuration files in, and the log lines written while
// a test runs.
class ConfigFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "quellmark-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    log::InitDefaultLog();
    log::SetOutput(std::make_unique<CapturedLines>(lines_));
    log::SetForm(std::make_unique<log::TextForm>(false));
  }

  void TearDown() override {
    // Runs before the fixture is destroyed, while lines_, which the capturing output refers to,
    // still exists.
    log::InitDefaultLog();
    std::filesystem::remove_all(dir_);
  }

  // Writes `content` to a file in the temp directory and returns its path.
  std::string File(std::string_view name, std::string_view content) {
    const std::string path = Path(name);
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before the path is returned. Opening it truncates, so a second call with the same name
    // replaces the file.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string Path(std::string_view name) const { return (dir_ / name).string(); }

  // A log line in the text form: level and message.
  static std::string Line(std::string_view level, std::string_view message) {
    return Sprintf("level=%s msg=%q\n", level, message);
  }

  std::filesystem::path dir_;
  std::vector<std::string> lines_;
};

TEST_F(ConfigFileTest, LoadConfigKeepsDefaultsWhenTheFileCannotBeRead) {
  // A directory can be opened for reading and fails only at the read, so the two cases reach
  // different failures.
  struct Case {
    std::string_view name;
    std::string path;
    std::string error;
  } cases[] = {
      {"missing", Path("none.yaml"), "open " + Path("none.yaml") + ": No such file or directory"},
      {"directory", dir_.string(), "read " + dir_.string() + ": Is a directory"},
  };
  for (const Case& c : cases) {
    // Lines gather across the cases, so they are cleared to let each case compare the whole
    // vector.
    lines_.clear();
    Config config = DefaultConfig();
    LoadConfig(c.path, config);
    EXPECT_EQ(lines_, (std::vector<std::string>{
                          Line("error", "Failed to read config file: " + c.error),
                          Line("info", "Use default config"),
                      }))
        << c.name;
    EXPECT_EQ(config.Port, 9219) << c.name;
    EXPECT_EQ(config.Logging.Level, "debug") << c.name;
  }
}

TEST_F(ConfigFileTest, LoadConfigOfAnEmptyFileChangesNothing) {
  const std::string path = File("empty.yaml", "");
  Config config = DefaultConfig();
  LoadConfig(path, config);
  // These are the lines of a full load: LoadConfig looks only at whether decoding failed, not at
  // whether it found a document.
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        Line("info", "Loaded config file from: " + path),
                        Line("info", "CommonConfig file loaded"),
                    }));
  EXPECT_EQ(config.Port, 9219);
  EXPECT_EQ(config.Address, "127.0.0.1");
}

TEST_F(ConfigFileTest, LoadConfigAppliesWhatDecodesDespiteTypeErrors) {
  // The address is valid, but the quotes make the port a string, so one value decodes and the
  // other is a type error.
  const std::string path = File("quoted.yaml", "address: 0.0.0.0\nport: '9100'\n");
  Config config = DefaultConfig();
  LoadConfig(path, config);
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        Line("error",
                             "Failed to parse config file: yaml: unmarshal errors:\n"
                             "  line 2: cannot unmarshal !!str `9100` into int"),
                        Line("info", "Use default config"),
                    }));
  // The record ends up mixed: the port keeps its default while the address comes from the file,
  // even though the log speaks of the default config.
  EXPECT_EQ(config.Port, 9219);
  EXPECT_EQ(config.Address, "0.0.0.0");
}

TEST_F(ConfigFileTest, LoadConfigSyntaxErrorKeepsDefaults) {
  // The address line is well formed; the bracket opened after it is never closed.
  const std::string path = File("broken.yaml", "address: 0.0.0.0\nport: [\n");
  Config config = DefaultConfig();
  LoadConfig(path, config);
  ASSERT_EQ(lines_.size(), 2u);
  // Only the start is compared, which leaves the reported line and the parser's wording open.
  EXPECT_TRUE(lines_[0].starts_with("level=error msg=\"Failed to parse config file: yaml: line "))
      << lines_[0];
  // The valid line ahead of the syntax error was not applied either.
  EXPECT_EQ(config.Address, "127.0.0.1");
}

TEST_F(ConfigFileTest, LoadConfigOverDefaults) {
  const std::string path = File("good.yaml", "port: 9100\nlogging: {level: info}\n");
  Config config = DefaultConfig();
  LoadConfig(path, config);
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        Line("info", "Loaded config file from: " + path),
                        Line("info", "CommonConfig file loaded"),
                    }));
  EXPECT_EQ(config.Port, 9100);
  EXPECT_EQ(config.Logging.Level, "info");
  // A nested mapping replaces only the keys it names, so the default beside them survives.
  EXPECT_EQ(config.Logging.MaxSize, "10MB");
}

TEST_F(ConfigFileTest, UnpackOfAMissingFileSucceedsAndTouchesNothing) {
  const std::string path = Path("none.yaml");
  Config config;
  // A value set beforehand shows that the record is neither filled nor reset.
  config.SSL.DefaultModule = "kept";
  EXPECT_TRUE(Unpack(path, config));
  EXPECT_EQ(config.SSL.DefaultModule, "kept");
  // The log line is the one trace of the missing file, since the status is a success.
  EXPECT_EQ(lines_, std::vector<std::string>{Line("error", path + " file not found")});
}

TEST_F(ConfigFileTest, UnpackFailures) {
  struct Case {
    std::string_view name;
    std::string path;
    std::string error;
  } cases[] = {
      {"no document", File("empty.yaml", "# nothing yet\n"), "EOF"},
      {"directory", dir_.string(), "read " + dir_.string() + ": Is a directory"},
      {"type error", File("quoted.yaml", "port: '9100'\n"),
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `9100` into int"},
  };
  for (const Case& c : cases) {
    Config config;
    const auto unpacked = Unpack(c.path, config);
    ASSERT_FALSE(unpacked) << c.name;
    EXPECT_EQ(unpacked.error().message(), c.error) << c.name;
    // The port key fills a field of Config, yet its type error is reported when decoding into
    // Settings too.
    Settings settings;
    const auto forSettings = Unpack(c.path, settings);
    ASSERT_FALSE(forSettings) << c.name;
    EXPECT_EQ(forSettings.error().message(), c.error) << c.name;
  }
  // These are the caller's to log.
  EXPECT_TRUE(lines_.empty());
}

// A socket file exists for stat but cannot be opened, even by root.
TEST_F(ConfigFileTest, FileThatCannotBeOpened) {
  const std::string path = Path("socket.yaml");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is a short fixed array. The strict comparison leaves room for the terminating zero,
  // which the zeroed struct already supplies.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  // Binding creates the socket file; nothing connects to it, so there is no call to listen.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string error = "open " + path + ": No such device or address";

  Config config = DefaultConfig();
  LoadConfig(path, config);
  EXPECT_EQ(config.Port, 9219);
  const auto unpacked = Unpack(path, config);
  ::close(listener);
  // Checked after the close, since a fatal assertion returns from the test at once and would leave
  // the socket open.
  ASSERT_FALSE(unpacked);
  EXPECT_EQ(unpacked.error().message(), error);

  // The first two lines come from LoadConfig and the last from Unpack, which does log a failed
  // open.
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        Line("error", "Failed to read config file: " + error),
                        Line("info", "Use default config"),
                        Line("error", "Failed to open config file: " + error),
                    }));
}

TEST_F(ConfigFileTest, UnpackReadsEachRecordFromTheSameFile) {
  // One file feeds two records: ssl belongs to Config, while scrape_uri and insecure belong to
  // Settings.
  const std::string path = File("full.yaml",
                                "scrape_uri: http://localhost:8080\n"
                                "insecure: yes\n"
                                "ssl:\n"
                                "  default_module: tcp\n"
                                "  targets: [{name: a, url: 'example.com:443'}]\n"
                                "  modules: {tcp: {prober: tcp}}\n");
  Config config;
  ASSERT_TRUE(Unpack(path, config));
  EXPECT_EQ(config.SSL.DefaultModule, "tcp");
  ASSERT_EQ(config.SSL.Targets.size(), 1u);
  EXPECT_EQ(config.SSL.Targets[0].URL, "example.com:443");
  EXPECT_EQ(config.SSL.Modules.at("tcp").Prober, "tcp");
  EXPECT_EQ(config.Port, 0);  // no defaults

  Settings settings;
  ASSERT_TRUE(Unpack(path, settings));
  EXPECT_EQ(settings.ScrapeUri, "http://localhost:8080");
  // The unquoted word yes in the file decodes as true.
  EXPECT_TRUE(settings.Insecure);

  // An edit reaches the next call.
  File("full.yaml", "ssl: {default_module: https}\n");
  Config again;
  ASSERT_TRUE(Unpack(path, again));
  EXPECT_EQ(again.SSL.DefaultModule, "https");
  // A successful Unpack logs nothing, unlike a successful LoadConfig.
  EXPECT_TRUE(lines_.empty());
}

}  // namespace
}  // namespace quellmark::config
