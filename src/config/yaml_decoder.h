// Decoding of the configuration file's first YAML document into the records.
//
// The rules are the same at every level of the document:
//   - Keys match field keys exactly; unknown keys are ignored, a later duplicate wins.
//   - Keys that only the per-target mode reads (a module's preferred_ip_protocol,
//     ip_protocol_fallback and resolve_all, ssl.interval) are decoded only when the
//     document's per_target is true, wherever it stands (absent: when `out` already
//     is in that mode); otherwise they are ignored as unknown keys are.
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

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace quellmark::config {

enum class Document {
  kDecoded,  // the first document was decoded
  kNone,     // the text holds no document at all: it is empty or only comments
};

// What a decoding saw of the document's top-level keys, for a reader that must know
// whether the file gave a key at all, and whether what it gave was taken.
struct TopLevelKeys {
  // The top-level keys of the record that the document gives, in any form (null and
  // values of the wrong type included). For a text that does not parse, the keys that
  // one of its lines begins with ("port:", "'port' :"), as block mappings write them.
  std::set<std::string, std::less<>> given;
  // Those of them whose value, or a part of it, was not taken, each with the first
  // reason: "line 4: cannot unmarshal !!seq into string", or for a text that does not
  // parse its syntax error. Their fields hold what they held before.
  std::map<std::string, std::string, std::less<>> undecoded;
};

// Decodes the first document of `text` over `out`: keys present overwrite, keys
// absent leave what `out` held (such as the built-in defaults). `keys`, when given,
// is filled as described above, whatever the outcome.
//
// Both overloads check the whole document against every top-level key (logging,
// address, port, metrics_path, ssl, scrape_uri, insecure), so that a type error
// anywhere fails both readers alike; each stores only its own fields. After type
// errors `out` holds every value that did decode.
Result<Document> DecodeYAML(std::string_view text, Config& out, TopLevelKeys* keys = nullptr);
Result<Document> DecodeYAML(std::string_view text, Settings& out);

}  // namespace quellmark::config

#endif  // QUELLMARK_CONFIG_YAML_DECODER_H_
