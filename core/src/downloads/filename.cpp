#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "quillora/base/ascii.hpp"
#include "quillora/base/url.hpp"
#include "quillora/core/downloads/downloads.hpp"

namespace quillora::core {
namespace {

// The id bytes a file name keeps; the rest of a longer id is ignored.
constexpr std::size_t kMaxIdBytes = 96;

constexpr std::array<std::string_view, 10> kAudioExtensions = {
    "mp3", "m4a", "mp4", "aac", "ogg", "oga", "wav", "opus", "flac", "webm"};
constexpr std::string_view kFallbackExtension = "audio";

bool is_name_byte(char c) {
    return base::is_ascii_alnum(c) || c == '_' || c == '-';
}

bool is_audio_extension(std::string_view extension) {
    return std::ranges::find(kAudioExtensions, extension) != kAudioExtensions.end();
}

// The episode id with every byte outside [A-Za-z0-9_-] written as "_" and two hex digits, so that
// no id can reach outside the media directory or hide a dot.
std::string escaped_id(std::string_view episode_id) {
    std::string name;
    for (char c : episode_id.substr(0, kMaxIdBytes)) {
        if (is_name_byte(c)) {
            name += c;
        } else {
            name += fmt::format("_{:02x}", static_cast<unsigned char>(c));
        }
    }
    return name.empty() ? std::string("episode") : name;
}

// The lower-cased extension of the address's last path segment when it is a known audio one.
std::string_view audio_extension(std::string_view enclosure_url) {
    const auto url = base::Url::parse(enclosure_url);
    if (!url || !url->path().starts_with('/')) return kFallbackExtension;
    const std::string_view path = url->path();
    const std::string_view segment = path.substr(path.rfind('/') + 1);
    const std::size_t dot = segment.rfind('.');
    if (dot == std::string_view::npos) return kFallbackExtension;
    std::string extension(segment.substr(dot + 1));
    base::lower_ascii_in_place(extension);
    const auto known = std::ranges::find(kAudioExtensions, extension);
    return known != kAudioExtensions.end() ? *known : kFallbackExtension;
}

}  // namespace

std::string episode_media_filename(std::string_view episode_id, std::string_view enclosure_url) {
    return escaped_id(episode_id) + "." + std::string(audio_extension(enclosure_url));
}

namespace {

// "." + a media file name + `suffix`.
bool is_side_file_name(std::string_view name, std::string_view suffix) {
    if (!name.starts_with('.') || !name.ends_with(suffix)) return false;
    const std::string_view media = name.substr(1, name.size() - 1 - suffix.size());
    const std::size_t dot = media.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string_view stem = media.substr(0, dot);
    const std::string_view extension = media.substr(dot + 1);
    if (stem.size() > 3 * kMaxIdBytes) return false;
    for (char c : stem) {
        if (!is_name_byte(c)) return false;
    }
    return extension == kFallbackExtension || is_audio_extension(extension);
}

}  // namespace

bool is_partial_file_name(std::string_view name) {
    return is_side_file_name(name, ".part");
}

bool is_lock_file_name(std::string_view name) {
    return is_side_file_name(name, ".lock");
}

}  // namespace quillora::core
