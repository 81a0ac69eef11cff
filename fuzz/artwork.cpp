// Downloaded artwork as the artwork fetch validates it: the input's first line is the response's
// Content-Type (none when the line is empty), the rest the body. A damaged image is a refused
// image: validation returns, whatever the bytes, and an accepted one has the extension of its
// format.

#include "quillora/core/artwork/artwork.hpp"

#include <string>

#include "support.hpp"

namespace quillora::core::artwork {
namespace {

using fuzz::require;

void validate(std::string_view input) {
    const std::size_t line_end = input.find('\n');
    if (line_end == std::string_view::npos) return;
    std::optional<std::string> content_type;
    if (line_end > 0) content_type = std::string(input.substr(0, line_end));
    const auto accepted = validate_artwork(input.substr(line_end + 1), content_type);
    if (!accepted) return;
    require(*accepted == "png" || *accepted == "jpg" || *accepted == "webp",
            "accepted artwork has a known extension", *accepted);
}

}  // namespace
}  // namespace quillora::core::artwork

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quillora::core::artwork::validate(quillora::fuzz::text_of(data, size));
    return 0;
}
