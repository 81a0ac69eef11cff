#include "quillora/base/unicode.hpp"
#include "quillora/core/libraries/libraries.hpp"

namespace quillora::core {

base::Result<std::string> validate_library_name(std::string_view name) {
    constexpr std::size_t kMaxChars = 40;
    const std::string_view trimmed = base::trim_white_space(name);
    const std::size_t length = base::count_chars(trimmed);
    if (length == 0 || length > kMaxChars) {
        return base::Error("library names are 1 to 40 characters");
    }
    return std::string(trimmed);
}

bool is_canonical_library_id(std::string_view id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        const bool valid =
            hyphen_place ? c == '-' : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if (!valid) return false;
    }
    return true;
}

}  // namespace quillora::core
