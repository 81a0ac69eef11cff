
#include <algorithm>
#include <iterator>
#include <vector>

#include "image.hpp"
#include "quillora/base/files.hpp"
#include "regular_file.hpp"

namespace quillora::core::artwork {
namespace {

// The factor by which a JPEG is shrunk as it is decoded for variants down to `smallest_factor`
// times smaller: at most that factor halved, so that the Lanczos step after the decoder's own
// block shrink still has at least twice the variant's pixels to work from.
int decode_shrink(double smallest_factor) {
    if (smallest_factor >= 16) return 8;
    if (smallest_factor >= 8) return 4;
    if (smallest_factor >= 4) return 2;
    return 1;
}

// Writes one variant of `size` beside the full-size file, from the full-size pixels or from
// pixels the decoder shrank, brought to `width`x`height`: the size a resize of the full-size
// image gives.
base::Status write_variant(const vips::VImage& image, bool shrunk, ImageFormat format,
                           std::uint32_t size, std::pair<int, int> dimensions,
                           const std::filesystem::path& target) {
    QUILLORA_TRY(const vips::VImage resized,
                 shrunk ? reduce_artwork(image, dimensions.first, dimensions.second)
                        : resize_artwork(image, size));
    QUILLORA_TRY(const std::string encoded, encode_artwork(resized, format));
    auto file = base::PendingFile::create(target);
    if (!file) return std::move(file).error().context("create artwork variant temp file");
    QUILLORA_CHECK(file->write(encoded));
    QUILLORA_CHECK(file->finish());
    return file->commit().context("publish artwork variant");
}

}  // namespace

base::Result<std::uint64_t> ensure_variants(const std::filesystem::path& path) {
    if (!usable_artwork_file(path)) return std::uint64_t{0};
    // With every variant in place nothing can be missing, whatever the image's size: the file is
    // neither read nor opened. Each start's artwork pass finds most covers so.
    if (std::all_of(std::begin(kVariantSizes), std::end(kVariantSizes), [&](std::uint32_t size) {
            return names_regular_file(variant_path(path, size));
        })) {
        return std::uint64_t{0};
    }
    // Cached files may be links (their checks follow links too), but never anything that blocks.
    auto bytes = base::read_file(path, kMaxArtworkBytes, base::Links::follow);
    if (!bytes) return std::move(bytes).error().context("read cached artwork");
    QUILLORA_TRY(const ImageFormat format, artwork_format(*bytes));
    QUILLORA_TRY(const vips::VImage opened, open_artwork(*bytes, format));
    const auto longer = static_cast<std::uint32_t>(std::max(opened.width(), opened.height()));
    const std::filesystem::path directory = path.parent_path();
    if (directory.empty()) return base::Error("artwork path has no directory");

    // Sizes below the image's longer side whose file is missing; existing ones are not examined.
    std::vector<std::uint32_t> missing;
    for (const std::uint32_t size : kVariantSizes) {
        if (size < longer && !names_regular_file(variant_path(path, size))) {
            missing.push_back(size);
        }
    }
    if (missing.empty()) return std::uint64_t{0};

    // Each variant has the size that resizing the full-size image gives, known from its header.
    std::vector<std::pair<int, int>> sizes;
    for (const std::uint32_t size : missing) {
        QUILLORA_TRY(const vips::VImage resized, resize_artwork(opened, size));
        sizes.emplace_back(resized.width(), resized.height());
    }
    // The pixels are decoded once, before any variant is written, so that damaged data leaves
    // none behind; a large JPEG is decoded at a fraction of its size.
    const int shrink = decode_shrink(static_cast<double>(longer) / missing.back());
    QUILLORA_TRY(const vips::VImage image, decode_artwork_shrunk(*bytes, format, shrink));
    const bool shrunk = image.width() != opened.width() || image.height() != opened.height();
    std::uint64_t created = 0;
    for (std::size_t i = 0; i < missing.size(); ++i) {
        QUILLORA_CHECK(write_variant(image, shrunk, format, missing[i], sizes[i],
                                     variant_path(path, missing[i])));
        ++created;
    }
    return created;
}

std::optional<std::filesystem::path> best_artwork_path(
    const std::optional<std::filesystem::path>& path, std::uint32_t size) {
    if (!path) return std::nullopt;
    // Variants at least as large as the slot, smallest first.
    for (const std::uint32_t variant : kVariantSizes) {
        if (variant < size) continue;
        if (auto usable = usable_artwork_file(variant_path(*path, variant))) return usable;
    }
    if (auto usable = usable_artwork_file(*path)) return usable;
    // Smaller is better than nothing: the largest left.
    for (auto it = std::rbegin(kVariantSizes); it != std::rend(kVariantSizes); ++it) {
        if (auto usable = usable_artwork_file(variant_path(*path, *it))) return usable;
    }
    return std::nullopt;
}

}  // namespace quillora::core::artwork
