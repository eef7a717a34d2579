// The rotating log on disk: the current file, opened for appending at start or
// created afresh, and its numbered backups (PATH.1 the newest). Errors name the
// operation and the path with the system's own text ("open /var/log/x.log: Permission
// denied").
#ifndef QUELLMARK_LOG_LOG_FILES_H_
#define QUELLMARK_LOG_LOG_FILES_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace quellmark::log {

// One open log file, owned: closed when the object goes.
class LogFile {
 public:
  LogFile() = default;                                                    // no file
  LogFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}  // owns `fd`
  LogFile(LogFile&& other) noexcept;
  LogFile& operator=(LogFile&& other) noexcept;
  ~LogFile();

  bool IsOpen() const { return fd_ >= 0; }

  // Writes all of `bytes`, unbuffered, or none of them: a failed write leaves the file
  // as it was. REQUIRES: IsOpen().
  Status Write(std::string_view bytes);

  // Closes the file; it is no longer open afterwards even when closing reports an error.
  Status Close();

 private:
  int fd_ = -1;
  std::string path_;
};

// Creates the directory part of `path` with its missing parents (mode 0755 before the
// umask) when it does not exist. Failures are left to show when the file is opened.
void MakeLogDirectory(const std::string& path);

// Creates `path` empty (truncating a file already there), mode 0666 before the umask.
Result<LogFile> CreateLogFile(const std::string& path);

struct OpenedLogFile {
  LogFile file;
  std::uint64_t size = 0;  // bytes already in the file
  // The last modification of a file that was already there; none for a new file.
  std::optional<std::chrono::system_clock::time_point> modified;
};

// Opens an existing `path` for appending, or creates it when it does not exist.
Result<OpenedLogFile> OpenLogFile(const std::string& path);

// Makes room for a new current file: deletes backup `keep_files` - 1, moves each
// other backup up one number (a gap in the numbering moves up with them) and renames
// `path` to backup 1. Stops at the first step that fails.
Status ShiftToBackups(const std::string& path, int keep_files);

}  // namespace quellmark::log

#endif  // QUELLMARK_LOG_LOG_FILES_H_
