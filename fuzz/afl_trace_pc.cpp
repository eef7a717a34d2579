// Feeds GCC's -fsanitize-coverage=trace-pc callbacks into afl-fuzz's coverage map.
//
// Debian's afl++ ships its GCC plugin built against another build of GCC 12, which the
// compiler refuses to load, and its LLVM passes need a clang that cannot compile
// libstdc++'s <expected>. GCC's own block callbacks with AFL's runtime give afl-fuzz the
// same edge coverage. This file itself must not be instrumented (it would call itself).
#include <cstdint>

// AFL's runtime: records the edge from the previous location to `location`, which must
// be below the map size (64 KiB by default).
extern "C" void __afl_trace(std::uint32_t location);

extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  __afl_trace(static_cast<std::uint32_t>((pc ^ (pc >> 16)) & 0xffff));
}
