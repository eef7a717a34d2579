/*
 * Gathers a request from the callbacks of Boost.Beast's parser: method, target and header fields
 * are kept, while the body is only counted.
 */
#include "service/request_reader.h"

namespace quellmark::service {

void RequestReader::on_request_impl(boost::beast::http::verb verb,
                                    boost::beast::string_view method_text,
                                    boost::beast::string_view target, int,
                                    boost::beast::error_code&) {
  method = verb;
  // Beast's views need not outlive the callback, so the text is copied.
  request.method.assign(method_text.data(), method_text.size());
  request.target.assign(target.data(), target.size());
}

void RequestReader::on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                                  boost::beast::string_view value, boost::beast::error_code&) {
  // A repeated name gets an entry of its own, in order of arrival.
  request.headers.push_back(
      {std::string(name.data(), name.size()), std::string(value.data(), value.size())});
}

std::size_t RequestReader::on_body_impl(boost::beast::string_view body, boost::beast::error_code&) {
  body_bytes += body.size();
  return body.size();
}

// Chunked bodies arrive here rather than in on_body_impl; both add to one total and report the
// whole piece as consumed.
std::size_t RequestReader::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                              boost::beast::error_code&) {
  body_bytes += body.size();
  return body.size();
}

}  // namespace quellmark::service
