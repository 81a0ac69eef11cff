// The outside palette file: its lines, colours and mode.

#include "quillora/desktop/palette.hpp"

#include "support.hpp"

namespace desktop = quillora::desktop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const desktop::PaletteMap map = desktop::parse_palette_map(quillora::fuzz::text_of(data, size));
    for (const auto& [key, value] : map)
        (void)desktop::parse_hex_color(map, key);
    (void)desktop::Palette::from_map(map);
    return 0;
}
