#include "http/request_reader.h"

#include <boost/beast/http/error.hpp>

namespace quellmark::http {

void RequestReader::on_request_impl(boost::beast::http::verb verb,
                                    boost::beast::string_view method_text,
                                    boost::beast::string_view target, int version,
                                    boost::beast::error_code&) {
  method = verb;
  version_ = version;
  request.method.assign(method_text.data(), method_text.size());
  request.target.assign(target.data(), target.size());
}

void RequestReader::on_field_impl(boost::beast::http::field field, boost::beast::string_view name,
                                  boost::beast::string_view value, boost::beast::error_code&) {
  if (field == boost::beast::http::field::transfer_encoding) transfer_encoding_ = true;
  request.headers.push_back(
      {std::string(name.data(), name.size()), std::string(value.data(), value.size())});
}

void RequestReader::on_header_impl(boost::beast::error_code& error) {
  // The parser counts a body as chunked only when chunked is the last coding of all
  // the fields together and comes once; any other Transfer-Encoding, which it would
  // read as no body at all, is refused.
  if (transfer_encoding_ && (version_ < 11 || !chunked())) {
    error = boost::beast::http::error::bad_transfer_encoding;
  }
}

std::size_t RequestReader::on_body_impl(boost::beast::string_view body, boost::beast::error_code&) {
  body_bytes += body.size();
  return body.size();
}

std::size_t RequestReader::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                              boost::beast::error_code&) {
  body_bytes += body.size();
  return body.size();
}

}  // namespace quellmark::http
