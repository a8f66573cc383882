// What every fuzz target shares: the libFuzzer entry point it defines and a check that stays on
// in release builds (assert() is compiled out under NDEBUG). A failed check aborts, which both
// libFuzzer and the replay driver report as a crash with the input that caused it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

#define FUZZ_CHECK(cond)                                                                  \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

namespace zavrin::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Runs `f`, treating an exception that escapes it as a crash: the parsers report bad input as
// error values, so nothing may be thrown across their edge.
template <typename F>
void NoThrow(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s threw: %s\n", what, e.what());
    std::abort();
  } catch (...) {
    std::fprintf(stderr, "%s threw a non-standard exception\n", what);
    std::abort();
  }
}

}  // namespace zavrin::fuzz
