/*
 * Keeps one process-wide logger and turns a logging call into a single written line. The level
 * filter is an atomic read outside the lock; a passing call has its message built and reaches
 * emit, which formats and writes under the mutex. The setters and Init change the form, output and
 * caller switch under that same mutex. It is not recursive, so code that holds it must neither log
 * nor call a setter.
 */
#include "log/logger.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "base/ascii.h"
#include "base/fd_write.h"
#include "log/line_form.h"
#include "log/text_form.h"

namespace quellmark::log {
namespace {

// The process-wide logger's state. Built on first use and never destroyed, so that
// logging stays valid while static objects are torn down.
struct Logger {
  std::atomic<int> level{static_cast<int>(Level::kInfo)};

  std::mutex mutex;  // guards the three fields below and serialises writes
  std::unique_ptr<Output> output = std::make_unique<FdOutput>(STDERR_FILENO);
  std::unique_ptr<Form> form = std::make_unique<TextForm>(false);
  bool report_caller = false;
};

Logger& logger() {
  static Logger* const instance = new Logger;
  return *instance;
}

// The level texts a configuration may give, lower-cased.
constexpr std::pair<std::string_view, Level> kLevelNames[] = {
    {"debug", Level::kDebug},
    {"info", Level::kInfo},
    {"warn", Level::kWarning},
};

bool isTerminal(int fd) {
  termios attributes;
  // The call fails for a descriptor that is no terminal, such as a file or pipe; the attributes
  // themselves are not used.
  return ::tcgetattr(fd, &attributes) == 0;
}

// Writes one entry; `unescaped` as in Entry.
void emit(Level level, std::string_view message, std::optional<std::string_view> unescaped,
          std::span<const Field> fields, const std::source_location& where) {
  Logger& state = logger();
  // The time is taken before the lock, so lines of competing threads can come out slightly out of
  // time order.
  Entry entry{std::chrono::system_clock::now(), level, message, fields, std::nullopt, unescaped};
  std::string line;
  line.reserve(128 + message.size());

  std::lock_guard lock(state.mutex);
  if (state.report_caller) entry.caller = Caller{where.file_name(), where.line()};
  state.form->Format(entry, line);
  // The failure goes straight to standard error, since logging it would lock the held mutex again.
  if (auto written = state.output->Write(line); !written) {
    (void)WriteAll(STDERR_FILENO,
                   Sprintf("Failed to write to log, %v\n", written.error()));
  }
}

}  // namespace

std::string_view LevelWord(Level level) {
  switch (level) {
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
  }
  return "unknown";
}

bool Enabled(Level level) {
  // Larger numbers are less severe: with the filter at kInfo (4), kWarning (3) passes and kDebug
  // (5) does not.
  return static_cast<int>(level) <= logger().level.load(std::memory_order_relaxed);
}

void Emit(Level level, std::string_view message, std::span<const Field> fields,
          const std::source_location& where) {
  emit(level, message, std::nullopt, fields, where);
}

void EmitFormatted(Level level, std::span<const Field> fields, const FormatAt& format,
                   std::span<const FormatArg> args) {
  std::string message;
  // False means that escaping changed nothing, so one string serves every form. Otherwise the
  // arguments are formatted a second time, unescaped, for a form that quotes the message itself.
  if (!AppendFormatEscaped(message, format.text, args)) {
    emit(level, message, std::nullopt, fields, format.where);
    return;
  }
  std::string unescaped;
  AppendFormat(unescaped, format.text, args);
  emit(level, message, unescaped, fields, format.where);
}

void SetLevel(Level level) {
  logger().level.store(static_cast<int>(level), std::memory_order_relaxed);
}

void SetOutput(std::unique_ptr<Output> output) {
  Logger& state = logger();
  std::lock_guard lock(state.mutex);
  // The old output is destroyed here under the lock, when no write can be using it; its destructor
  // must not log.
  state.output = std::move(output);
}

void SetForm(std::unique_ptr<Form> form) {
  Logger& state = logger();
  std::lock_guard lock(state.mutex);
  state.form = std::move(form);
}

void SetReportCaller(bool on) {
  Logger& state = logger();
  std::lock_guard lock(state.mutex);
  state.report_caller = on;
}

void InitDefaultLog() {
  SetOutput(std::make_unique<FdOutput>(STDERR_FILENO));
  SetReportCaller(false);
  SetLevel(Level::kInfo);
  SetForm(std::make_unique<TextForm>(isTerminal(STDERR_FILENO)));
}

void Init(std::unique_ptr<Output> output, std::string_view level) {
  if (output) {
    // One critical section, so that no line goes out half configured.
    Logger& state = logger();
    // The lock has to end with this block, because the warnings below take the mutex again.
    std::lock_guard lock(state.mutex);
    state.report_caller = true;
    state.form = std::make_unique<LineForm>();
    state.output = std::move(output);
  }

  const std::string lowered = ToLowerASCII(level);
  const auto* known = std::find_if(std::begin(kLevelNames), std::end(kLevelNames),
                                   [&](const auto& name) { return name.first == lowered; });
  if (known != std::end(kLevelNames)) {
    SetLevel(known->second);
    return;
  }
  // Set before the warnings, which an earlier filter of kError would drop.
  SetLevel(Level::kWarning);
  Warningf("unknown log level: %s, use default level: warn", lowered);
  Warningf("support level is [debug,info,warn]");
}

void LogOutputText(std::string_view text) {
  (void)WriteAll(STDOUT_FILENO, text);
  // Emit does not check the filter itself.
  if (!Enabled(Level::kInfo)) return;
  Emit(Level::kInfo, text, {}, std::source_location::current());
}

Status FdOutput::Write(std::string_view line) { return WriteAll(fd_, line); }

}  // namespace quellmark::log
