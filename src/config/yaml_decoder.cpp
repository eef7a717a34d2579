#include "config/yaml_decoder.h"

#include <locale.h>
#include <stdlib.h>
#include <yaml-cpp/anchor.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <spanstream>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/format.h"
#include "base/quote.h"
#include "config/config_keys.h"
#include "config/duration.h"
#include "config/ip_range.h"
#include "config/yaml_fields.h"

namespace quellmark::config::yaml {

// ---------------------------------------------------------------------------------
// The first document as a graph of nodes.

// One node of the document. An alias is not a node of its own but a second edge to
// the anchored node, so nodes can be shared and, through an anchor used inside its
// own value, form cycles. Whoever walks the graph must bound the walk.
struct Node {
  enum class Kind : std::uint8_t { kNull, kScalar, kMapping, kSequence };

  Kind kind = Kind::kNull;
  bool plain = false;                // a scalar without quotes or tag: its text decides its type
  const std::string* tag = nullptr;  // an explicit tag, as the parser expanded it
  int line = 0;                      // 1-based
  int offset = 0;                    // position in the text, for document order
  std::string value;                 // a scalar's text
  std::vector<const Node*> items;    // sequence items, or mapping keys and values in turn
};

namespace {

// Owns the nodes of one document. Nodes never move, so the edges between them stay
// valid for the life of the tree.
struct Tree {
  std::deque<Node> nodes;
  std::set<std::string, std::less<>> tags;
  const Node* root = nullptr;
};

constexpr std::string_view kStandardTagPrefix = "tag:yaml.org,2002:";

bool isNullWord(std::string_view text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// Every reader of the file builds its own tree, on-demand probe requests included, so
// the tree is bounded: a million nodes is a hundred times a large configuration and
// still only some hundred megabytes.
constexpr std::size_t kMaxNodes = 1'000'000;

// Builds the tree from the parser's events. Open collections sit on a stack of our
// own, so building never recurses however deep the document nests.
class TreeBuilder final : public YAML::EventHandler {
 public:
  explicit TreeBuilder(Tree& tree) : tree_(tree) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    add(make(Node::Kind::kNull, mark), anchor);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (anchor >= anchors_.size() || anchors_[anchor] == nullptr) {
      throw YAML::ParserException(mark, YAML::ErrorMsg::UNKNOWN_ANCHOR);
    }
    attach(*anchors_[anchor]);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    // The parser reports plain null words as nulls, but a null word tagged !!null
    // as a scalar; both mean the same.
    if (tag.starts_with(kStandardTagPrefix) && tag.substr(kStandardTagPrefix.size()) == "null" &&
        isNullWord(value)) {
      return OnNull(mark, anchor);
    }
    Node& node = make(Node::Kind::kScalar, mark);
    node.value = value;
    node.plain = tag == "?";
    // "!" is the non-specific tag of a quoted scalar: text, like an explicit !!str.
    if (tag != "?" && tag != "!") node.tag = &*tree_.tags.insert(tag).first;
    add(node, anchor);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(make(Node::Kind::kSequence, mark), anchor);
  }
  void OnSequenceEnd() override { open_.pop_back(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(make(Node::Kind::kMapping, mark), anchor);
  }
  void OnMapEnd() override { open_.pop_back(); }

 private:
  Node& make(Node::Kind kind, const YAML::Mark& mark) {
    if (tree_.nodes.size() == kMaxNodes) {
      throw YAML::ParserException(mark,
                                  Sprintf("document too large: more than %d nodes", kMaxNodes));
    }
    Node& node = tree_.nodes.emplace_back();
    node.kind = kind;
    node.line = mark.line + 1;
    node.offset = mark.pos;
    return node;
  }

  void add(Node& node, YAML::anchor_t anchor) {
    // The anchor is known before the node's content, so an alias inside the content
    // already reaches the node: that is how cycles arise.
    if (anchor != YAML::NullAnchor) {
      if (anchor >= anchors_.size()) anchors_.resize(anchor + 1, nullptr);
      anchors_[anchor] = &node;
    }
    attach(node);
  }

  void open(Node& node, YAML::anchor_t anchor) {
    add(node, anchor);
    open_.push_back(&node);
  }

  void attach(const Node& node) {
    if (open_.empty()) {
      tree_.root = &node;
    } else {
      open_.back()->items.push_back(&node);
    }
  }

  Tree& tree_;
  std::vector<Node*> open_;           // collections being filled, innermost last
  std::vector<const Node*> anchors_;  // by the parser's anchor number
};

std::string syntaxError(const YAML::Mark& mark, std::string_view problem) {
  if (mark.is_null()) return Sprintf("yaml: %s", problem);
  return Sprintf("yaml: line %d: %s", mark.line + 1, problem);
}

// Whether the text starts with a UTF-16 or UTF-32 byte order mark; the parser reads
// such files in their own encoding.
bool hasWideByteOrderMark(std::string_view text) {
  return text.starts_with("\xff\xfe") || text.starts_with("\xfe\xff") ||
         text.starts_with(std::string_view("\0\0\xfe\xff", 4));
}

// The parser would quietly turn bytes that are not UTF-8 into replacement
// characters, so that a corrupt file yielded altered addresses and names. Such a file
// is refused instead, at the line of its first bad byte.
Status checkEncoding(std::string_view text) {
  if (hasWideByteOrderMark(text)) return {};
  for (std::size_t i = 0; i < text.size();) {
    char32_t codePoint;
    const std::size_t length = DecodeUTF8(text.substr(i), codePoint);
    if (length == 0) {
      const auto line =
          std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(i), '\n') + 1;
      return Fail(Sprintf("yaml: line %d: invalid UTF-8 byte 0x%x", line, text.substr(i, 1)));
    }
    i += length;
  }
  return {};
}

// The parser reports a text that ends a document it never started ("..." with
// nothing before it) as an empty document; it holds no document at all.
bool onlyDocumentEndMarkers(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (const std::size_t comment = line.find('#'); comment != std::string_view::npos) {
      line = line.substr(0, comment);
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    if (!line.empty() && line != "...") return false;
  }
  return true;
}

// The first document of `text`, or no tree when the text holds no document. Later
// documents are never parsed, so their syntax does not matter.
Result<std::unique_ptr<Tree>> parseFirstDocument(std::string_view text) {
  if (Status encoding = checkEncoding(text); !encoding) return std::unexpected(encoding.error());
  auto tree = std::make_unique<Tree>();
  try {
    std::ispanstream in(std::span<const char>(text.data(), text.size()));
    YAML::Parser parser(in);
    TreeBuilder builder(*tree);
    if (!parser.HandleNextDocument(builder) || tree->root == nullptr) return nullptr;
    if (tree->root->kind == Node::Kind::kNull && onlyDocumentEndMarkers(text)) return nullptr;
  } catch (const YAML::DeepRecursion& e) {
    // The parser's own message for this one names no problem.
    return Fail(syntaxError(e.mark, Sprintf("exceeded max depth of %d", e.depth())));
  } catch (const YAML::Exception& e) {
    return Fail(syntaxError(e.mark, e.msg));
  } catch (const std::exception& e) {
    // Running out of memory on a hostile document fails the read, not the process.
    return Fail(Sprintf("yaml: %s", e.what()));
  }
  return tree;
}

// ---------------------------------------------------------------------------------
// What a scalar means.

enum class Type { kNull, kBool, kInt, kFloat, kStr, kOther };

constexpr std::array<std::pair<Type, std::string_view>, 5> kTypeTags{{
    {Type::kNull, "!!null"},
    {Type::kBool, "!!bool"},
    {Type::kInt, "!!int"},
    {Type::kFloat, "!!float"},
    {Type::kStr, "!!str"},
}};

struct Scalar {
  Type type = Type::kStr;
  bool boolean = false;
  std::int64_t integer = 0;
  bool fitsInt64 = true;  // false for an integer that only an unsigned 64-bit word holds
  double real = 0;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<bool> trueOrFalse(std::string_view text) {
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  return std::nullopt;
}

constexpr std::array<std::pair<std::string_view, int>, 6> kBasePrefixes{{
    {"0x", 16},
    {"0X", 16},
    {"0o", 8},
    {"0O", 8},
    {"0b", 2},
    {"0B", 2},
}};

// An optional sign, then 0x, 0o or 0b digits, a leading 0 for octal, or decimal.
std::optional<Scalar> readInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  const auto prefix =
      std::find_if(kBasePrefixes.begin(), kBasePrefixes.end(),
                   [&](const auto& entry) { return text.starts_with(entry.first); });
  if (prefix != kBasePrefixes.end()) {
    base = prefix->second;
    text.remove_prefix(prefix->first.size());
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t magnitude = 0;
  for (const char c : text) {
    const int value = HexDigitValue(c);
    if (value < 0 || value >= base) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(value);
    if (magnitude > (kMax - digit) / static_cast<std::uint64_t>(base)) return std::nullopt;
    magnitude = magnitude * static_cast<std::uint64_t>(base) + digit;
  }

  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;  // |INT64_MIN|
  Scalar scalar{.type = Type::kInt};
  if (negative) {
    if (magnitude > kMinMagnitude) return std::nullopt;
    scalar.integer = static_cast<std::int64_t>(~magnitude + 1);  // two's complement negation
  } else if (magnitude < kMinMagnitude) {
    scalar.integer = static_cast<std::int64_t>(magnitude);
  } else {
    scalar.fitsInt64 = false;
  }
  return scalar;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, matched by hand: a regular
// expression engine that recurses per character would overflow the stack on a long
// scalar.
bool isFloatSyntax(std::string_view s) {
  std::size_t i = 0;
  const auto sign = [&] {
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  };
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    return i > start;
  };
  sign();
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  } else {
    if (!digits()) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    sign();
    if (!digits()) return false;
  }
  return i == s.size();
}

// A decimal number that fits a double, read in the C locale whatever the process's
// locale says.
std::optional<double> readFloat(const std::string& text) {
  static const locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", nullptr);
  if (!isFloatSyntax(text)) return std::nullopt;
  const double value = strtod_l(text.c_str(), nullptr, cLocale);
  if (!std::isfinite(value)) return std::nullopt;  // too large: the text stays text
  return value;
}

std::optional<double> readSpecialFloat(std::string_view text) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    return std::numeric_limits<double>::quiet_NaN();
  }
  double sign = 1;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    sign = text[0] == '-' ? -1 : 1;
    text.remove_prefix(1);
  }
  if (text == ".inf" || text == ".Inf" || text == ".INF") return sign * kInf;
  return std::nullopt;
}

// The type of an unquoted, untagged scalar follows from its text.
Scalar resolvePlain(std::string_view text) {
  if (isNullWord(text)) return {.type = Type::kNull};
  if (const auto boolean = trueOrFalse(text)) return {.type = Type::kBool, .boolean = *boolean};
  std::string number(text);
  std::erase(number, '_');
  if (const auto integer = readInteger(number)) return *integer;
  if (const auto real = readFloat(number)) return {.type = Type::kFloat, .real = *real};
  if (const auto real = readSpecialFloat(text)) return {.type = Type::kFloat, .real = *real};
  return {.type = Type::kStr};
}

// "!!" and the last word for the standard tags, any other tag as written.
std::string shortTag(std::string_view tag) {
  if (tag.starts_with(kStandardTagPrefix)) {
    return Sprintf("!!%s", tag.substr(kStandardTagPrefix.size()));
  }
  return std::string(tag);
}

Scalar resolve(const Node& node) {
  if (node.plain) return resolvePlain(node.value);
  if (node.tag == nullptr) return {.type = Type::kStr};  // quoted

  // An explicit standard tag must agree with the text; anything else the decoder
  // treats as a value of no known type.
  const std::string tag = shortTag(*node.tag);
  const auto known = std::find_if(kTypeTags.begin(), kTypeTags.end(),
                                  [&](const auto& entry) { return entry.second == tag; });
  if (known == kTypeTags.end()) return {.type = Type::kOther};
  const Type wanted = known->first;
  if (wanted == Type::kStr) return {.type = Type::kStr};
  Scalar scalar = resolvePlain(node.value);
  if (wanted == Type::kFloat && scalar.type == Type::kInt) {
    std::string number(node.value);
    std::erase(number, '_');
    if (const auto real = readFloat(number)) return {.type = Type::kFloat, .real = *real};
  }
  if (scalar.type != wanted) return {.type = Type::kOther};
  return scalar;
}

// The tag that messages show for a node.
std::string tagOf(const Node& node) {
  switch (node.kind) {
    case Node::Kind::kNull:
      return "!!null";
    case Node::Kind::kMapping:
      return "!!map";
    case Node::Kind::kSequence:
      return "!!seq";
    case Node::Kind::kScalar:
      break;
  }
  if (node.tag != nullptr) return shortTag(*node.tag);
  const Type type = resolve(node).type;
  const auto known = std::find_if(kTypeTags.begin(), kTypeTags.end(),
                                  [&](const auto& entry) { return entry.first == type; });
  return std::string(known != kTypeTags.end() ? known->second : "!!str");
}

// A value as messages show it: past 10 characters, its first 7 and "...".
std::string shownValue(std::string_view value) {
  constexpr std::size_t kLongest = 10;
  constexpr std::size_t kKept = 7;
  std::size_t characters = 0;
  std::size_t keptBytes = 0;
  for (std::size_t i = 0; i < value.size();) {
    char32_t codePoint;
    const std::size_t length = DecodeUTF8(value.substr(i), codePoint);
    i += length == 0 ? 1 : length;  // a stray byte counts as one character
    if (++characters == kKept) keptBytes = i;
    if (characters > kLongest) return Sprintf("%s...", value.substr(0, keptBytes));
  }
  return std::string(value);
}

// Whole nanoseconds or integers from a float: truncated toward zero when the result
// fits in 64 bits. 2^63 itself does not; NaN fails both comparisons.
std::optional<std::int64_t> truncateToInt64(double value) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (!(value >= -kLimit && value < kLimit)) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// Unquoted words that boolean fields take besides true and false.
constexpr std::array<std::string_view, 8> kTrueWords{"y",   "Y",  "yes", "Yes",
                                                     "YES", "on", "On",  "ON"};
constexpr std::array<std::string_view, 8> kFalseWords{"n",  "N",   "no",  "No",
                                                      "NO", "off", "Off", "OFF"};

// ---------------------------------------------------------------------------------
// Decoding into the records.

// Bounds the work of one document. Aliases let a small text reach the same mapping
// many times over, and merges multiply that; ten million steps is far beyond any
// real configuration and still takes well under a second.
constexpr std::uint64_t kWorkBudget = 10'000'000;

constexpr std::string_view kMergeError =
    "yaml: map merge requires map or sequence of maps as the value";

}  // namespace

// Decodes one document. Type errors are collected and decoding goes on; a broken
// merge or too much work stops it at once.
class Decoder {
 public:
  void decode(const Node& node, std::string& out);
  void decode(const Node& node, std::int64_t& out);
  void decode(const Node& node, bool& out);
  void decode(const Node& node, Duration& out);
  void decode(const Node& node, std::optional<Duration>& out);
  void decode(const Node& node, std::vector<TargetConfig>& out);
  void decode(const Node& node, std::map<std::string, ModuleConfig>& out);
  void decode(const Node& node, std::optional<std::vector<std::string>>& out);
  void decode(const Node& node, std::vector<IPRange>& out);
  template <typename Record>
  void decode(const Node& node, std::optional<Record>& out);
  // A record with a table of keys (config_keys.h): in place, key by key.
  template <typename Record>
  void decode(const Node& node, Record& out);

  // The outcome once the root has been decoded.
  Status result() const;

  // Whether the document's root asks for the per-target mode; `otherwise` when it says
  // nothing readable about it. Read before the rest, so that the keys only that mode
  // reads are decoded wherever per_target stands.
  static bool perTargetDocument(const Node& root, bool otherwise);
  void readPerTargetKeys(bool read) { perTarget_ = read; }
  // Where to note the root's keys and the type errors under each; none by default.
  void reportTopLevelKeys(TopLevelKeys* keys) { topLevel_ = keys; }
  bool stopped() const { return stopped_.has_value(); }

 private:
  struct Entry {
    const Node* key;
    const Node* value;
  };

  // Counts one step; false once decoding has stopped.
  bool step();
  void stop(std::string_view message);
  void typeError(const Node& node, std::string_view type);
  std::vector<Entry> entriesOf(const Node& mapping);
  // Notes a top-level key whose decoding began when `errors_` held `errors_before`.
  void noteTopLevelKey(std::string_view key, std::size_t errors_before);

  std::vector<std::string> errors_;
  std::optional<Error> stopped_;
  std::uint64_t steps_ = 0;
  bool perTarget_ = false;
  TopLevelKeys* topLevel_ = nullptr;
};

namespace {

// The table of a record's keys.
template <typename Record>
KeyTable<Record> keysOf() {
  return KeysOf(std::type_identity<Record>{});
}

// A null value empties a record.
template <typename Record>
void clear(Record& record) {
  record = Record{};
}

void clear(Root& root) {
  *root.config = Config{};
  *root.settings = Settings{};
}

// Items of lists and values of maps of records may be mappings or null (an empty
// record); anything else is left out.
bool holdsRecord(const Node& node) {
  return node.kind == Node::Kind::kMapping || node.kind == Node::Kind::kNull;
}

bool isMergeKey(const Node& key) {
  return key.kind == Node::Kind::kScalar && key.plain && key.value == "<<";
}

}  // namespace

// ---------------------------------------------------------------------------------
// The decoder's operations.

bool Decoder::step() {
  if (stopped_) return false;
  if (++steps_ > kWorkBudget) {
    stop("yaml: document contains excessive aliasing");
    return false;
  }
  return true;
}

void Decoder::stop(std::string_view message) {
  if (!stopped_) stopped_.emplace(std::string(message));
}

void Decoder::typeError(const Node& node, std::string_view type) {
  const std::string value =
      node.kind == Node::Kind::kScalar ? Sprintf(" `%s`", shownValue(node.value)) : "";
  errors_.push_back(
      Sprintf("line %d: cannot unmarshal %s%s into %s", node.line, tagOf(node), value, type));
}

void Decoder::noteTopLevelKey(std::string_view key, std::size_t errors_before) {
  topLevel_->given.emplace(key);
  if (errors_.size() > errors_before) {
    topLevel_->undecoded.try_emplace(std::string(key), errors_[errors_before]);
  } else if (stopped_) {
    topLevel_->undecoded.try_emplace(std::string(key), stopped_->message());
  }
}

Status Decoder::result() const {
  if (stopped_) return std::unexpected(*stopped_);
  if (errors_.empty()) return {};
  std::string message = "yaml: unmarshal errors:";
  for (const std::string& error : errors_) {
    message += "\n  ";
    message += error;
  }
  return Fail(std::move(message));
}

// The key/value pairs of a mapping as a reader sees them, with merge keys expanded:
// a mapping's own keys win over merged ones (a later duplicate over an earlier one),
// and among merged mappings the first reached wins, which makes earlier entries of a
// merged sequence win over later ones and lets merges nest. The walk over merged
// mappings keeps its own stack, so a long chain of merges cannot exhaust the call
// stack; a mapping that merges itself, directly or not, stops decoding.
//
// The pairs come back ordered as their values appear in the text, so that errors
// are reported in document order.
std::vector<Decoder::Entry> Decoder::entriesOf(const Node& mapping) {
  std::vector<Entry> entries;
  std::unordered_map<std::string_view, std::size_t> byKey;

  struct Expansion {
    const Node* mapping;
    std::vector<const Node*> sources;  // merged mappings, first winning
    std::size_t next = 0;
  };
  std::vector<Expansion> path;
  std::unordered_set<const Node*> onPath;

  // Takes the own pairs of one mapping and opens its merges; false when decoding
  // has stopped.
  const auto expand = [&](const Node& current) {
    const std::size_t firstOwn = entries.size();
    Expansion expansion{&current, {}};
    for (std::size_t i = 0; i + 1 < current.items.size(); i += 2) {
      if (!step()) return false;
      const Node& key = *current.items[i];
      const Node& value = *current.items[i + 1];
      if (isMergeKey(key)) {
        if (value.kind == Node::Kind::kMapping) {
          expansion.sources.push_back(&value);
          continue;
        }
        const bool allMappings =
            value.kind == Node::Kind::kSequence &&
            std::all_of(value.items.begin(), value.items.end(),
                        [](const Node* item) { return item->kind == Node::Kind::kMapping; });
        if (!allMappings) {
          stop(kMergeError);
          return false;
        }
        expansion.sources.insert(expansion.sources.end(), value.items.begin(), value.items.end());
        continue;
      }
      if (key.kind == Node::Kind::kMapping || key.kind == Node::Kind::kSequence) {
        entries.push_back({&key, &value});  // never equal to another key; the caller judges it
        continue;
      }
      const auto [found, added] = byKey.try_emplace(key.value, entries.size());
      if (added) {
        entries.push_back({&key, &value});
      } else if (found->second >= firstOwn) {
        entries[found->second] = {&key, &value};
      }
    }
    onPath.insert(&current);
    path.push_back(std::move(expansion));
    return true;
  };

  if (!expand(mapping)) return {};
  while (!path.empty()) {
    Expansion& top = path.back();
    if (top.next == top.sources.size()) {
      onPath.erase(top.mapping);
      path.pop_back();
      continue;
    }
    const Node* source = top.sources[top.next++];
    if (onPath.contains(source)) {
      stop("yaml: map merge forms a cycle");
      return {};
    }
    if (!expand(*source)) return {};
  }

  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.value->offset < b.value->offset;
  });
  return entries;
}

template <typename Record>
void Decoder::decode(const Node& node, Record& out) {
  if (!step()) return;
  if (node.kind == Node::Kind::kNull) return clear(out);
  if (node.kind != Node::Kind::kMapping) return typeError(node, keysOf<Record>().name);
  const auto fields = keysOf<Record>().fields;
  for (const Entry& entry : entriesOf(node)) {
    if (entry.key->kind != Node::Kind::kScalar) continue;
    const auto field = std::find_if(fields.begin(), fields.end(),
                                    [&](const auto& f) { return f.key == entry.key->value; });
    if (field != fields.end() && (perTarget_ || !field->perTargetOnly)) {
      const std::size_t errors = errors_.size();
      field->decode(*this, *entry.value, out);
      if constexpr (std::is_same_v<Record, Root>) {
        if (topLevel_ != nullptr) noteTopLevelKey(field->key, errors);
      }
    }
  }
}

template <typename Record>
void Decoder::decode(const Node& node, std::optional<Record>& out) {
  if (!step()) return;
  switch (node.kind) {
    case Node::Kind::kNull:
      out.reset();
      return;
    case Node::Kind::kMapping:
      decode(node, out ? *out : out.emplace());
      return;
    default:
      typeError(node, keysOf<Record>().name);
  }
}

void Decoder::decode(const Node& node, std::string& out) {
  if (!step()) return;
  switch (node.kind) {
    case Node::Kind::kNull:
      out.clear();
      return;
    case Node::Kind::kScalar:
      out = node.value;
      return;
    default:
      typeError(node, "string");
  }
}

void Decoder::decode(const Node& node, std::int64_t& out) {
  if (!step()) return;
  if (node.kind == Node::Kind::kNull) {
    out = 0;
    return;
  }
  if (node.kind == Node::Kind::kScalar) {
    const Scalar scalar = resolve(node);
    if (scalar.type == Type::kInt && scalar.fitsInt64) {
      out = scalar.integer;
      return;
    }
    if (scalar.type == Type::kFloat) {
      if (const auto truncated = truncateToInt64(scalar.real)) {
        out = *truncated;
        return;
      }
    }
  }
  typeError(node, "int");
}

void Decoder::decode(const Node& node, bool& out) {
  if (!step()) return;
  if (node.kind == Node::Kind::kNull) {
    out = false;
    return;
  }
  if (node.kind == Node::Kind::kScalar) {
    const Scalar scalar = resolve(node);
    if (scalar.type == Type::kBool) {
      out = scalar.boolean;
      return;
    }
    if (node.plain && std::ranges::find(kTrueWords, node.value) != kTrueWords.end()) {
      out = true;
      return;
    }
    if (node.plain && std::ranges::find(kFalseWords, node.value) != kFalseWords.end()) {
      out = false;
      return;
    }
  }
  typeError(node, "bool");
}

void Decoder::decode(const Node& node, Duration& out) {
  if (!step()) return;
  if (node.kind == Node::Kind::kNull) {
    out = Duration(0);
    return;
  }
  if (node.kind == Node::Kind::kScalar) {
    const Scalar scalar = resolve(node);
    switch (scalar.type) {
      case Type::kStr:
        if (const auto parsed = ParseDuration(node.value)) {
          out = *parsed;
          return;
        }
        break;
      case Type::kInt:
        if (scalar.fitsInt64) {
          out = Duration(scalar.integer);
          return;
        }
        break;
      case Type::kFloat:
        if (const auto truncated = truncateToInt64(scalar.real)) {
          out = Duration(*truncated);
          return;
        }
        break;
      default:
        break;
    }
  }
  typeError(node, "duration");
}

// A duration that may be absent: null makes it absent again, a value of the wrong type
// leaves it as it was.
void Decoder::decode(const Node& node, std::optional<Duration>& out) {
  if (!step()) return;
  if (node.kind == Node::Kind::kNull) {
    out.reset();
    return;
  }
  const std::size_t errors = errors_.size();
  Duration value = out.value_or(Duration(0));
  decode(node, value);
  if (errors_.size() == errors && !stopped_) out = value;
}

bool Decoder::perTargetDocument(const Node& root, bool otherwise) {
  if (root.kind != Node::Kind::kMapping) return otherwise;
  Decoder scout;  // its errors are found again, and reported, by the decoding proper
  bool perTarget = otherwise;
  for (const Entry& entry : scout.entriesOf(root)) {
    if (entry.key->kind == Node::Kind::kScalar && entry.key->value == "per_target") {
      scout.decode(*entry.value, perTarget);
    }
  }
  return perTarget;
}

// The list is replaced, not extended: it holds what the document lists.
void Decoder::decode(const Node& node, std::vector<TargetConfig>& out) {
  if (!step()) return;
  if (node.kind == Node::Kind::kNull) {
    out.clear();
    return;
  }
  if (node.kind != Node::Kind::kSequence) return typeError(node, "[]TargetConfig");
  std::vector<TargetConfig> targets;
  for (const Node* item : node.items) {
    if (!step()) return;
    if (!holdsRecord(*item)) {
      typeError(*item, keysOf<TargetConfig>().name);
      continue;
    }
    decode(*item, targets.emplace_back());
  }
  out = std::move(targets);
}

// Modules are added to the map by name; names the document does not give stay.
void Decoder::decode(const Node& node, std::map<std::string, ModuleConfig>& out) {
  if (!step()) return;
  if (node.kind == Node::Kind::kNull) {
    out.clear();
    return;
  }
  if (node.kind != Node::Kind::kMapping) return typeError(node, "map[string]ModuleConfig");
  for (const Entry& entry : entriesOf(node)) {
    if (!step()) return;
    if (entry.key->kind != Node::Kind::kScalar && entry.key->kind != Node::Kind::kNull) {
      typeError(*entry.key, "string");
      continue;
    }
    if (!holdsRecord(*entry.value)) {
      typeError(*entry.value, keysOf<ModuleConfig>().name);
      continue;
    }
    ModuleConfig module;
    decode(*entry.value, module);
    out.insert_or_assign(entry.key->value, std::move(module));
  }
}

// A list of texts that is there even when it is null or empty: a null value gives an
// empty list. An item that is not a scalar is a type error and is left out.
void Decoder::decode(const Node& node, std::optional<std::vector<std::string>>& out) {
  if (!step()) return;
  if (node.kind == Node::Kind::kNull) {
    out.emplace();
    return;
  }
  if (node.kind != Node::Kind::kSequence) return typeError(node, "[]string");
  std::vector<std::string> items;
  for (const Node* item : node.items) {
    if (!step()) return;
    if (item->kind != Node::Kind::kScalar) {
      typeError(*item, "string");
      continue;
    }
    items.push_back(item->value);
  }
  out = std::move(items);
}

// Each entry an address or range. An entry that is not fails the file, as a type error
// does, so that no reader probes with a list that denies less than it was meant to.
void Decoder::decode(const Node& node, std::vector<IPRange>& out) {
  if (!step()) return;
  if (node.kind == Node::Kind::kNull) {
    out.clear();
    return;
  }
  if (node.kind != Node::Kind::kSequence) return typeError(node, "[]address range");
  std::vector<IPRange> ranges;
  for (const Node* item : node.items) {
    if (!step()) return;
    if (item->kind != Node::Kind::kScalar) {
      typeError(*item, "address range");
      continue;
    }
    auto range = ParseIPRange(item->value);
    if (!range) {
      // Whole, as the longest range ("ffff:...:255.255.255.255/128") is 49 bytes; what
      // is longer is no range and is cut.
      constexpr std::size_t kLongestShown = 64;
      const std::string shown =
          item->value.size() <= kLongestShown ? item->value : shownValue(item->value);
      errors_.push_back(Sprintf("line %d: probe_denied_addresses: %q: %s", item->line, shown,
                                range.error().message()));
      continue;
    }
    ranges.push_back(*range);
  }
  out = std::move(ranges);
}

// ---------------------------------------------------------------------------------
// What the tables of keys call.

void DecodeValue(Decoder& decoder, const Node& node, std::string& out) {
  decoder.decode(node, out);
}
void DecodeValue(Decoder& decoder, const Node& node, std::int64_t& out) {
  decoder.decode(node, out);
}
void DecodeValue(Decoder& decoder, const Node& node, bool& out) { decoder.decode(node, out); }
void DecodeValue(Decoder& decoder, const Node& node, Duration& out) { decoder.decode(node, out); }
void DecodeValue(Decoder& decoder, const Node& node, std::optional<Duration>& out) {
  decoder.decode(node, out);
}
void DecodeValue(Decoder& decoder, const Node& node, std::vector<TargetConfig>& out) {
  decoder.decode(node, out);
}
void DecodeValue(Decoder& decoder, const Node& node, std::map<std::string, ModuleConfig>& out) {
  decoder.decode(node, out);
}
void DecodeValue(Decoder& decoder, const Node& node, std::optional<std::vector<std::string>>& out) {
  decoder.decode(node, out);
}
void DecodeValue(Decoder& decoder, const Node& node, std::vector<IPRange>& out) {
  decoder.decode(node, out);
}
void DecodeValue(Decoder& decoder, const Node& node, std::optional<UserInfo>& out) {
  decoder.decode(node, out);
}
void DecodeValue(Decoder& decoder, const Node& node, std::optional<URL>& out) {
  decoder.decode(node, out);
}
void DecodeValue(Decoder& decoder, const Node& node, TLSConfig& out) { decoder.decode(node, out); }
void DecodeValue(Decoder& decoder, const Node& node, TCPProbe& out) { decoder.decode(node, out); }
void DecodeValue(Decoder& decoder, const Node& node, HTTPSProbe& out) { decoder.decode(node, out); }
void DecodeValue(Decoder& decoder, const Node& node, SSLConfig& out) { decoder.decode(node, out); }
void DecodeValue(Decoder& decoder, const Node& node, log::Config& out) {
  decoder.decode(node, out);
}

void DecodeTextOrTag(Decoder& decoder, const Node& node, std::string& out) {
  if (node.kind == Node::Kind::kMapping || node.kind == Node::Kind::kSequence) {
    out = tagOf(node);
  } else {
    decoder.decode(node, out);
  }
}

namespace {

// The top-level keys whose names `text` holds anywhere: a guess at what a text that
// cannot be decoded meant to give, erring towards keys that are not there (a name in
// a comment, or inside a longer name) rather than missing one that is, however it was
// written (in a flow mapping, as an explicit, anchored or tagged key, after a byte
// order mark).
std::set<std::string, std::less<>> keysNamedIn(std::string_view text) {
  std::set<std::string, std::less<>> keys;
  for (const auto& field : keysOf<Root>().fields) {
    if (text.find(field.key) != std::string_view::npos) keys.emplace(field.key);
  }
  return keys;
}

// Notes, for a text whose decoding failed before it reached every key, the keys that
// it may give: none of them was taken.
void guessUndecodedKeys(std::string_view text, const Error& error, TopLevelKeys& keys) {
  for (const std::string& key : keysNamedIn(text)) {
    if (keys.given.insert(key).second) keys.undecoded.emplace(key, error.message());
  }
}

Result<Document> decodeDocument(std::string_view text, Root root, TopLevelKeys* keys) {
  const auto tree = parseFirstDocument(text);
  if (!tree) {
    if (keys != nullptr) guessUndecodedKeys(text, tree.error(), *keys);
    return std::unexpected(tree.error());
  }
  if (*tree == nullptr) return Document::kNone;
  Decoder decoder;
  decoder.reportTopLevelKeys(keys);
  decoder.readPerTargetKeys(Decoder::perTargetDocument(*(*tree)->root, root.config->PerTarget));
  decoder.decode(*(*tree)->root, root);
  if (auto decoded = decoder.result(); !decoded) {
    // A stop (a broken merge, too much aliasing) may come before the root's keys are
    // even listed.
    if (keys != nullptr && decoder.stopped()) guessUndecodedKeys(text, decoded.error(), *keys);
    return std::unexpected(decoded.error());
  }
  return Document::kDecoded;
}

}  // namespace
}  // namespace quellmark::config::yaml

namespace quellmark::config {

Result<Document> DecodeYAML(std::string_view text, Config& out, TopLevelKeys* keys) {
  Settings unused;
  return yaml::decodeDocument(text, yaml::Root{&out, &unused}, keys);
}

Result<Document> DecodeYAML(std::string_view text, Settings& out) {
  Config unused;
  return yaml::decodeDocument(text, yaml::Root{&unused, &out}, nullptr);
}

}  // namespace quellmark::config
