#pragma once

// Test helpers of every layer: a fresh temporary directory per test, and unwrapping a Result.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

namespace quillora::base::testing {

// A directory of its own under the temporary directory, with a unique name, removed with all its
// content when the object goes.
class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quillora-test-XXXXXX").string();
        const char* made = ::mkdtemp(pattern.data());
        EXPECT_NE(made, nullptr) << "create temporary directory " << pattern;
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Unwraps a Result in a test, failing the test with the error's text.
template <typename R>
auto must(R&& result) {
    EXPECT_TRUE(result.has_value()) << (result.has_value() ? "" : result.error().to_string());
    if constexpr (!std::is_void_v<typename std::remove_cvref_t<R>::value_type>) {
        return std::move(result).value();
    }
}

}  // namespace quillora::base::testing
