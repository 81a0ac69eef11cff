#include "downloads/not_audio.hpp"

#include <array>
#include <string>

#include "quillora/base/ascii.hpp"

namespace quillora::core::downloads {
namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f';
}

// Whether `text` holds the tag `<name` ended by white space, ">" or "/" (or by the end of the
// bytes looked at).
bool has_tag(std::string_view text, std::string_view name) {
    for (std::size_t at = text.find(name); at != std::string_view::npos;
         at = text.find(name, at + 1)) {
        const std::size_t end = at + name.size();
        if (end == text.size() || is_space(text[end]) || text[end] == '>' || text[end] == '/') {
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<NotAudio> declared_not_audio(std::string_view content_type) {
    std::string type(content_type.substr(0, content_type.find(';')));
    base::lower_ascii_in_place(type);
    std::string_view trimmed = type;
    while (!trimmed.empty() && is_space(trimmed.front()))
        trimmed.remove_prefix(1);
    while (!trimmed.empty() && is_space(trimmed.back()))
        trimmed.remove_suffix(1);
    if (trimmed == "text/html" || trimmed == "application/xhtml+xml") return NotAudio::WebPage;
    constexpr std::array<std::string_view, 4> kFeedTypes = {
        "application/rss+xml", "application/atom+xml", "application/rdf+xml",
        "application/feed+json"};
    for (std::string_view feed : kFeedTypes) {
        if (trimmed == feed) return NotAudio::Feed;
    }
    // A general XML type says nothing more; the body's first bytes tell.
    return std::nullopt;
}

std::optional<NotAudio> sniffed_not_audio(std::string_view first_bytes) {
    std::string_view text = first_bytes.substr(0, kSniffBytes);
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    // No audio format begins with "<" and a letter, "!", "?" or "/": that is markup.
    if (text.size() < 2 || text[0] != '<') return std::nullopt;
    if (!base::is_ascii_alpha(text[1]) && text[1] != '!' && text[1] != '?' && text[1] != '/') {
        return std::nullopt;
    }
    std::string lower(text);
    base::lower_ascii_in_place(lower);
    if (lower.starts_with("<!doctype html") || has_tag(lower, "<html")) return NotAudio::WebPage;
    if (has_tag(lower, "<rss") || has_tag(lower, "<feed") || has_tag(lower, "<rdf:rdf")) {
        return NotAudio::Feed;
    }
    if (lower.starts_with("<?xml")) return NotAudio::XmlDocument;
    // Any other markup is a page or a piece of one ("<head>", "<p>", "<!-- -->").
    return NotAudio::WebPage;
}

base::Error not_audio_error(NotAudio kind) {
    switch (kind) {
        case NotAudio::WebPage:
            return base::Error("the server sent a web page, not audio");
        case NotAudio::Feed:
            return base::Error("the server sent a feed, not audio");
        case NotAudio::XmlDocument:
            return base::Error("the server sent an XML document, not audio");
    }
    return base::Error("the server sent something other than audio");
}

}  // namespace quillora::core::downloads
