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

#include <array>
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
  // Holds no control character but those of the format text (EmitFormatted), so a
  // form may write it as it is.
  std::string_view message;
  std::span<const Field> fields;
  std::optional<Caller> caller;  // set only while caller reporting is on
  // The message with its arguments as they were, set only when it differs from
  // `message`: for a form that quotes the whole message itself.
  std::optional<std::string_view> unescaped_message = std::nullopt;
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
// a literal at the call site records that call site. The text must be known at compile
// time: it is the program's own, and text from outside comes in as an argument, where
// its control characters are escaped (EmitFormatted).
struct FormatAt {
  template <typename Text>
    requires std::convertible_to<const Text&, std::string_view>
  consteval FormatAt(const Text& text,
                     std::source_location where = std::source_location::current())
      : text(text), where(where) {}

  std::string_view text;
  std::source_location where;
};

// Whether a call at `level` passes the level filter.
bool Enabled(Level level);

// Writes one entry with an already built message, which must be the program's own
// text: LogOutputText calls it.
void Emit(Level level, std::string_view message, std::span<const Field> fields,
          const std::source_location& where);

// Writes one entry whose message is the format applied to `args` with the control
// characters of the arguments' texts escaped (AppendFormatEscaped): whatever a target,
// a header, a peer's line or an error quoting them holds, one call writes one line.
// The format text is the program's own and stays as it is, a final line feed too.
// Text field values are the form's to escape or quote. The functions below call it.
void EmitFormatted(Level level, std::span<const Field> fields, const FormatAt& format,
                   std::span<const FormatArg> args);

template <typename... Args>
void Logf(Level level, const Fields& fields, FormatAt format, const Args&... args) {
  if (!Enabled(level)) return;
  const std::array<FormatArg, sizeof...(Args)> list{FormatArg(args)...};
  EmitFormatted(level, fields, format, list);
}

template <typename... Args>
void Logf(Level level, FormatAt format, const Args&... args) {
  if (!Enabled(level)) return;
  const std::array<FormatArg, sizeof...(Args)> list{FormatArg(args)...};
  EmitFormatted(level, {}, format, list);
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

// LogOutputText with the format applied to `args`, their control characters escaped
// as in EmitFormatted.
template <typename... Args>
void LogOutput(std::string_view format, const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> list{FormatArg(args)...};
  std::string text;
  AppendFormatEscaped(text, format, list);
  LogOutputText(text);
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
