#pragma once

// Offsets between the UTF-8 texts the views hold and the UTF-16 strings Qt lays out.

#include <QString>
#include <cstddef>
#include <string_view>

namespace quillora::ui::detail {

// The UTF-16 offset of a UTF-8 byte offset (an offset inside a character counts as its start).
int utf16_offset(std::string_view utf8, std::size_t byte_offset);
// The UTF-8 byte offset of a UTF-16 offset (an offset inside a surrogate pair counts as its start).
std::size_t utf8_offset(std::string_view utf8, int utf16_offset);

inline QString to_qstring(std::string_view utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

}  // namespace quillora::ui::detail
