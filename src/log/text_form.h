// The default log form: key=value pairs for files and pipes, coloured columns for a
// terminal. Used until the configured logger takes over.
#ifndef QUELLMARK_LOG_TEXT_FORM_H_
#define QUELLMARK_LOG_TEXT_FORM_H_

#include <string>
#include <string_view>

#include "log/logger.h"

namespace quellmark::log {

class TextForm : public Form {
 public:
  // `terminal` selects the coloured layout.
  explicit TextForm(bool terminal) : terminal_(terminal) {}

  void Format(const Entry& entry, std::string& out) const override;

 private:
  bool terminal_;
};

// Appends a field value by the key=value quoting rule: unchanged when it consists of
// ASCII letters, digits and - . / @ ^ _ +; nothing when empty; else double-quoted.
void AppendFieldValue(std::string& out, std::string_view value);

}  // namespace quellmark::log

#endif  // QUELLMARK_LOG_TEXT_FORM_H_
