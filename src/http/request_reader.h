// Reads a request's head straight into the handlers' Request and discards its body,
// so that neither a header's size nor a body's ever needs storage beyond the limits
// the server sets.
//
// A head whose body length could be read two ways fails with bad_transfer_encoding
// (RFC 9112, 6.1 and 6.3): a Transfer-Encoding whose last coding is not chunked, or
// any Transfer-Encoding in an HTTP/1.0 request. Read otherwise, such a body would be
// taken for the next request on the connection, which a proxy in front had passed
// on as this request's body.
#ifndef QUELLMARK_HTTP_REQUEST_READER_H_
#define QUELLMARK_HTTP_REQUEST_READER_H_

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>

#include "http/http_message.h"

namespace quellmark::http {

class RequestReader : public boost::beast::http::basic_parser<true> {
 public:
  Request request;
  boost::beast::http::verb method = boost::beast::http::verb::unknown;
  std::uint64_t body_bytes = 0;  // read and dropped so far

 private:
  void on_request_impl(boost::beast::http::verb method, boost::beast::string_view method_text,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code& error) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                     boost::beast::string_view value, boost::beast::error_code&) override;
  void on_header_impl(boost::beast::error_code& error) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::beast::error_code&) override;
  void on_finish_impl(boost::beast::error_code&) override {}

  int version_ = 11;
  bool transfer_encoding_ = false;  // the head has a Transfer-Encoding field
};

}  // namespace quellmark::http

#endif  // QUELLMARK_HTTP_REQUEST_READER_H_
