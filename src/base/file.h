// Reading whole files, with errors that name the operation and the path the way the
// system reports them ("open /etc/x.yaml: No such file or directory").
#ifndef QUELLMARK_BASE_FILE_H_
#define QUELLMARK_BASE_FILE_H_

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
  static std::expected<ReadableFile, FileError> Open(const std::string& path);

  ReadableFile(ReadableFile&& other) noexcept;
  ReadableFile& operator=(ReadableFile&&) = delete;
  ~ReadableFile();

  // Reads from the current position to the end. A directory opens fine and fails here.
  std::expected<std::string, FileError> ReadAll();

 private:
  ReadableFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_;
  std::string path_;
};

// Open and ReadAll in one.
std::expected<std::string, FileError> ReadWholeFile(const std::string& path);

}  // namespace quellmark

#endif  // QUELLMARK_BASE_FILE_H_
