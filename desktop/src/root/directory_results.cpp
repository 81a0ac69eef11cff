// Answers to the requests a user can overtake with a newer one: the show preview, the command
// palette's library search and the podcast directory search. Each answer carries the
// generation of its request and is dropped unless the view still waits for exactly that one.

#include <fmt/format.h>

#include "quillora/base/unicode.hpp"
#include "quillora/core/directory/directory.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/feed_failure_text.hpp"

namespace quillora::desktop {

namespace {

// The sizes, in points, at which the views show preview artwork.
constexpr float kPreviewHeaderArtwork = 76.0f;
constexpr float kDirectoryRowArtwork = 44.0f;

// A failed live directory search pauses the live search for this long.
constexpr auto kLiveSearchBackOff = std::chrono::seconds(60);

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

bool Desktop::take_palette_result(core::LibrarySearchResult result) {
    if (!search_palette_.palette_open() ||
        result.generation != search_palette_.palette_generation())
        return false;
    // A failed search shows no library matches; it is not reported.
    search_palette_.take_palette_hits(
        std::move(result.hits).value_or(std::vector<core::LibraryHit>{}));
    // The highlight stays within the rows the palette now shows.
    const std::size_t entries = search_palette_.palette_hits().size();
    search_palette_.highlight_palette_entry(
        entries == 0 ? 0 : std::min(search_palette_.palette_selected(), entries - 1));
    return true;
}

bool Desktop::take_directory_result(core::directory::DirectorySearchResult result) {
    if (!search_palette_.search() || result.generation != search_palette_.search()->generation)
        return false;
    std::vector<std::string> images;
    if (!result.outcome) {
        if (result.explicit_search) {
            search_palette_.directory_failed(result.outcome.error().to_string());
        } else {
            // A failing live search shows nothing and pauses for a minute.
            search_palette_.directory_failed(std::nullopt);
            search_palette_.hold_live_search_until(now() + kLiveSearchBackOff);
        }
    } else {
        search_palette_.remember_answer(result.query, *result.outcome);
        search_palette_.directory_answered(std::move(*result.outcome));
        for (const auto& found : search_palette_.search()->directory_results) {
            if (found.artwork_url) images.push_back(*found.artwork_url);
        }
    }
    search_palette_.select_row(0, !search_rows().all_rows.empty());
    request_preview_artwork(images, kDirectoryRowArtwork);
    return true;
}

}  // namespace quillora::desktop
