// Decoding of the configuration file's first YAML document into the records.
//
// The rules are the same at every level of the document:
//   - Keys match field keys exactly; unknown keys are ignored, a later duplicate wins.
//   - A null value (empty, "~", "null", "Null", "NULL") empties the field: "", 0,
//     false, no entries, no URL, and every field of a section. A null root empties
//     the whole record.
//   - Text fields take any scalar as written. Integers are unquoted YAML integers
//     (0x, 0o, leading 0, 0b, underscores) or unquoted decimals, truncated toward
//     zero. Booleans are unquoted true/false words plus y/yes/on and n/no/off in their
//     usual spellings. Durations are duration text, quoted or not, or an unquoted
//     number of nanoseconds.
//   - Anchors, aliases and the merge key "<<" are honoured.
//   - A value of the wrong type is a type error that leaves its field alone (but for
//     the TLS versions of a module, which only the per-target mode reads and which
//     keep a mapping or list as its tag, "!!map", to be refused there); decoding
//     goes on, and all type errors come back together in one error:
//       yaml: unmarshal errors:
//         line 3: cannot unmarshal !!str `9100` into int
//   - A syntax error ("yaml: line 2: illegal map value") stores nothing.
#ifndef QUELLMARK_CONFIG_YAML_DECODER_H_
#define QUELLMARK_CONFIG_YAML_DECODER_H_

#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace quellmark::config {

enum class Document {
  kDecoded,  // the first document was decoded
  kNone,     // the text holds no document at all: it is empty or only comments
};

// Decodes the first document of `text` over `out`: keys present overwrite, keys
// absent leave what `out` held (such as the built-in defaults).
//
// Both overloads check the whole document against every top-level key (logging,
// address, port, metrics_path, ssl, scrape_uri, insecure), so that a type error
// anywhere fails both readers alike; each stores only its own fields. After type
// errors `out` holds every value that did decode.
Result<Document> DecodeYAML(std::string_view text, Config& out);
Result<Document> DecodeYAML(std::string_view text, Settings& out);

}  // namespace quellmark::config

#endif  // QUELLMARK_CONFIG_YAML_DECODER_H_
