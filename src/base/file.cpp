/*
 * Reads files through a descriptor that ReadableFile owns, building each failure as a FileError
 * that ToError turns into message and reason. ReadWholeFile takes whatever opens, while
 * ReadRegularFile first asks fstat what it has opened and how large it is, and only then reads.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quellmark {

std::string FileError::Reason() const { return SystemErrorText(error_number); }

Error FileError::ToError() const {
  return PosixError(std::string(operation) + " " + path, error_number);
}

std::expected<ReadableFile, FileError> ReadableFile::Open(const std::string& path, int flags) {
  // A path cut short at a NUL byte would name another file.
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(FileError{"open", path, EINVAL});
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return std::unexpected(FileError{"open", path, errno});
  return ReadableFile(fd, path);
}

// Leaves -1 behind, so that the moved-from object's destructor does not close the descriptor a
// second time.
ReadableFile::ReadableFile(ReadableFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

ReadableFile::~ReadableFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::string, FileError> ReadableFile::ReadAll(std::size_t limit) {
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t count = ::read(fd_, buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileError{"read", path_, errno});
    }
    if (count == 0) return content;
    // The content never exceeds the limit, so the subtraction cannot wrap, whereas a sum could
    // overflow at SIZE_MAX. With a limit of 100 and 90 bytes held, 10 more pass and 11 fail.
    if (static_cast<std::size_t>(count) > limit - content.size()) {
      return std::unexpected(FileError{"read", path_, EFBIG});
    }
    content.append(buffer, static_cast<std::size_t>(count));
  }
}

std::expected<std::string, FileError> ReadWholeFile(const std::string& path) {
  auto file = ReadableFile::Open(path);
  if (!file) return std::unexpected(file.error());
  return file->ReadAll();
}

Result<std::string> ReadRegularFile(const std::string& path, std::size_t limit) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer.
  auto file = ReadableFile::Open(path, O_NONBLOCK);
  if (!file) return std::unexpected(file.error().ToError());
  struct stat status;
  // Asks about the open descriptor, not the path, which may name another file by now.
  if (::fstat(file->fd_, &status) != 0)
    return std::unexpected(FileError{"read", path, errno}.ToError());
  if (S_ISDIR(status.st_mode)) return std::unexpected(FileError{"read", path, EISDIR}.ToError());
  if (!S_ISREG(status.st_mode)) return Fail("read " + path + ": not a regular file");
  if (static_cast<std::uintmax_t>(status.st_size) > limit) {
    return std::unexpected(FileError{"read", path, EFBIG}.ToError());
  }
  // The limit applies again here because the file may have grown since fstat.
  auto content = file->ReadAll(limit);
  if (!content) return std::unexpected(content.error().ToError());
  return *std::move(content);
}

}  // namespace quellmark
