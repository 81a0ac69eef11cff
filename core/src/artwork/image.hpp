#pragma once

// Decoding and encoding of artwork images through libvips, within the fixed decoder limits.

#include <string>
#include <string_view>
#include <vips/vips8>

#include "quillora/base/result.hpp"
#include "quillora/core/artwork/artwork.hpp"

namespace quillora::core::artwork {

// The decoder limits: pixels on either side, and bytes of decoded pixels.
inline constexpr int kMaxDecodedSide = 4096;
inline constexpr std::uint64_t kMaxDecodedBytes = 64 * 1024 * 1024;

// The accepted format of `bytes`, decided by signature alone: none matching gives the context
// "artwork has no recognized image signature", a refused image format "artwork must be PNG,
// JPEG, or WebP".
base::Result<ImageFormat> artwork_format(std::string_view bytes);

// Failures of the three functions below carry the context "invalid artwork or artwork exceeds
// decode/dimension limits".

// Reads the header of the image in `bytes` with `format` forced and checks its dimensions and
// pixel memory against the limits; no pixel is decoded yet.
base::Result<vips::VImage> open_artwork(std::string_view bytes, ImageFormat format);

// Decodes every pixel of a PNG or JPEG image that open_artwork returned, into memory, in the
// calling thread.
base::Result<vips::VImage> decode_pixels(const vips::VImage& opened);

// Both: the whole image decoded in the calling thread, holding its pixels in memory.
base::Result<vips::VImage> decode_artwork(std::string_view bytes, ImageFormat format);

// The image in `bytes` decoded whole into memory, a JPEG at 1/`shrink` of its size (1, 2, 4 or
// 8) by its decoder, which then does a fraction of the work; other formats at full size.
base::Result<vips::VImage> decode_artwork_shrunk(std::string_view bytes, ImageFormat format,
                                                 int shrink);

// `image` resized with Lanczos3 so that its longer side is `size` pixels, aspect kept. Only the
// header of `image` is needed to know the result's size.
base::Result<vips::VImage> resize_artwork(const vips::VImage& image, std::uint32_t size);

// `image` (at least as large on each side) reduced with Lanczos3 to exactly `width`x`height`.
base::Result<vips::VImage> reduce_artwork(const vips::VImage& image, int width, int height);

// `image` encoded in `format`: PNG with default compression and adaptive filtering, JPEG at
// quality 75, WebP lossless. Failures carry the context "encode artwork variant".
base::Result<std::string> encode_artwork(const vips::VImage& image, ImageFormat format);

}  // namespace quillora::core::artwork
