// The scrape-timeout header's value.
#include "fuzz/fuzz_check.h"
#include "service/scrape_timeout.h"

using quellmark::fuzz::Expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto timeout =
      quellmark::service::TimeoutFromScrapeHeader(quellmark::fuzz::AsText(data, size));
  // Only a refusal is checked, for a message that is not empty; an accepted value passes whatever
  // timeout it gives.
  if (!timeout) Expect(!timeout.error().message().empty(), "a failure without a message");
  return 0;
}
