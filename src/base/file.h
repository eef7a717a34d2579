// Reading whole files, with errors that name the operation and the path the way the
// system reports them ("open /etc/x.yaml: No such file or directory").
#ifndef QUELLMARK_BASE_FILE_H_
#define QUELLMARK_BASE_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace quellmark {

// Why a file could not be read: the operation, the path and the system's error.
struct FileError {
  const char* operation;  // "open" or "read"
  std::string path;
  int error_number;

  // The system's own text, such as "No such file or directory".
  std::string Reason() const;
  // "open PATH: reason".
  Error ToError() const;
};

// A file opened for reading; closed when the object goes.
class ReadableFile {
 public:
  // `flags` are added to O_RDONLY | O_CLOEXEC.
  static std::expected<ReadableFile, FileError> Open(const std::string& path, int flags = 0);

  ReadableFile(ReadableFile&& other) noexcept;
  ReadableFile& operator=(ReadableFile&&) = delete;
  ~ReadableFile();

  // Reads from the current position to the end. A directory opens fine and fails here,
  // and so does a file longer than `limit` bytes (EFBIG, "File too large").
  std::expected<std::string, FileError> ReadAll(std::size_t limit = SIZE_MAX);

 private:
  friend Result<std::string> ReadRegularFile(const std::string& path, std::size_t limit);
  ReadableFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_;
  std::string path_;
};

// Open and ReadAll in one.
std::expected<std::string, FileError> ReadWholeFile(const std::string& path);

// The content of `path` when it is a regular file of at most `limit` bytes. For files
// that a running service reads again whenever they change: a FIFO or a device would
// hold the reading thread (a FIFO until a writer comes, /dev/zero for ever), and a file
// of any size would take as long and as much memory as it is large. Fails with
// "read PATH: not a regular file", "read PATH: File too large", or for a
// directory "read PATH: Is a directory".
Result<std::string> ReadRegularFile(const std::string& path, std::size_t limit);

}  // namespace quellmark

#endif  // QUELLMARK_BASE_FILE_H_
