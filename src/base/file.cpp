#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quellmark {

std::string FileError::Reason() const { return SystemErrorText(error_number); }

Error FileError::ToError() const {
  return PosixError(std::string(operation) + " " + path, error_number);
}

std::expected<ReadableFile, FileError> ReadableFile::Open(const std::string& path) {
  // A path cut short at a NUL byte would name another file.
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(FileError{"open", path, EINVAL});
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FileError{"open", path, errno});
  return ReadableFile(fd, path);
}

ReadableFile::ReadableFile(ReadableFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

ReadableFile::~ReadableFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::string, FileError> ReadableFile::ReadAll() {
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t count = ::read(fd_, buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileError{"read", path_, errno});
    }
    if (count == 0) return content;
    content.append(buffer, static_cast<std::size_t>(count));
  }
}

std::expected<std::string, FileError> ReadWholeFile(const std::string& path) {
  auto file = ReadableFile::Open(path);
  if (!file) return std::unexpected(file.error());
  return file->ReadAll();
}

}  // namespace quellmark
