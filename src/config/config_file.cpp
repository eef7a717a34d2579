#include "config/config_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "config/yaml_decoder.h"
#include "log/logger.h"

namespace quellmark::config {
namespace {

// An open file descriptor, closed on every way out of the scope that holds it.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&&) = delete;
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }

  int fd() const { return fd_; }

 private:
  int fd_;
};

Result<File> openForReading(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(PosixError("open " + path, errno));
  return File(fd);
}

// Reads to the end. A directory opens fine and fails here, with EISDIR.
Result<std::string> readAll(const File& file, const std::string& path) {
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t count = ::read(file.fd(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PosixError("read " + path, errno));
    }
    if (count == 0) return content;
    content.append(buffer, static_cast<std::size_t>(count));
  }
}

Result<std::string> readFile(const std::string& path) {
  auto file = openForReading(path);
  if (!file) return std::unexpected(file.error());
  return readAll(*file, path);
}

template <typename Record>
Status unpack(std::string_view path, Record& out) {
  const std::string name(path);
  struct stat info;
  if (::stat(name.c_str(), &info) != 0) {
    log::Errorf("%s file not found", path);
    return {};
  }
  const auto file = openForReading(name);
  if (!file) {
    log::Errorf("Failed to open config file: %v", file.error());
    return std::unexpected(file.error());
  }
  const auto text = readAll(*file, name);
  if (!text) return std::unexpected(text.error());

  const auto decoded = DecodeYAML(*text, out);
  if (!decoded) return std::unexpected(decoded.error());
  if (*decoded == Document::kNone) return Fail("EOF");
  return {};
}

}  // namespace

void LoadConfig(std::string_view path, Config& config) {
  const auto text = readFile(std::string(path));
  if (!text) {
    log::Errorf("Failed to read config file: %v", text.error());
    log::Infof("Use default config");
    return;
  }
  if (const auto decoded = DecodeYAML(*text, config); !decoded) {
    log::Errorf("Failed to parse config file: %v", decoded.error());
    log::Infof("Use default config");
    return;
  }
  log::Infof("Loaded config file from: %s", path);
  log::Infof("CommonConfig file loaded");
}

Status Unpack(std::string_view path, Config& out) { return unpack(path, out); }

Status Unpack(std::string_view path, Settings& out) { return unpack(path, out); }

}  // namespace quellmark::config
