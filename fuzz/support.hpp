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

// Where the targets keep their files: the folder QUILLORA_FUZZ_SCRATCH names (fuzz/run makes one
// and removes it with what the targets leave), else a file system in memory (/dev/shm) when there
// is one, else the temporary folder. Nothing a target writes needs to outlive it, and on a disk
// every sync of a library's commit (the store syncs each one) costs far more than the input it
// follows.
inline std::filesystem::path scratch_root() {
    std::error_code error;
    if (const char* named = std::getenv("QUILLORA_FUZZ_SCRATCH");
        named != nullptr && std::filesystem::is_directory(named, error)) {
        return named;
    }
    const std::filesystem::path memory("/dev/shm");
    if (std::filesystem::is_directory(memory, error) &&
        ::access(memory.c_str(), W_OK | X_OK) == 0) {
        return memory;
    }
    return std::filesystem::temp_directory_path();
}

// A folder of this process's own under scratch_root(), named after `name`, made at the first call
// and removed at exit.
inline const std::filesystem::path& process_folder(std::string_view name) {
    static const std::filesystem::path made = [name] {
        std::string path =
            (scratch_root() / ("quillora-fuzz-" + std::string(name) + ".XXXXXX")).string();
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
