/*
 * Checks the steps from a feed address to an episode ID: normalize_feed_url gives the show key,
 * episode_sync_id joins it to a publisher ID, and handoff_episode_id hashes the joined string. The
 * key is tested from both sides, since folding too little would split one show and folding too
 * much would merge different ones. Joined strings and the digest are compared with literals, so a
 * change of format fails here.
 */
#include "quillora/feed/identity.hpp"

#include <gtest/gtest.h>

#include <set>

namespace quillora::feed::identity {
namespace {

// Gives an empty string on failure instead of dereferencing a missing value, so loops go on to the
// next address. The message is evaluated only when the check fails, so error() is not called on a
// success.
std::string show_key(std::string_view address) {
    auto key = normalize_feed_url(address);
    EXPECT_TRUE(key) << address << ": " << key.error().to_string();
    return key ? *key : std::string();
}

// Every spelling in a group is the same show; the first line is the identity they share.
TEST(NormalizeFeedUrl, GivesOneIdentityForEverySpellingOfAnAddress) {
    const std::vector<std::vector<std::string_view>> groups = {
        {"https://example.com/feed", "https://example.com/feed", "https://EXAMPLE.com/feed/",
         " https://example.com:443/feed// ", "HTTPS://example.com/feed#top",
         "https://example.com/feed/#x", "https://example.com/feed///", "https://example.com/feed/.",
         "https://example.com/podcast/../feed/", "\thttps://exa\nmple.com/feed"},
        {"https://example.com/feed?id=7", "https://example.com/feed/?id=7",
         "https://example.com/feed///?id=7#f", "https://Example.com:443/feed?id=7"},
        {"https://example.com/", "https://example.com", "https://example.com/",
         "https://example.com///", "https://EXAMPLE.COM:443"},
        {"https://example.com/a//b", "https://example.com/a//b/", "https://example.com/a//b//"},
        {"https://example.com/feed?x=/a//", "https://example.com/feed/?x=/a//"},
        {"http://example.com:8080/rss", "http://example.com:8080/rss/",
         "HTTP://example.com:8080/rss"},
        {"https://xn--mnchen-3ya.de/feed", "https://MÜNCHEN.de/feed/",
         "https://xn--mnchen-3ya.de/feed"},
        {"https://example.com/my%20show/feed", "https://example.com/my show/feed/"},
    };
    for (const auto& group : groups) {
        for (std::size_t i = 1; i < group.size(); ++i) {
            EXPECT_EQ(show_key(group[i]), group[0]) << "spelling " << group[i];
        }
    }
}

TEST(NormalizeFeedUrl, KeepsDifferentAddressesApart) {
    const std::string_view addresses[] = {
        "http://example.com/feed",          "https://example.com/feed",
        "https://example.com/Feed",         "https://www.example.com/feed",
        "https://example.com:8443/feed",    "https://example.com/feed?a=1&b=2",
        "https://example.com/feed?b=2&a=1", "https://example.com/f%65ed",
        "https://example.com/feed.",        "https://example.com./feed",
        "https://example.com/feed?",        "https://example.com/feed?x=/",
    };
    std::set<std::string> keys;
    for (std::string_view address : addresses)
        keys.insert(show_key(address));
    // Addresses that share a key collapse into one set entry: if /Feed were lower-cased it would
    // meet /feed and leave 11 keys for 12 addresses.
    EXPECT_EQ(keys.size(), std::size(addresses));
}

TEST(NormalizeFeedUrl, FailsAsTheAddressCheckDoes) {
    EXPECT_EQ(normalize_feed_url("feed.example.com/rss")
                  .error()
                  .to_string()
                  .rfind("enter a complete HTTP or HTTPS URL", 0),
              0u);
    EXPECT_EQ(normalize_feed_url("ftp://example.com/feed").error().to_string(),
              "only HTTP and HTTPS feed/media URLs are supported");
    EXPECT_EQ(normalize_feed_url("https://me:pw@example.com/feed").error().to_string(),
              "URLs with embedded credentials are not supported");
}

TEST(EpisodeSyncId, JoinsShowAndPublisherIdWithTheSeparator) {
    EXPECT_EQ(episode_sync_id("https://example.com/feed", "guid-1"),
              "https://example.com/feed\x1eguid-1");
    EXPECT_EQ(episode_sync_id("https://example.com/feed", ""), "https://example.com/feed\x1e");
    // The literals are split because a hex escape swallows every hex digit after it, and b is one.
    // The g of guid-1 is not, so the first case needs no split.
    EXPECT_EQ(episode_sync_id("s",
                              "a\x1e"
                              "b"),
              "s\x1e"
              "a\x1e"
              "b");
}

TEST(HandoffEpisodeId, IsTheLowerCaseSha256OfTheEpisodeIdentity) {
    EXPECT_EQ(handoff_episode_id(episode_sync_id("https://example.com/feed", "guid-1")),
              "7afa1724cac570edc0d8ea80fae5848465fb204c63cb64a3ff0ca6483a424245");
}

}  // namespace
}  // namespace quillora::feed::identity
