#pragma once

// Shared by the benchmark programs.

#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>

namespace quillora::bench {

// The value of a Result; a failure ends the program with its error, as a benchmark cannot go on.
template <typename R>
auto checked(R&& result) {
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().to_string().c_str());
        std::abort();
    }
    if constexpr (!std::is_void_v<typename std::remove_cvref_t<R>::value_type>) {
        return std::move(result).value();
    }
}

}  // namespace quillora::bench
