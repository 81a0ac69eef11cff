// The answer to the show preview's load, a request a user can overtake with a newer one: it
// carries the generation of its request and is dropped unless the view still waits for exactly
// that one. (The search room takes the answers of its own searches.)

#include <fmt/format.h>

#include "quillora/base/unicode.hpp"
#include "quillora/core/directory/directory.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/feed_failure_text.hpp"

namespace quillora::desktop {

namespace {

// The size, in points, at which the preview header shows its artwork.
constexpr float kPreviewHeaderArtwork = 76.0f;

}  // namespace

bool Desktop::take_preview_result(feed::FeedPreviewResult result) {
    if (!library_lists_.show_preview() ||
        result.generation != library_lists_.show_preview()->generation)
        return false;
    if (!result.outcome) {
        // Said as a refresh of the address would say it; the preview is not fetched again by
        // itself.
        library_lists_.preview_failed(
            result.outcome.error().to_string(),
            std::string(feed_failure_sentence(feed_failure_kind(result.failure, false))));
        return true;
    }
    feed::PreviewedFeed& loaded = *result.outcome;
    const std::optional<std::string> image = loaded.preview.image_url;
    library_lists_.preview_loaded(std::move(loaded.document), std::move(loaded.preview));
    if (image && !library_lists_.preview_artwork().contains(*image))
        request_preview_artwork({*image}, kPreviewHeaderArtwork);
    return true;
}

}  // namespace quillora::desktop
