#pragma once

// Decoding and encoding of artwork images through libvips, within the fixed decoder limits.

#include <string>
#include <string_view>
#include <vips/vips8>

#include "quillora/base/result.hpp"
#include "quillora/core/artwork.hpp"

namespace quillora::core::artwork {

// The decoder limits: pixels on either side, and bytes of decoded pixels.
inline constexpr int kMaxDecodedSide = 4096;
inline constexpr std::uint64_t kMaxDecodedBytes = 64 * 1024 * 1024;

// The accepted format of `bytes`, decided by signature alone: none matching gives the context
// "artwork has no recognized image signature", a refused image format "artwork must be PNG,
// JPEG, or WebP".
base::Result<ImageFormat> artwork_format(std::string_view bytes);

// Decodes the whole image with `format` forced. The dimensions and pixel memory are checked from
// the header before any pixel is decoded. The result holds its pixels in memory and no longer
// refers to `bytes`. Failures carry the context "invalid artwork or artwork exceeds
// decode/dimension limits".
base::Result<vips::VImage> decode_artwork(std::string_view bytes, ImageFormat format);

// `image` resized with Lanczos3 so that its longer side is `size` pixels, aspect kept.
base::Result<vips::VImage> resize_artwork(const vips::VImage& image, std::uint32_t size);

// `image` encoded in `format`: PNG with default compression and adaptive filtering, JPEG at
// quality 75, WebP lossless. Failures carry the context "encode artwork variant".
base::Result<std::string> encode_artwork(const vips::VImage& image, ImageFormat format);

}  // namespace quillora::core::artwork
