// A std::unique_ptr deleter that calls a C library's free function. Header-only; thread-safe.
#pragma once

namespace zavrin {

// Calls `Free` on the pointer a std::unique_ptr owns, e.g.
// `std::unique_ptr<CURL, FreeWith<curl_easy_cleanup>>`. Whatever `Free` returns is dropped.
template <auto Free>
struct FreeWith {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};

}  // namespace zavrin
