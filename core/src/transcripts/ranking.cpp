/*
 * Orders transcript offers by how usable their format is, then by whether their language fits the
 * show's.
 */
#include "quillora/core/transcripts/ranking.hpp"

#include <algorithm>

#include "quillora/base/ascii.hpp"
#include "quillora/base/unicode.hpp"

namespace quillora::core::transcripts {
namespace {

// 0 for timed formats, 1 for untimed ones, 2 when the format is unknown.
int format_class(const std::optional<TranscriptFormat>& format) {
    if (!format) return 2;
    return is_timed(*format) ? 0 : 1;
}

}  // namespace

// Keeps the part before the first "-" or "_": "pt_BR" gives "pt", and "EN" gives "en".
std::string primary_language(std::string_view tag) {
    std::string primary(base::trim_white_space(tag.substr(0, tag.find_first_of("-_"))));
    base::lower_ascii_in_place(primary);
    return primary;
}

void rank(std::vector<TranscriptLink>& links, const std::optional<std::string>& show_language) {
    const std::optional<std::string> show =
        show_language ? std::optional(primary_language(*show_language)) : std::nullopt;
    auto key = [&](const TranscriptLink& link) {
        // A language missing on either side is no mismatch.
        const bool mismatch = show && link.language && primary_language(*link.language) != *show;
        // Format outweighs language: a timed offer in another language, (0, 1), precedes an
        // untimed one in the show's, (1, 0).
        return std::pair{format_class(link.format), mismatch ? 1 : 0};
    };
    // Stable, so equal offers keep their incoming order.
    std::stable_sort(
        links.begin(), links.end(),
        [&](const TranscriptLink& a, const TranscriptLink& b) { return key(a) < key(b); });
}

}  // namespace quillora::core::transcripts
