// Bytes in pieces that are sent one after another without being joined, with the
// owners that keep the pieces alive: a large reply assembled from renderings that
// other replies share costs a list of views, not a copy of its bytes.
#ifndef QUELLMARK_BASE_BYTE_PIECES_H_
#define QUELLMARK_BASE_BYTE_PIECES_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quellmark {

// Not safe for concurrent changes; a finished object may be read from any thread.
class BytePieces {
 public:
  BytePieces() = default;
  // One piece, owned by the object.
  explicit BytePieces(std::string bytes) {
    auto owned = std::make_shared<const std::string>(std::move(bytes));
    Append(*owned);
    Keep(std::move(owned));
  }

  // Keeps `owner`, and with it whatever pieces it holds, for the life of this object.
  void Keep(std::shared_ptr<const void> owner) { owners_.push_back(std::move(owner)); }

  // REQUIRES: `piece` stays valid for the life of this object: an owner kept here
  // holds it, or it is static.
  void Append(std::string_view piece) {
    if (piece.empty()) return;
    pieces_.push_back(piece);
    size_ += piece.size();
  }

  const std::vector<std::string_view>& pieces() const { return pieces_; }
  std::size_t size() const { return size_; }

  std::string Joined() const {
    std::string joined;
    joined.reserve(size_);
    for (const std::string_view piece : pieces_) joined += piece;
    return joined;
  }

 private:
  std::vector<std::shared_ptr<const void>> owners_;
  std::vector<std::string_view> pieces_;
  std::size_t size_ = 0;
};

}  // namespace quellmark

#endif  // QUELLMARK_BASE_BYTE_PIECES_H_
