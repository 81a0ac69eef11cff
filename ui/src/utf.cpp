#include "utf.hpp"

#include <algorithm>

namespace quillora::ui::detail {

namespace {

// Bytes in the UTF-8 sequence that starts with `lead`; stray continuation bytes count as one
// (QString::fromUtf8 turns each into one replacement character).
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0xC0) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

}  // namespace

int utf16_offset(std::string_view utf8, std::size_t byte_offset) {
    int units = 0;
    std::size_t i = 0;
    while (i < utf8.size()) {
        const std::size_t len = sequence_length(static_cast<unsigned char>(utf8[i]));
        if (i + len > byte_offset) break;
        units += len == 4 ? 2 : 1;
        i += len;
    }
    return units;
}

std::size_t utf8_offset(std::string_view utf8, int utf16_offset) {
    int units = 0;
    std::size_t i = 0;
    while (i < utf8.size()) {
        const std::size_t len = sequence_length(static_cast<unsigned char>(utf8[i]));
        const int width = len == 4 ? 2 : 1;
        if (units + width > utf16_offset) break;
        units += width;
        i += len;
    }
    return std::min(i, utf8.size());
}

}  // namespace quillora::ui::detail
