// A client that speaks plain HTTP to the TLS port: told apart from a TLS client by the
// first bytes it sends, and answered as Go's HTTP servers answer it, so that curl
// http://... names the mistake instead of seeing the connection close.
#ifndef QUELLMARK_HTTP_PLAIN_HTTP_REQUEST_H_
#define QUELLMARK_HTTP_PLAIN_HTTP_REQUEST_H_

#include <cstddef>
#include <string_view>

namespace quellmark::http {

// The bytes of a TLS record's header: what the check below looks at.
inline constexpr std::size_t kRecordHeaderBytes = 5;

// What such a client gets before the connection is closed, byte for byte Go's.
inline constexpr std::string_view kPlainHTTPAnswer =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

// Whether the first bytes of a connection, where a TLS record's header should be,
// start one of the requests that Go takes for plain HTTP: "GET /", "HEAD ", "POST ",
// "PUT /" or "OPTIO", exactly, case and all. Other methods, and fewer than
// kRecordHeaderBytes bytes, are not; bytes beyond them are not looked at.
bool LooksLikePlainHTTP(std::string_view first_bytes);

}  // namespace quellmark::http

#endif  // QUELLMARK_HTTP_PLAIN_HTTP_REQUEST_H_
