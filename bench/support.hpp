#pragma once

// Shared by the benchmark programs.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <vector>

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

// The wall times of single runs, for the 95th percentile that the targets name.
class WallTimes {
  public:
    template <typename Run>
    void time(Run&& run) {
        const auto start = std::chrono::steady_clock::now();
        run();
        millis_.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    // In milliseconds; 0 before any run.
    double p95() {
        if (millis_.empty()) return 0;
        std::sort(millis_.begin(), millis_.end());
        return millis_[std::min(millis_.size() - 1, millis_.size() * 95 / 100)];
    }

  private:
    std::vector<double> millis_;
};

}  // namespace quillora::bench
