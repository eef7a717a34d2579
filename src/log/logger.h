// The process-wide leveled logger.
//
// Every part of the service logs through the free functions below. The logger has a
// level filter, an output (a byte sink), a form (how an entry becomes one line) and a
// caller-reporting switch. Logging calls are safe from any thread at any time: the
// level filter is one atomic read, so a call that does not pass costs no lock and
// builds no message; a passing call formats and writes its line under the logger's
// mutex, so the output sees one whole line per write, one write at a time.
#ifndef QUELLMARK_LOG_LOGGER_H_
#define QUELLMARK_LOG_LOGGER_H_

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace quellmark::log {

// Levels, most severe first; the numbers order them.
enum class Level : int { kError = 2, kWarning = 3, kInfo = 4, kDebug = 5 };

// "error", "warning", "info" or "debug".
std::string_view LevelWord(Level level);

// A key/value pair attached to one entry.
struct Field {
  std::string key;
  std::variant<std::string, bool, std::int64_t, Error> value;
};
using Fields = std::vector<Field>;

// The source position of a logging statement.
struct Caller {
  std::string_view file;
  std::uint_least32_t line;
};

// What a logging call hands to the form.
struct Entry {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view message;
  std::span<const Field> fields;
  std::optional<Caller> caller;  // set only while caller reporting is on
};

// Turns one entry into the bytes of one line.
class Form {
 public:
  virtual ~Form() = default;
  virtual void Format(const Entry& entry, std::string& out) const = 0;
};

// Receives each formatted line with one call.
class Output {
 public:
  virtual ~Output() = default;
  virtual Status Write(std::string_view line) = 0;
};

// A format text together with the position of the statement that logs it. Converting
// a literal at the call site records that call site.
struct FormatAt {
  template <typename Text>
    requires std::convertible_to<const Text&, std::string_view>
  FormatAt(const Text& text, std::source_location where = std::source_location::current())
      : text(text), where(where) {}

  std::string_view text;
  std::source_location where;
};

// Whether a call at `level` passes the level filter.
bool Enabled(Level level);

// Writes one entry with an already built message; the functions below call it.
void Emit(Level level, std::string_view message, std::span<const Field> fields,
          const std::source_location& where);

template <typename... Args>
void Logf(Level level, const Fields& fields, FormatAt format, const Args&... args) {
  if (!Enabled(level)) return;
  Emit(level, Sprintf(format.text, args...), fields, format.where);
}

template <typename... Args>
void Logf(Level level, FormatAt format, const Args&... args) {
  if (!Enabled(level)) return;
  Emit(level, Sprintf(format.text, args...), {}, format.where);
}

template <typename... Args>
void Errorf(FormatAt format, const Args&... args) {
  Logf(Level::kError, format, args...);
}

template <typename... Args>
void Warningf(FormatAt format, const Args&... args) {
  Logf(Level::kWarning, format, args...);
}

template <typename... Args>
void Infof(FormatAt format, const Args&... args) {
  Logf(Level::kInfo, format, args...);
}

template <typename... Args>
void Debugf(FormatAt format, const Args&... args) {
  Logf(Level::kDebug, format, args...);
}

// Sets the level filter (one atomic store).
void SetLevel(Level level);

// Replace the output, the form and the caller-reporting switch, each under the lock.
void SetOutput(std::unique_ptr<Output> output);
void SetForm(std::unique_ptr<Form> form);
void SetReportCaller(bool on);

// The default form: standard error, level info, no timestamp, no caller, and the
// key=value text form (coloured when standard error is a terminal).
void InitDefaultLog();

// The configured form. With an `output`, every later line goes to it alone, in the
// line form of line_form.h with the caller's position. Then the level filter is set
// from `level`, in any case: "debug", "info" or "warn"; anything else means warning
// and is reported by two warnings, which are so the first lines of the new output.
void Init(std::unique_ptr<Output> output, std::string_view level);

// Writes `text` to standard output exactly as given and logs it at info. The entry
// reports this function's own position as its caller.
void LogOutputText(std::string_view text);

template <typename... Args>
void LogOutput(std::string_view format, const Args&... args) {
  LogOutputText(Sprintf(format, args...));
}

// An output that writes each line to a file descriptor (standard error by default).
class FdOutput : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  Status Write(std::string_view line) override;

 private:
  int fd_;
};

}  // namespace quellmark::log

#endif  // QUELLMARK_LOG_LOGGER_H_
