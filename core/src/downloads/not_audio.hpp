#pragma once

// Answers that are plainly not audio: a web page (a login or error page, a parked domain) or a
// feed where the episode's file should be. Audio never begins with markup, so the first bytes of
// a body tell, and so does a declared type that names a page or a feed.

#include <optional>
#include <string_view>

#include "quillora/base/result.hpp"

namespace quillora::core::downloads {

enum class NotAudio {
    WebPage,
    Feed,
    XmlDocument,
};

// The most of a body's beginning that is looked at.
inline constexpr std::size_t kSniffBytes = 512;

// What a "Content-Type" value declares, when it is a web page or a feed.
std::optional<NotAudio> declared_not_audio(std::string_view content_type);
// What the first bytes of a body are, when they are markup.
std::optional<NotAudio> sniffed_not_audio(std::string_view first_bytes);
// "the server sent a web page, not audio" and its like.
base::Error not_audio_error(NotAudio kind);

}  // namespace quillora::core::downloads
