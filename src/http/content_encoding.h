// Choosing the compression of a reply from the client's Accept-Encoding header.
#ifndef QUELLMARK_HTTP_CONTENT_ENCODING_H_
#define QUELLMARK_HTTP_CONTENT_ENCODING_H_

#include <span>
#include <string_view>

namespace quellmark::http {

enum class ContentCoding { kIdentity, kGzip };

// The coding to reply with, given every Accept-Encoding header line in the order
// received. Identity is offered before gzip, and an equal quality keeps the earlier
// offer, so gzip wins only when the client ranks it above identity. When the best
// quality is 0 nothing is acceptable and the reply goes uncompressed. Reading a line
// stops at the first element that does not parse (such as one with a parameter other
// than q); the elements before it count.
ContentCoding NegotiateContentCoding(std::span<const std::string_view> accept_encoding);

}  // namespace quellmark::http

#endif  // QUELLMARK_HTTP_CONTENT_ENCODING_H_
