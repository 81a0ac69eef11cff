#pragma once

// Test helpers of every layer: a fresh temporary directory per test, unwrapping a Result, and the
// names of this process's threads.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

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

// The names of this process's threads. A thread that ends while they are read is left out: its
// entry can still be listed when its name can no longer be read.
inline std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) names.push_back(std::move(name));
    }
    return names;
}

// How many threads of this process are named `name`.
inline std::size_t threads_named(std::string_view name) {
    std::size_t count = 0;
    for (const std::string& thread : thread_names())
        count += thread == name ? 1 : 0;
    return count;
}

}  // namespace quillora::base::testing
