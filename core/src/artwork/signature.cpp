/*
 * Recognises image formats by their leading bytes and decides which of them may serve as cached
 * artwork. sniff_image_format searches a signature table, artwork_extension narrows the outcome to
 * the formats that have an extension here, and is_valid_cached_artwork applies both to the start
 * of a file on disk. The destructor of InstalledFile deletes the file whose path the object still
 * holds.
 */
#include <unistd.h>

#include <array>

#include "quillora/base/files.hpp"
#include "quillora/core/artwork/artwork.hpp"

namespace quillora::core::artwork {
namespace {

// One leading-byte signature; '?' positions in `mask` match any byte.
struct Signature {
    ImageFormat format;
    // May contain zero bytes, so the table uses sv literals, whose length does not stop at the
    // first zero.
    std::string_view bytes;
    // A mask that is not empty must be as long as `bytes`, because matches indexes both with the
    // same position.
    std::string_view mask;  // empty: every byte must match
};

using namespace std::string_view_literals;

// Tried in order; the first match decides.
constexpr std::array kSignatures{
    Signature{ImageFormat::Png, "\x89PNG\r\n\x1a\n"sv, ""sv},
    Signature{ImageFormat::Jpeg, "\xff\xd8\xff"sv, ""sv},
    Signature{ImageFormat::Gif, "GIF89a"sv, ""sv},
    Signature{ImageFormat::Gif, "GIF87a"sv, ""sv},
    Signature{ImageFormat::Webp, "RIFF\0\0\0\0WEBP"sv, "xxxx????xxxx"sv},
    Signature{ImageFormat::Tiff, "MM\0*"sv, ""sv},
    Signature{ImageFormat::Tiff, "II*\0"sv, ""sv},
    Signature{ImageFormat::Dds, "DDS "sv, ""sv},
    Signature{ImageFormat::Bmp, "BM"sv, ""sv},
    Signature{ImageFormat::Ico, "\0\0\x01\0"sv, ""sv},
    Signature{ImageFormat::RadianceHdr, "#?RADIANCE"sv, ""sv},
    Signature{ImageFormat::Avif, "\0\0\0\0ftypavif"sv, "xx??xxxxxxxx"sv},
    Signature{ImageFormat::OpenExr, "\x76\x2f\x31\x01"sv, ""sv},
    Signature{ImageFormat::Qoi, "qoif"sv, ""sv},
    Signature{ImageFormat::Pnm, "P1"sv, ""sv},
    Signature{ImageFormat::Pnm, "P2"sv, ""sv},
    Signature{ImageFormat::Pnm, "P3"sv, ""sv},
    Signature{ImageFormat::Pnm, "P4"sv, ""sv},
    Signature{ImageFormat::Pnm, "P5"sv, ""sv},
    Signature{ImageFormat::Pnm, "P6"sv, ""sv},
    Signature{ImageFormat::Pnm, "P7"sv, ""sv},
    Signature{ImageFormat::Farbfeld, "farbfeld"sv, ""sv},
};

// Input shorter than the signature fails before any byte is compared. For WebP, positions 4 to 7
// are skipped, so "RIFF", four arbitrary bytes and "WEBP" match.
bool matches(const Signature& signature, std::string_view bytes) {
    if (bytes.size() < signature.bytes.size()) return false;
    for (std::size_t i = 0; i < signature.bytes.size(); ++i) {
        const bool any = !signature.mask.empty() && signature.mask[i] == '?';
        if (!any && bytes[i] != signature.bytes[i]) return false;
    }
    return true;
}

}  // namespace

// Empty input gives nullopt, as no signature in the table is empty.
std::optional<ImageFormat> sniff_image_format(std::string_view bytes) {
    for (const Signature& signature : kSignatures) {
        if (matches(signature, bytes)) return signature.format;
    }
    return std::nullopt;
}

std::optional<std::string_view> artwork_extension(ImageFormat format) {
    switch (format) {
        case ImageFormat::Png:
            return "png";
        case ImageFormat::Jpeg:
            return "jpg";
        case ImageFormat::Webp:
            return "webp";
        // Formats the table can recognise but artwork files do not use, such as GIF.
        default:
            return std::nullopt;
    }
}

bool is_valid_cached_artwork(const std::filesystem::path& path) {
    const auto usable = first_cached_artwork(path, std::nullopt);
    if (!usable) return false;
    // Opened without blocking: the file may have become a FIFO since it was examined.
    auto file = base::ReadableFile::open(*usable, base::Links::follow);
    if (!file) return false;
    // The longest signature has 12 bytes, so 64 are enough and the image itself is not decoded.
    const auto head = file->read_up_to(64);
    if (!head) return false;
    const auto format = sniff_image_format(*head);
    // Being recognised is not enough: a GIF is refused here because it has no artwork extension.
    return format && artwork_extension(*format);
}

InstalledFile::~InstalledFile() {
    if (path_) {
        (void)::unlink(path_->c_str());  // a file already gone is no concern
    }
}

}  // namespace quillora::core::artwork
