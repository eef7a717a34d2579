// Error values: every operation that can fail returns its error beside its value.
#ifndef QUELLMARK_BASE_ERROR_H_
#define QUELLMARK_BASE_ERROR_H_

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace quellmark {

// An error carries the exact message text that the system prints for it.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
};

// The result of an operation that yields a T or fails.
template <typename T>
using Result = std::expected<T, Error>;

// The result of an operation that yields nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// The system's own text for an errno value, such as "No such file or directory".
std::string SystemErrorText(int error_number);

// An error from a failed system call: "context: <the system's own text>".
Error PosixError(std::string_view context, int error_number);

}  // namespace quellmark

#endif  // QUELLMARK_BASE_ERROR_H_
