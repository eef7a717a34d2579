// Error values: every operation that can fail returns its error beside its value.
#ifndef QUELLMARK_BASE_ERROR_H_
#define QUELLMARK_BASE_ERROR_H_

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace quellmark {

// Why an operation failed, in the few words that a failure label shows: a text that
// names no address, port or other value of one attempt, so that a label made of it
// takes few values. Each reason belongs to one entry of the probes' catalogue
// (probe/failure_reasons.h): a fixed reason is its entry's own text; a reason of an
// open family takes its text from outside (the system's words for an error number,
// OpenSSL's reason string) and names its family, whose members are few.
class Reason {
 public:
  // No reason: an error made where no failure label shows it (configuration, logs).
  constexpr Reason() = default;
  // The fixed reason `text`, which lives as long as the program (a constant).
  constexpr explicit Reason(std::string_view text) : entry_(text) {}
  // A reason of the family `family` (a constant, as "<system error>") that reads `text`.
  Reason(std::string_view family, std::string text)
      : entry_(family), text_(std::move(text)), open_(true) {}

  constexpr bool Empty() const { return entry_.empty(); }
  // The catalogue's entry: the fixed reason's text, or the family's name.
  constexpr std::string_view Entry() const { return entry_; }
  // What the failure label shows.
  constexpr std::string_view Text() const { return open_ ? std::string_view(text_) : entry_; }

  friend bool operator==(const Reason&, const Reason&) = default;

 private:
  std::string_view entry_;
  std::string text_;  // of an open family's reason
  bool open_ = false;
};

// The family of the system's own words for an error: an errno value's text, or that of
// an error code of the network library.
inline constexpr std::string_view kSystemReasons = "<system error>";

// A reason of `family` whose text comes from outside: `text` with a leading capital
// lowered where a lower-case letter follows ("Connection refused" gives "connection
// refused", "EE certificate key too weak" stays as it is).
Reason OpenReason(std::string_view family, std::string_view text);

// An error carries the exact message text that the system prints for it and, when it
// is made where a failure label may show it, the reason for that label.
class Error {
 public:
  explicit Error(std::string message, Reason reason = {})
      : message_(std::move(message)), reason_(std::move(reason)) {}

  const std::string& message() const { return message_; }
  const Reason& reason() const { return reason_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  Reason reason_;
};

// The result of an operation that yields a T or fails.
template <typename T>
using Result = std::expected<T, Error>;

// The result of an operation that yields nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message, Reason reason = {}) {
  return std::unexpected<Error>(Error(std::move(message), std::move(reason)));
}

// The system's own text for an errno value, such as "No such file or directory".
std::string SystemErrorText(int error_number);

// An error from a failed system call: "context: <the system's own text>", with that
// text as its reason (kSystemReasons).
Error PosixError(std::string_view context, int error_number);

}  // namespace quellmark

#endif  // QUELLMARK_BASE_ERROR_H_
