#include "log/log_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/fd_write.h"

namespace quellmark::log {
namespace {

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string backupPath(const std::string& path, int number) {
  return path + "." + std::to_string(number);
}

std::chrono::system_clock::time_point modificationTime(const struct stat& info) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec) +
          std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

}  // namespace

LogFile::LogFile(LogFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

LogFile& LogFile::operator=(LogFile&& other) noexcept {
  if (this != &other) {
    if (IsOpen()) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

LogFile::~LogFile() {
  if (IsOpen()) ::close(fd_);
}

Status LogFile::Write(std::string_view bytes) {
  // The end, not the current offset: a file reopened for appending sits at offset 0
  // until its first write, and cutting back to there would lose the whole file.
  const off_t start = ::lseek(fd_, 0, SEEK_END);
  Status written = WriteAll(fd_, bytes);
  // A full disk can take part of a line before it refuses the rest; the part would be
  // glued to the next line written, so the file goes back to where the line began.
  if (!written && start >= 0 && ::ftruncate(fd_, start) == 0) ::lseek(fd_, start, SEEK_SET);
  return written;
}

Status LogFile::Close() {
  // Linux releases the descriptor even when close fails, so it must not be closed again.
  const int closed = ::close(std::exchange(fd_, -1));
  if (closed != 0) return std::unexpected(PosixError("close " + path_, errno));
  return {};
}

void MakeLogDirectory(const std::string& path) {
  const std::string directory = directoryOf(path);
  struct stat info;
  if (::stat(directory.c_str(), &info) == 0 || errno != ENOENT) return;
  // Each prefix in turn; the parents that exist already refuse with EEXIST.
  for (std::size_t slash = directory.find('/', 1);; slash = directory.find('/', slash + 1)) {
    ::mkdir(directory.substr(0, slash).c_str(), 0755);
    if (slash == std::string::npos) break;
  }
}

Result<LogFile> CreateLogFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(PosixError("open " + path, errno));
  return LogFile(fd, path);
}

Result<OpenedLogFile> OpenLogFile(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    if (errno != ENOENT) return std::unexpected(PosixError("stat " + path, errno));
    auto created = CreateLogFile(path);
    if (!created) return std::unexpected(created.error());
    return OpenedLogFile{std::move(*created), 0, std::nullopt};
  }
  // A restart carries on with the file it finds, its age counted from its last write.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return std::unexpected(PosixError("open " + path, errno));
  return OpenedLogFile{LogFile(fd, path), static_cast<std::uint64_t>(info.st_size),
                       modificationTime(info)};
}

Status ShiftToBackups(const std::string& path, int keep_files) {
  for (int number = keep_files - 1; number >= 1; --number) {
    const std::string backup = backupPath(path, number);
    struct stat info;
    if (::stat(backup.c_str(), &info) != 0) continue;
    if (number == keep_files - 1) {
      if (std::remove(backup.c_str()) != 0) {
        return std::unexpected(PosixError("remove " + backup, errno));
      }
      continue;
    }
    const std::string older = backupPath(path, number + 1);
    if (::rename(backup.c_str(), older.c_str()) != 0) {
      return std::unexpected(PosixError("rename " + backup + " " + older, errno));
    }
  }
  const std::string newest = backupPath(path, 1);
  if (::rename(path.c_str(), newest.c_str()) != 0) {
    return std::unexpected(PosixError("rename " + path + " " + newest, errno));
  }
  return {};
}

}  // namespace quellmark::log
