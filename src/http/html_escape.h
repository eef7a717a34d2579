// Text for HTML: what the exporter's pages insert of names and values that it did
// not write itself.
#ifndef QUELLMARK_HTTP_HTML_ESCAPE_H_
#define QUELLMARK_HTTP_HTML_ESCAPE_H_

#include <string>
#include <string_view>

namespace quellmark::http {

// `text` with & < > " ' as character references, safe in element content and in
// quoted attribute values.
std::string HTMLEscape(std::string_view text);

}  // namespace quellmark::http

#endif  // QUELLMARK_HTTP_HTML_ESCAPE_H_
