// A stapled OCSP response as a peer may send it.
#include "fuzz/fuzz_check.h"
#include "metrics/ocsp_response.h"

using quellmark::fuzz::Expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto response = quellmark::metrics::ParseOCSPResponse(quellmark::fuzz::AsText(data, size));
  if (response) {
    Expect(response->status >= 0 && response->status <= 2, "a status outside good/revoked/unknown");
  } else {
    Expect(!response.error().message().empty(), "a failure without a message");
  }
  return 0;
}
