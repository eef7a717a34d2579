// What a fuzz target states about the code under test: a broken expectation aborts, so
// that both the fuzzer and the corpus replay count it as a crash.
#ifndef QUELLMARK_FUZZ_FUZZ_CHECK_H_
#define QUELLMARK_FUZZ_FUZZ_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

// The entry point that the fuzzer driver and the corpus replay call with one input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace quellmark::fuzz {

// Aborts with `what` when `holds` is false.
inline void Expect(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz expectation failed: %s\n", what);
  std::abort();
}

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace quellmark::fuzz

#endif  // QUELLMARK_FUZZ_FUZZ_CHECK_H_
