// The log file behind the configured logger. Everything written goes to one file,
// which is rotated before a write once it has grown past a size limit or has been in
// use for longer than an age limit. Rotation keeps the current file and four numbered
// backups, PATH.1 (the newest) to PATH.4, and deletes the oldest.
//
// A rotator is not thread-safe: the logger is its only caller and writes one line at
// a time under its own lock.
#ifndef QUELLMARK_LOG_FILE_ROTATOR_H_
#define QUELLMARK_LOG_FILE_ROTATOR_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/error.h"
#include "log/log_files.h"
#include "log/logger.h"

namespace quellmark::log {

// Files kept, the current one included.
inline constexpr int kKeepFiles = 5;

// The clocks a rotator reads, as static functions so that tests can substitute their
// own type at no cost to the real one.
struct SystemClocks {
  static std::chrono::steady_clock::time_point SteadyNow() {
    return std::chrono::steady_clock::now();
  }
  static std::chrono::system_clock::time_point WallNow() {
    return std::chrono::system_clock::now();
  }
};

template <typename Clocks>
class BasicFileRotator final : public Output {
 public:
  // `max_size` is in bytes; no file grows to 2^63 bytes, so a limit that large never
  // rotates. Opens no file: the first Write does.
  BasicFileRotator(std::string path, std::uint64_t max_size, std::chrono::nanoseconds max_age)
      : path_(std::move(path)), max_size_(max_size), max_age_(max_age) {}

  // Writes `line` whole with one write, after rotating when the current file is over
  // a limit, so the line that crosses the size limit is the last of its file. On an
  // error the line is lost and the next write tries again. A failed open or rotation
  // leaves no file open, so that write opens the file afresh (appending to it when it
  // is still there) and logging resumes once the cause is gone.
  Status Write(std::string_view line) override {
    if (!current_.IsOpen()) {
      if (auto opened = setupCurrent(); !opened) return opened;
    }
    if (shouldRotate()) {
      if (auto rotated = rotate(); !rotated) return rotated;
    }
    if (auto written = current_.Write(line); !written) return written;
    size_ += line.size();
    return {};
  }

 private:
  // A file this process started is timed by the monotonic clock; one found at start
  // only has its modification time, which only the wall clock can be compared with.
  using Start =
      std::variant<std::chrono::steady_clock::time_point, std::chrono::system_clock::time_point>;

  Status setupCurrent() {
    auto opened = OpenLogFile(path_);
    if (!opened) return std::unexpected(opened.error());
    current_ = std::move(opened->file);
    size_ = opened->size;
    start_ = opened->modified ? Start(*opened->modified) : Start(Clocks::SteadyNow());
    return {};
  }

  // Both limits are strict: a file of exactly max_size bytes, or exactly max_age old,
  // stays. The clock is read only when the size does not decide.
  bool shouldRotate() const {
    if (size_ > max_size_) return true;
    const auto* ownStart = std::get_if<std::chrono::steady_clock::time_point>(&start_);
    const std::chrono::nanoseconds age =
        ownStart ? Clocks::SteadyNow() - *ownStart
                 : Clocks::WallNow() - std::get<std::chrono::system_clock::time_point>(start_);
    return age > max_age_;
  }

  Status rotate() {
    if (auto closed = current_.Close(); !closed) return closed;
    if (auto shifted = ShiftToBackups(path_, kKeepFiles); !shifted) return shifted;
    auto created = CreateLogFile(path_);
    if (!created) return std::unexpected(created.error());
    current_ = std::move(*created);
    size_ = 0;
    start_ = Clocks::SteadyNow();
    return {};
  }

  const std::string path_;
  const std::uint64_t max_size_;
  const std::chrono::nanoseconds max_age_;

  LogFile current_;
  std::uint64_t size_ = 0;  // bytes in the current file, as counted here
  Start start_;             // when the current file counts as started
};

using FileRotator = BasicFileRotator<SystemClocks>;

// Makes the rotator for the log file at `path`, creating the file's directory (with
// its parents) when it is missing. Never fails: a directory that could not be made
// shows as an error of the first write.
template <typename Clocks = SystemClocks>
std::unique_ptr<BasicFileRotator<Clocks>> NewFileRotator(std::string path, std::uint64_t max_size,
                                                         std::chrono::nanoseconds max_age) {
  MakeLogDirectory(path);
  return std::make_unique<BasicFileRotator<Clocks>>(std::move(path), max_size, max_age);
}

}  // namespace quellmark::log

#endif  // QUELLMARK_LOG_FILE_ROTATOR_H_
