// Choosing the exposition format from an Accept header.
#include "fuzz/fuzz_check.h"
#include "metrics/exposition_format.h"

using quellmark::fuzz::Expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto format = quellmark::metrics::NegotiateFormat(quellmark::fuzz::AsText(data, size));
  const std::string content_type = format.ContentType();
  Expect(content_type.ends_with("; escaping=" + std::string(format.escaping)),
         "the Content-Type does not end in the escaping term");
  // The value goes into a reply header: no line break may reach it from the request.
  Expect(content_type.find_first_of("\r\n") == std::string::npos,
         "the Content-Type holds a line break");
  return 0;
}
