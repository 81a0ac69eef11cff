#include <gtest/gtest.h>

#include "quillora/desktop/desktop.hpp"

namespace quillora::desktop {
namespace {

TEST(FeedFailureText, SentencesNameTheShowWithItsWhiteSpaceCollapsed) {
    EXPECT_EQ(feed_refresh_error_text(FeedFailureKind::Transient, "  The\n Show \t "),
              "Couldn't refresh The Show. Will try again.");
    EXPECT_EQ(feed_refresh_error_text(FeedFailureKind::NotFound, "A"),
              "Couldn't refresh A. Feed not found (404).");
    EXPECT_EQ(feed_refresh_error_text(FeedFailureKind::Gone, "A"),
              "Couldn't refresh A. This feed is no longer available (410).");
    EXPECT_EQ(feed_refresh_error_text(FeedFailureKind::NotAFeed, "A"),
              "Couldn't refresh A. The address did not return a valid podcast feed.");
    EXPECT_EQ(feed_refresh_error_text(FeedFailureKind::Other, "A"),
              "Couldn't refresh A. Check the feed address.");
    EXPECT_EQ(feed_refresh_error_text(static_cast<FeedFailureKind>(200), "A"),
              "Couldn't refresh A. Check the feed address.");
}

TEST(FeedFailureText, StatusIsReadOnlyFromTheFetchersExactWording) {
    const struct {
        const char* text;
        std::optional<std::uint16_t> status;
    } cases[] = {
        {"feed request failed with HTTP status 404", 404},
        {"feed request failed with HTTP status +503", 503},
        {"feed request failed with HTTP status 65535", 65535},
        {"feed request failed with HTTP status 65536", std::nullopt},
        {"feed request failed with HTTP status 404 Not Found", std::nullopt},
        {"feed request failed with HTTP status -404", std::nullopt},
        {"feed request failed with HTTP status +", std::nullopt},
        {"feed request failed with HTTP status ", std::nullopt},
        {"Feed request failed with HTTP status 404", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(feed_error_http_status(c.text), c.status) << c.text;
}

TEST(FeedFailureText, StoredTextsAreClassified) {
    const std::string sentence = "Couldn't refresh Old Title. Will try again.";
    const struct {
        std::string stored;
        std::string expected;
    } cases[] = {
        {sentence, sentence},
        {sentence + "\nmore", "Couldn't refresh Show. Check the feed address."},
        {sentence + "\nconnection failed", "Couldn't refresh Show. Will try again."},
        {"fetch feed: feed request failed with HTTP status 404",
         "Couldn't refresh Show. Feed not found (404)."},
        {"fetch feed: feed request failed with HTTP status 503: body",
         "Couldn't refresh Show. Will try again."},
        {"fetch feed: feed request failed with HTTP status 403",
         "Couldn't refresh Show. Check the feed address."},
        {"fetch feed: feed request failed with HTTP status 410",
         "Couldn't refresh Show. This feed is no longer available (410)."},
        {"x: feed request failed with HTTP status 429", "Couldn't refresh Show. Will try again."},
        {"x: feed request failed with HTTP status 408", "Couldn't refresh Show. Will try again."},
        {"x: feed request failed with HTTP status 404 later",
         "Couldn't refresh Show. Check the feed address."},
        {"fetch: connection failed: refused", "Couldn't refresh Show. Will try again."},
        {"fetch: Connection failed: refused", "Couldn't refresh Show. Check the feed address."},
        {"timeout: 30 s", "Couldn't refresh Show. Will try again."},
        {"host not found", "Couldn't refresh Show. Will try again."},
        {"decompression failed", "Couldn't refresh Show. Will try again."},
        {"feed transfer failed", "Couldn't refresh Show. Will try again."},
        {"Couldn't refresh", "Couldn't refresh Show. Check the feed address."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refresh_error_text_for_stored(c.stored, "Show"), c.expected) << c.stored;
    }
}

}  // namespace
}  // namespace quillora::desktop
