/*
 * Checks how FeedPreview::from_feed turns a parsed document into a sorted list of all episodes and
 * a shorter list of the first ones to show. Both tests build documents in memory with dated, so no
 * parsing is involved. The first fixes the order, the second the limit of ten and the copied or
 * derived fields.
 */
#include "quillora/feed/preview.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillora::feed {
namespace {

using ::testing::ElementsAre;

FeedEpisode dated(std::string title, std::optional<std::string> published_at) {
    FeedEpisode episode;
    // The title is copied here before it is moved away on the next line. From then on only
    // episode.title holds the text, so the enclosure address is built from that and not from the
    // parameter.
    episode.publisher_id = title;
    episode.title = std::move(title);
    episode.enclosure_url = "https://m.example/" + episode.title + ".mp3";
    episode.published_at = std::move(published_at);
    return episode;
}

std::vector<std::string> titles(const std::vector<FeedPreviewEpisode>& episodes) {
    std::vector<std::string> out;
    for (const auto& episode : episodes)
        out.push_back(episode.title);
    return out;
}

TEST(FeedPreview, NewestFirstWithUndatedLastInDocumentOrder) {
    FeedDocument document;
    document.title = "Show";
    // tie-1 and tie-2 share a time and must stay in this order, which a sort that is not stable
    // could break.
    document.episodes = {
        dated("2023", "2023-05-01T00:00:00+00:00"),  dated("undated-a", {}),
        dated("2024", "2024-05-01T00:00:00+00:00"),  dated("undated-b", {}),
        dated("tie-1", "2023-06-01T00:00:00+00:00"), dated("tie-2", "2023-06-01T00:00:00+00:00")};
    FeedPreview preview = FeedPreview::from_feed(document);
    EXPECT_THAT(titles(preview.all_episodes),
                ElementsAre("2024", "tie-1", "tie-2", "2023", "undated-a", "undated-b"));
    // Six episodes are under the limit of ten, so the short list equals the full one.
    EXPECT_EQ(preview.episodes, preview.all_episodes);
    EXPECT_EQ(preview.episode_count, 6u);
    EXPECT_EQ(document.episodes[0].title, "2023");  // the document keeps its order
}

TEST(FeedPreview, ShowsTenOfManyWithSummaries) {
    FeedDocument document;
    document.title = "Show";
    document.author = "Kim";
    document.description = "About";
    document.image_url = "https://m.example/art.png";
    for (int i = 0; i < 250; ++i) {
        char date[32];
        // Dates rise with i, so the document runs oldest first and the preview must reverse it.
        // For i = 249 the time is 00:04:09; the 25 characters and the terminator fit in the
        // buffer.
        std::snprintf(date, sizeof date, "2020-01-01T00:%02d:%02d+00:00", i / 60, i % 60);
        document.episodes.push_back(dated("e" + std::to_string(i), date));
        document.episodes.back().show_notes =
            "<p>Notes of <b>episode</b></p><p>" + std::to_string(i) + "</p>";
        document.episodes.back().duration_ms = i * 1000;
    }
    FeedPreview preview = FeedPreview::from_feed(document);
    ASSERT_EQ(preview.episodes.size(), 10u);
    ASSERT_EQ(preview.all_episodes.size(), 250u);
    EXPECT_EQ(preview.episode_count, 250u);
    EXPECT_EQ(preview.title, "Show");
    EXPECT_EQ(preview.author, "Kim");
    EXPECT_EQ(preview.description, "About");
    EXPECT_EQ(preview.image_url, "https://m.example/art.png");
    const FeedPreviewEpisode& newest = preview.episodes.front();
    EXPECT_EQ(newest.title, "e249");
    // The tags are gone and the two paragraphs are joined by a single space.
    EXPECT_EQ(newest.summary, "Notes of episode 249");
    EXPECT_EQ(newest.duration_ms, 249'000);
    EXPECT_EQ(newest.enclosure_url, "https://m.example/e249.mp3");
    EXPECT_EQ(newest.published_at, "2020-01-01T00:04:09+00:00");
    EXPECT_EQ(preview.all_episodes.back().title, "e0");
}

}  // namespace
}  // namespace quillora::feed
