#include <unistd.h>

#include <cerrno>
#include <string>

#include "quillora/base/unicode.hpp"
#include "quillora/core/artwork/artwork.hpp"

namespace quillora::core::artwork {
namespace {

// The bytes of a file name as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const base::DecodedChar decoded = base::decode_utf8(bytes, i);
        base::append_utf8(text, decoded.value);
        i += decoded.length;
    }
    return text;
}

// "." and the size in decimal. Built by appending: GCC 12 at -O3 reports a false -Wrestrict
// overlap for `"." + std::string` once it inlines the insertion at the front.
std::string size_suffix(std::uint32_t size) {
    std::string suffix(1, '.');
    suffix += std::to_string(size);
    return suffix;
}

}  // namespace

std::filesystem::path variant_path(const std::filesystem::path& path, std::uint32_t size) {
    const std::string name = path.filename().native();
    // "." and ".." (and a path ending in a separator) name no file: the variant goes below them
    // with an empty stem.
    if (name.empty() || name == "." || name == "..") return path / size_suffix(size);

    std::string variant;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {  // no extension; a leading dot is part of the stem
        variant = lossy_utf8(name) + size_suffix(size);
    } else {
        const std::string_view view(name);
        variant = lossy_utf8(view.substr(0, dot)) + size_suffix(size) + "." +
                  lossy_utf8(view.substr(dot + 1));
    }
    return path.parent_path() / variant;
}

std::error_code remove_with_variants(const std::filesystem::path& path) {
    // unlink, unlike std::filesystem::remove, refuses directories and reports a missing file.
    for (std::uint32_t size : kVariantSizes) {
        (void)::unlink(variant_path(path, size).c_str());
    }
    if (::unlink(path.c_str()) != 0) return std::error_code(errno, std::generic_category());
    return {};
}

}  // namespace quillora::core::artwork
