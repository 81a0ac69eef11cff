#pragma once

// Images for the artwork tests, encoded by libvips, and a server that hands them out.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vips/vips8>

namespace quillora::core::testing {

inline void start_vips_for_tests() {
    static const bool started = [] {
        if (VIPS_INIT("quillora-tests") != 0) std::abort();
        return true;
    }();
    (void)started;
}

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A `width` x `height` RGB image in the format of `suffix` (".png", ".jpg", ".webp").
inline std::string image_bytes(int width, int height, const char* suffix = ".png") {
    start_vips_for_tests();
    // A gradient rather than flat black, so that encoders produce realistic sizes.
    vips::VImage image = vips::VImage::xyz(width, height)[0] % 256;
    image = image.bandjoin({image, image}).cast(VIPS_FORMAT_UCHAR);
    void* buffer = nullptr;
    std::size_t size = 0;
    image.write_to_buffer(suffix, &buffer, &size);
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return bytes;
}

// The width and height of an image file.
inline std::pair<int, int> image_size(const std::string& path) {
    start_vips_for_tests();
    vips::VImage image = vips::VImage::new_from_file(path.c_str());
    return {image.width(), image.height()};
}

}  // namespace quillora::core::testing
