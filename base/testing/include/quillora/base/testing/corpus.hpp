#pragma once

// The shared real-world corpus, which lies outside the project (QUILLORA_CORPUS_DIR, defined for
// every test program). A test that reads it has "Corpus" in its full name: CMake registers such
// tests only where the corpus was found. These readers throw, naming the path, when a file is
// missing or empty or a folder holds fewer files than the test expects, so that a corpus test
// fails rather than passes on an empty or partial corpus.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::base::testing {

// The path of a file or folder of the corpus, from its relative path ("feeds/pickup").
inline std::filesystem::path corpus_path(std::string_view relative) {
    return std::filesystem::path(QUILLORA_CORPUS_DIR) / relative;
}

// The content of a corpus file, by its path relative to the corpus or the full path a listing
// gave.
inline std::string corpus_text(const std::filesystem::path& path) {
    const std::filesystem::path full = path.is_absolute() ? path : corpus_path(path.string());
    std::ifstream in(full, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open corpus file " + full.string());
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) throw std::runtime_error("cannot read corpus file " + full.string());
    if (text.empty()) throw std::runtime_error("empty corpus file " + full.string());
    return text;
}

// The regular files of a corpus folder (and of its subfolders when `recursive`), in name order;
// at least `at_least` of them.
inline std::vector<std::filesystem::path> corpus_files(std::string_view folder,
                                                       std::size_t at_least,
                                                       bool recursive = false) {
    const std::filesystem::path root = corpus_path(folder);
    std::vector<std::filesystem::path> files;
    std::error_code error;
    const auto add = [&](const std::filesystem::directory_entry& entry) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    };
    if (recursive) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root, error))
            add(entry);
    } else {
        for (const auto& entry : std::filesystem::directory_iterator(root, error))
            add(entry);
    }
    if (error) {
        throw std::runtime_error("cannot list corpus folder " + root.string() + ": " +
                                 error.message());
    }
    if (files.size() < at_least) {
        throw std::runtime_error("corpus folder " + root.string() + " holds " +
                                 std::to_string(files.size()) + " files, expected at least " +
                                 std::to_string(at_least));
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace quillora::base::testing
