#pragma once

// What every fuzz target shares: the input as text, a check that turns a broken promise of the
// code under test into a crash that libFuzzer keeps as a finding, and a folder of the process's
// own for the targets that read files.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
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

// A folder of this process's own under the temporary folder, named after `name`, made at the
// first call and removed at exit.
inline const std::filesystem::path& process_folder(std::string_view name) {
    static const std::filesystem::path made = [name] {
        std::string path = (std::filesystem::temp_directory_path() /
                            ("quillora-fuzz-" + std::string(name) + ".XXXXXX"))
                               .string();
        require(::mkdtemp(path.data()) != nullptr, "a temporary folder is made");
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(made, ignored);
        });
        return std::filesystem::path(path);
    }();
    return made;
}

}  // namespace quillora::fuzz
