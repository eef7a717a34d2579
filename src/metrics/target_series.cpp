#include "metrics/target_series.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/quote.h"
#include "metrics/exporter_registry.h"
#include "metrics/proto_writer.h"
#include "metrics/text_writer.h"

namespace quellmark::metrics {
namespace {

// Pairs per block: a change rebuilds the block of its pair, and a scrape sends one run
// of bytes per block and family. 16 pairs of a fleet of web servers are about 50 KiB:
// rebuilding one costs a few microseconds, and 10,000 targets make 8,000 runs a scrape.
constexpr std::size_t kBlockPairs = 16;

std::size_t familyCount() { return SSLFamilyDescriptions().size(); }

// The help and type lines of each family, in both formats, made once and never freed,
// so that assemblies may refer to them.
struct FamilyHeaders {
  std::vector<std::string> text;
  std::vector<std::string> proto;
};

const FamilyHeaders& familyHeaders() {
  static const auto* const headers = [] {
    auto* made = new FamilyHeaders;
    for (const FamilyDescription& family : SSLFamilyDescriptions()) {
      AppendTextHeader(made->text.emplace_back(), family.name, family.help);
      made->proto.push_back(ProtoFamilyHeader(family.name, family.help));
    }
    return made;
  }();
  return *headers;
}

// Adds the pair's labels to every sample, each where its name sorts.
Status addPairLabels(std::vector<MetricFamily>& families, const TargetKey& key,
                     std::string_view name) {
  std::vector<LabelPair> added = {
      {"module", key.module}, {"name", std::string(name)}, {"target", key.target}};
  if (!key.address.empty()) added.push_back({"address", key.address});
  for (const LabelPair& label : added) {
    if (!IsValidUTF8(label.value)) {
      return Fail(Sprintf("the value %q of label %s is not valid UTF-8", label.value, label.name));
    }
  }
  for (const LabelPair& label : added) AddLabel(families, label);
  return {};
}

// One pair's samples in the delimited protocol-buffer form: family f (of
// SSLFamilyDescriptions) is the range [at[f], at[f + 1]) of `proto`.
struct PairSamples {
  std::string proto;
  std::vector<std::uint32_t> at;

  std::string_view Family(std::size_t f) const {
    return std::string_view(proto).substr(at[f], at[f + 1] - at[f]);
  }
};

Result<PairSamples> renderPair(const TargetKey& key, std::string_view name,
                               const probe::ProbeResult& result) {
  Result<std::vector<MetricFamily>> families = GatherOneProbe(result);
  if (!families) return std::unexpected(families.error());
  if (Status labelled = addPairLabels(*families, key, name); !labelled) {
    return std::unexpected(labelled.error());
  }
  PairSamples pair;
  auto next = families->begin();
  for (const FamilyDescription& family : SSLFamilyDescriptions()) {
    pair.at.push_back(static_cast<std::uint32_t>(pair.proto.size()));
    if (next == families->end() || next->name != family.name) continue;
    if (Status encoded = AppendProtoSamples(pair.proto, *next++); !encoded) {
      return std::unexpected(encoded.error());
    }
  }
  pair.at.push_back(static_cast<std::uint32_t>(pair.proto.size()));
  return pair;
}

}  // namespace

// Consecutive pairs in key order, immutable once published but for the text form that
// the first scrape in text makes. The samples are kept family after family and, within
// a family, pair after pair, so that each family's samples are one run of bytes.
struct TargetSeries::Block {
  std::vector<TargetKey> keys;
  std::string proto;
  // at[f * (pairs + 1) + p]: where pair p's samples of family f start; the entry for
  // p = pairs is where the family's samples end.
  std::vector<std::uint32_t> at;

  std::size_t Pairs() const { return keys.size(); }

  std::string_view PairProto(std::size_t family, std::size_t pair) const {
    const std::size_t base = family * (Pairs() + 1);
    return std::string_view(proto).substr(at[base + pair], at[base + pair + 1] - at[base + pair]);
  }

  std::string_view Proto(std::size_t family) const {
    const std::size_t base = family * (Pairs() + 1);
    return std::string_view(proto).substr(at[base], at[base + Pairs()] - at[base]);
  }

  // Makes the text form once; the first caller pays for it.
  Status MakeText() const {
    std::call_once(text_once_, [this] {
      const auto& families = SSLFamilyDescriptions();
      // The text of a sample is about as long as its encoding, a few per cent longer:
      // room enough that the text is written once, without growing or a copy to trim.
      text_.reserve(proto.size() + proto.size() / 16 + 256);
      for (std::size_t f = 0; f < families.size() && !text_error_; ++f) {
        text_at_.push_back(static_cast<std::uint32_t>(text_.size()));
        if (Status made = AppendTextFromProto(text_, families[f].name, Proto(f)); !made) {
          text_error_ = made.error();
        }
      }
      text_at_.push_back(static_cast<std::uint32_t>(text_.size()));
    });
    if (text_error_) return std::unexpected(*text_error_);
    return {};
  }

  // REQUIRES: MakeText has succeeded.
  std::string_view Text(std::size_t family) const {
    return std::string_view(text_).substr(text_at_[family],
                                          text_at_[family + 1] - text_at_[family]);
  }

 private:
  mutable std::once_flag text_once_;
  mutable std::string text_;
  mutable std::vector<std::uint32_t> text_at_;
  mutable std::optional<Error> text_error_;
};

namespace {

// A block of `keys` whose pair p has `samples(p, f)` as its samples of family f.
template <typename Block, typename Samples>
std::shared_ptr<Block> buildBlock(std::vector<TargetKey> keys, const Samples& samples) {
  auto block = std::make_shared<Block>();
  const std::size_t pairs = keys.size();
  const std::size_t families = familyCount();
  std::size_t size = 0;
  for (std::size_t f = 0; f < families; ++f) {
    for (std::size_t p = 0; p < pairs; ++p) size += samples(p, f).size();
  }
  block->keys = std::move(keys);
  block->proto.reserve(size);
  block->at.reserve(families * (pairs + 1));
  for (std::size_t f = 0; f < families; ++f) {
    for (std::size_t p = 0; p < pairs; ++p) {
      block->at.push_back(static_cast<std::uint32_t>(block->proto.size()));
      block->proto += samples(p, f);
    }
    block->at.push_back(static_cast<std::uint32_t>(block->proto.size()));
  }
  return block;
}

}  // namespace

TargetSeries::TargetSeries() = default;
TargetSeries::~TargetSeries() = default;

void TargetSeries::Collect(const TargetKey& key, std::string_view name,
                           const probe::ProbeResult& result) {
  const Result<PairSamples> pair = renderPair(key, name, result);

  Blocks replaced;  // freed after the lock is released
  std::unique_lock lock(mu_);
  ++generation_;
  // The block whose first key is the last one not after `key`, else the first block.
  auto at = std::ranges::upper_bound(
      blocks_, key, {}, [](const auto& b) -> const TargetKey& { return b->keys.front(); });
  if (at != blocks_.begin()) --at;
  const Block* old = at == blocks_.end() ? nullptr : at->get();

  // The pairs of the new block, each with where its samples come from: the old block's
  // pair of that index, or (none) the pair just rendered.
  std::vector<TargetKey> keys = old ? old->keys : std::vector<TargetKey>{};
  std::vector<std::optional<std::size_t>> sources;
  for (std::size_t p = 0; p < keys.size(); ++p) sources.push_back(p);
  const auto place = std::ranges::lower_bound(keys, key);
  const auto index = place - keys.begin();
  const bool present = place != keys.end() && *place == key;
  if (present) {
    keys.erase(place);
    sources.erase(sources.begin() + index);
  }
  if (pair) {
    failed_.erase(key);
    keys.insert(keys.begin() + index, key);
    sources.insert(sources.begin() + index, std::nullopt);
  } else {
    failed_.insert_or_assign(key, pair.error());
    if (!present) return;
  }
  const auto samples = [&](std::size_t p, std::size_t f) {
    return sources[p] ? old->PairProto(f, *sources[p]) : pair->Family(f);
  };
  Blocks made;
  if (!keys.empty()) {
    auto merged = buildBlock<Block>(std::move(keys), samples);
    if (merged->Pairs() <= kBlockPairs) {
      made.push_back(std::move(merged));
    } else {
      // Split in two halves, each taken from the merged block.
      const std::size_t half = merged->Pairs() / 2;
      const auto from = [&](std::size_t first) {
        return [&merged, first](std::size_t p, std::size_t f) {
          return merged->PairProto(f, first + p);
        };
      };
      made.push_back(buildBlock<Block>(
          {merged->keys.begin(), merged->keys.begin() + static_cast<std::ptrdiff_t>(half)},
          from(0)));
      made.push_back(buildBlock<Block>(
          {merged->keys.begin() + static_cast<std::ptrdiff_t>(half), merged->keys.end()},
          from(half)));
    }
  }
  if (old == nullptr) {
    blocks_ = std::move(made);
    return;
  }
  replaced.push_back(std::move(*at));
  const auto position = blocks_.erase(at);
  blocks_.insert(position, std::make_move_iterator(made.begin()),
                 std::make_move_iterator(made.end()));
}

void TargetSeries::Retain(const std::set<TargetKey>& kept) {
  Blocks dropped;  // freed after the lock is released
  std::unique_lock lock(mu_);
  bool changed =
      std::erase_if(failed_, [&](const auto& entry) { return !kept.contains(entry.first); }) > 0;
  Blocks next;
  next.reserve(blocks_.size());
  for (std::shared_ptr<const Block>& block : blocks_) {
    std::vector<std::size_t> staying;
    for (std::size_t p = 0; p < block->Pairs(); ++p) {
      if (kept.contains(block->keys[p])) staying.push_back(p);
    }
    if (staying.size() == block->Pairs()) {
      next.push_back(std::move(block));
      continue;
    }
    changed = true;
    if (!staying.empty()) {
      std::vector<TargetKey> keys;
      for (const std::size_t p : staying) keys.push_back(block->keys[p]);
      const Block& from = *block;
      next.push_back(buildBlock<Block>(std::move(keys), [&](std::size_t p, std::size_t f) {
        return from.PairProto(f, staying[p]);
      }));
    }
    dropped.push_back(std::move(block));
  }
  blocks_ = std::move(next);
  if (changed) ++generation_;
}

std::uint64_t TargetSeries::Generation() const { return generation_.load(); }

Result<std::shared_ptr<const BytePieces>> TargetSeries::Assemble(Format format) const {
  auto blocks = std::make_shared<Blocks>();
  {
    std::shared_lock lock(mu_);
    if (!failed_.empty()) return std::unexpected(failed_.begin()->second);
    *blocks = blocks_;
  }
  auto body = std::make_shared<BytePieces>();
  body->Keep(blocks);
  const FamilyHeaders& headers = familyHeaders();
  const std::size_t families = headers.text.size();

  if (format == Format::kText) {
    for (const auto& block : *blocks) {
      if (Status made = block->MakeText(); !made) return std::unexpected(made.error());
    }
    for (std::size_t f = 0; f < families; ++f) {
      const bool any =
          std::ranges::any_of(*blocks, [f](const auto& block) { return !block->Text(f).empty(); });
      if (!any) continue;
      body->Append(headers.text[f]);
      for (const auto& block : *blocks) body->Append(block->Text(f));
    }
    return body;
  }

  // Each family's message: its length, its header, then every block's samples.
  auto prefixes = std::make_shared<std::vector<std::string>>(families);
  body->Keep(prefixes);
  for (std::size_t f = 0; f < families; ++f) {
    std::size_t size = 0;
    for (const auto& block : *blocks) size += block->Proto(f).size();
    if (size == 0) continue;
    AppendProtoLength((*prefixes)[f], headers.proto[f].size() + size);
    (*prefixes)[f] += headers.proto[f];
    body->Append((*prefixes)[f]);
    for (const auto& block : *blocks) body->Append(block->Proto(f));
  }
  if (format == Format::kProtoDelimited) return body;
  // The text forms of protocol buffers serve people reading the exposition, not a
  // scraper's every scrape: read back from the delimited form and written whole.
  auto families_read = ParseProtoDelimited(body->Joined());
  if (!families_read) return std::unexpected(families_read.error());
  std::string text;
  if (Status written = AppendExposition(text, format, *families_read); !written) {
    return std::unexpected(written.error());
  }
  return std::make_shared<const BytePieces>(std::move(text));
}

TargetSeries& ProcessTargetSeries() {
  static auto* const series = new TargetSeries;
  return *series;
}

}  // namespace quellmark::metrics
