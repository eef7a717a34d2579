/*
 * Compares whole formatted lines with literal text, from entries built by hand without a logger.
 * The formatter uses the process's local zone, so the fixture sets TZ before each call and puts
 * the earlier value back after each test. The cases cover the fraction and offset of the
 * timestamp, the kinds of field, and lines without a caller.
 */
#include "log/line_form.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>

namespace quellmark::log {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

// 2024-05-01T08:00:00Z
const std::chrono::system_clock::time_point kMay1 = sys_days{std::chrono::year{2024} / 5 / 1} + 8h;

// Formats in a fixed local zone, restoring the process's zone afterwards.
class LineFormTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      // A variable that was not set has to be removed again, since setting it to some text would
      // not restore the default zone.
      unsetenv("TZ");
    }
    tzset();
  }

  std::string Format(const char* zone, std::chrono::system_clock::time_point time, Level level,
                     std::string_view message, std::optional<Caller> caller,
                     const Fields& fields = {}) {
    setenv("TZ", zone, 1);
    // localtime_r need not look at TZ again by itself, so the change is applied explicitly.
    tzset();
    std::string line;
    LineForm().Format(Entry{time, level, message, fields, caller}, line);
    return line;
  }

 private:
  // Runs when the fixture is constructed, before a test changes TZ. The value is copied because a
  // later setenv may invalidate the pointer from getenv.
  std::optional<std::string> saved_ = [] {
    const char* zone = getenv("TZ");
    return zone ? std::optional<std::string>(zone) : std::nullopt;
  }();
};

constexpr Caller kServer{"/src/service/server.cpp", 42};

// POSIX zone names count the offset west of UTC: "UTC-2" is two hours east.
TEST_F(LineFormTest, ExampleLine) {
  EXPECT_EQ(Format("UTC-2", kMay1 + 500ms, Level::kInfo, "Stopping Server", kServer),
            "[INFO] 2024-05-01T10:00:00.5+02:00  [/src/service/server.cpp:42]:  "
            "Stopping Server\n");
}

// Nine digits are printed and trailing zeros cut: 120ms gives .120000000, then .12, and 10us gives
// .00001. "UTC+3:30" lies west, so 08:00 becomes 04:30 with offset -03:30.
TEST_F(LineFormTest, TimestampFractionAndZone) {
  const struct {
    const char* zone;
    std::chrono::nanoseconds past;
    const char* stamp;
  } cases[] = {
      {"UTC0", 0ns, "2024-05-01T08:00:00Z"},
      {"UTC0", 120ms, "2024-05-01T08:00:00.12Z"},
      {"UTC0", 1ns, "2024-05-01T08:00:00.000000001Z"},
      {"UTC0", 999999999ns, "2024-05-01T08:00:00.999999999Z"},
      {"UTC+3:30", 0ns, "2024-05-01T04:30:00-03:30"},
      {"UTC-14", 10us, "2024-05-01T22:00:00.00001+14:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Format(c.zone, kMay1 + c.past, Level::kDebug, "m", kServer),
              std::string("[DEBUG] ") + c.stamp + "  [/src/service/server.cpp:42]:  m\n")
        << c.zone << " " << c.past.count();
  }
}

// The error field vanishes with its key. Each shown field brings its own trailing blank and one
// more precedes the message, hence two blanks after status=-1. Percent markers in a message stay
// as they are, and its own line feed is kept beside the one that ends the line. Without a caller
// only the bracketed position drops out; the blanks and colon around it remain.
TEST_F(LineFormTest, FieldsMarkersAndLineFeeds) {
  const Fields fields{{"method", std::string("GET")},
                      {"error", Error("client went away")},
                      {"path", std::string("/healthz")},
                      {"gzip", false},
                      {"status", std::int64_t{-1}}};
  EXPECT_EQ(Format("UTC0", kMay1, Level::kError, "Failed to write", kServer, fields),
            "[ERROR] 2024-05-01T08:00:00Z  [/src/service/server.cpp:42]: method=GET "
            "path=/healthz gzip=false status=-1  Failed to write\n");
  EXPECT_EQ(Format("UTC0", kMay1, Level::kWarning, "%time% [%levelname%] %extends%\n", kServer),
            "[WARNING] 2024-05-01T08:00:00Z  [/src/service/server.cpp:42]:  "
            "%time% [%levelname%] %extends%\n\n");
  EXPECT_EQ(Format("UTC0", kMay1, Level::kInfo, "no caller", std::nullopt),
            "[INFO] 2024-05-01T08:00:00Z  :  no caller\n");
}

}  // namespace
}  // namespace quellmark::log
