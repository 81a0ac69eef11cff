#pragma once

// What every fuzz target shares: the input as text, and a check that turns a broken promise of
// the code under test into a crash that libFuzzer keeps as a finding.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quillora::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Aborts with `what` (and the texts that disagree, when given) unless `holds`.
inline void require(bool holds, const char* what, std::string_view got = {},
                    std::string_view wanted = {}) {
    if (holds) return;
    std::fprintf(stderr, "broken promise: %s\n", what);
    if (!got.empty() || !wanted.empty()) {
        std::fprintf(stderr, "got:    %.*s\nwanted: %.*s\n", static_cast<int>(got.size()),
                     got.data(), static_cast<int>(wanted.size()), wanted.data());
    }
    std::abort();
}

}  // namespace quillora::fuzz
