// The configured log line, written to the log file once set-up has configured logging:
//
//   [INFO] 2024-05-01T10:00:00.5+02:00  [/src/service/server.cpp:42]:  Stopping Server
//
// The level label, the time in RFC 3339 with nanoseconds in the local zone, the
// position of the logging statement, the text, boolean and integer fields as
// key=value each followed by a blank, one blank, and the message as it was given.
#ifndef QUELLMARK_LOG_LINE_FORM_H_
#define QUELLMARK_LOG_LINE_FORM_H_

#include <string>

#include "log/logger.h"

namespace quellmark::log {

// Stateless; safe to use from any thread.
class LineForm : public Form {
 public:
  void Format(const Entry& entry, std::string& out) const override;
};

}  // namespace quellmark::log

#endif  // QUELLMARK_LOG_LINE_FORM_H_
