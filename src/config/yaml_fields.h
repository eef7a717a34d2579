// What the tables of configuration keys (config_keys.h) are made of, and the one way
// their entries reach the YAML decoder: each entry names a key and a function that
// decodes the key's value into its field with the decoder's own rules
// (config/yaml_decoder.h). The decoder and the document's nodes stay opaque here; only
// the decoder itself (yaml_decoder.cpp) walks them.
#ifndef QUELLMARK_CONFIG_YAML_FIELDS_H_
#define QUELLMARK_CONFIG_YAML_FIELDS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/ip_range.h"
#include "log/log_config.h"

namespace quellmark::config::yaml {

class Decoder;  // the decoding of one document: its type errors, its bound on work
struct Node;    // a node of that document

// The document root: every top-level key, whichever record the caller asked for, so
// that both readers accept and reject the same files.
struct Root {
  Config* config;
  Settings* settings;
};

// Decodes `node` into `out`, noting a type error in `decoder` for a value of the wrong
// type. These are the value types that a field can have; a field of another type
// needs its decoding in the decoder first.
void DecodeValue(Decoder& decoder, const Node& node, std::string& out);
void DecodeValue(Decoder& decoder, const Node& node, std::int64_t& out);
void DecodeValue(Decoder& decoder, const Node& node, bool& out);
void DecodeValue(Decoder& decoder, const Node& node, Duration& out);
void DecodeValue(Decoder& decoder, const Node& node, std::optional<Duration>& out);
void DecodeValue(Decoder& decoder, const Node& node, std::vector<TargetConfig>& out);
void DecodeValue(Decoder& decoder, const Node& node, std::map<std::string, ModuleConfig>& out);
void DecodeValue(Decoder& decoder, const Node& node, std::optional<std::vector<std::string>>& out);
void DecodeValue(Decoder& decoder, const Node& node, std::vector<IPRange>& out);
void DecodeValue(Decoder& decoder, const Node& node, std::optional<UserInfo>& out);
void DecodeValue(Decoder& decoder, const Node& node, std::optional<URL>& out);
void DecodeValue(Decoder& decoder, const Node& node, TLSConfig& out);
void DecodeValue(Decoder& decoder, const Node& node, TCPProbe& out);
void DecodeValue(Decoder& decoder, const Node& node, HTTPSProbe& out);
void DecodeValue(Decoder& decoder, const Node& node, SSLConfig& out);
void DecodeValue(Decoder& decoder, const Node& node, log::Config& out);

// Decodes a text that fails no file: a mapping or a list is kept as its tag ("!!map"),
// for the reader to refuse.
void DecodeTextOrTag(Decoder& decoder, const Node& node, std::string& out);

template <typename Record>
struct Field {
  std::string_view key;
  void (*decode)(Decoder& decoder, const Node& node, Record& record);
  // Decoded only in the per-target mode: the classic mode ignores the key whatever its
  // value, as it ignores an unknown one, so that its behaviour never depends on it.
  bool perTargetOnly = false;
};

// The keys of one record, in the order they are tried, and the record's name in type
// errors ("cannot unmarshal !!str into TLSConfig").
template <typename Record>
struct KeyTable {
  std::string_view name;
  std::span<const Field<Record>> fields;
};

template <typename Member>
struct MemberOf;
template <typename Record, typename Value>
struct MemberOf<Value Record::*> {
  using RecordType = Record;
};

template <auto Member>
constexpr auto field(std::string_view key) {
  using Record = typename MemberOf<decltype(Member)>::RecordType;
  return Field<Record>{key, [](Decoder& decoder, const Node& node, Record& record) {
                         DecodeValue(decoder, node, record.*Member);
                       }};
}

// A text field through DecodeTextOrTag. For keys that only the per-target mode reads,
// so that the classic mode ignores them whatever they hold, as it ignores keys it does
// not know.
template <auto Member>
constexpr auto perTargetTextField(std::string_view key) {
  using Record = typename MemberOf<decltype(Member)>::RecordType;
  return Field<Record>{key, [](Decoder& decoder, const Node& node, Record& record) {
                         DecodeTextOrTag(decoder, node, record.*Member);
                       }};
}

template <auto Member>
constexpr auto perTargetField(std::string_view key) {
  auto made = field<Member>(key);
  made.perTargetOnly = true;
  return made;
}

template <auto Member>
constexpr Field<Root> configField(std::string_view key) {
  return {key, [](Decoder& decoder, const Node& node, Root& root) {
            DecodeValue(decoder, node, root.config->*Member);
          }};
}

template <auto Member>
constexpr Field<Root> settingsField(std::string_view key) {
  return {key, [](Decoder& decoder, const Node& node, Root& root) {
            DecodeValue(decoder, node, root.settings->*Member);
          }};
}

}  // namespace quellmark::config::yaml

#endif  // QUELLMARK_CONFIG_YAML_FIELDS_H_
