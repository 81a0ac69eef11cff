// Seeded random mutations of the fixture feeds: every mutated document must give a well-formed
// value or a clean error, never a crash, a hang or a leak (the sanitizer build runs this too).

#include "quillora/base/testing/mutation.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "quillora/feed/document.hpp"

namespace quillora::feed {
namespace {

constexpr int kMutantsPerFixture = 400;

// Binary mode keeps the bytes as stored, which matters for the encoding cases. Directory order is
// unspecified, and the mutants of a file depend on how much randomness earlier files used, so a
// seed repeats a run only with the same files in the same order.
std::vector<std::string> fixtures() {
    std::vector<std::string> texts;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             std::string(QUILLORA_TEST_DATA_DIR) + "/feeds")) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        texts.push_back(text.str());
    }
    return texts;
}

// Pieces of markup that tend to reach the parser's corners.
const std::vector<std::string> kTokens = {
    "<",
    ">",
    "&",
    "&amp;",
    "&nbsp;",
    "&#",
    "&#x1F600;",
    "&#0;",
    "]]>",
    "<![CDATA[",
    "<!--",
    "-->",
    "<!DOCTYPE rss>",
    "<?pi?>",
    "\"",
    "'",
    "=",
    "</item>",
    "<item>",
    "<entry>",
    "</channel>",
    "<channel>",
    "<title>T</title>",
    "<enclosure url='a.mp3'/>",
    "<link rel='enclosure' href='//x/y.mp3'/>",
    " xml:base='http://[::1'",
    " xml:base='../'",
    " xmlns:podcast='https://podcastindex.org/namespace/1.0'",
    "<podcast:transcript url='t.vtt'/>",
    "<itunes:image href='i.png'/>",
    "\xEF\xBB\xBF",
    "\xFF",
    "\xC3",
    std::string(1, '\0'),
    "<rss>",
    "<feed>",
    "<pubDate>Tue, 02 Jan 2024 10:00:00 -0500</pubDate>",
    "<itunes:duration>1:2:3</itunes:duration>",
    "\n",
    "<?xml version='1.0' encoding='ISO-8859-1'?>",
    "<?xml version='1.0' encoding='Shift_JIS'?>",
    " encoding='UTF-16'",
    "\xFF\xFE",
    "\xE9",
    "\x82",
    "<!DOCTYPE rss PUBLIC '-//Netscape Communications//DTD RSS 0.91//EN' 'x.dtd'>",
    "<!DOCTYPE html>",
    "<html>",
    "[",
    " xmlns:itunes='http://www.itunes.com/DTDs/Podcast-1.0.dtd'",
    "<podcast:chapters url='c.json'/>",
};

void expect_well_formed(const ParsedFeed& parsed, const std::string& text) {
    const FeedDocument& doc = parsed.document;
    ASSERT_FALSE(doc.title.empty()) << text;
    // A successful parse promises at least one episode, so a feed that lost all of them must come
    // back as an error.
    ASSERT_FALSE(doc.episodes.empty()) << text;
    for (const auto& episode : doc.episodes) {
        EXPECT_FALSE(episode.publisher_id.empty()) << text;
        EXPECT_FALSE(episode.title.empty()) << text;
        EXPECT_TRUE(episode.enclosure_url.starts_with("http://") ||
                    episode.enclosure_url.starts_with("https://"))
            << text;
        EXPECT_LE(episode.transcripts.size(), kMaxTranscriptsPerEpisode) << text;
        // A missing duration counts as 0 and passes; only a negative one fails.
        EXPECT_GE(episode.duration_ms.value_or(0), 0) << text;
    }
}

TEST(ParseDocumentMutations, EveryMutantParsesOrFailsCleanly) {
    // One generator with a fixed seed serves all fixtures, so each mutant continues the sequence
    // where the last one stopped.
    std::mt19937_64 random(20240102);
    int parsed_count = 0;
    int failed_count = 0;
    for (const auto& original : fixtures()) {
        for (int i = 0; i < kMutantsPerFixture; ++i) {
            std::string text = base::testing::mutate(original, kTokens, random);
            // Some as if the server had named a charset.
            std::optional<std::string_view> charset;
            // Applies to i = 1, 4, 7 up to 397, which is 133 of the 400 mutants; the others pass
            // no charset.
            if (i % 3 == 1) charset = "windows-1252";
            // The tokens include relative addresses such as a.mp3, yet expect_well_formed accepts
            // only absolute enclosure URLs, so every parse is given a document address.
            auto parsed = parse_document(text, "https://feeds.example.net/show/feed.xml", charset);
            if (parsed) {
                ++parsed_count;
                expect_well_formed(*parsed, text);
            } else {
                ++failed_count;
                EXPECT_FALSE(parsed.error().to_string().empty());
            }
            // A failed ASSERT in expect_well_formed leaves only that helper. Without this check
            // the loop would go on and bury the first bad document under later output.
            if (HasFatalFailure()) return;
        }
    }
    // Both outcomes must be common, or the mutations are not reaching the parser's insides.
    EXPECT_GT(parsed_count, 100);
    // The two counts add up to 400 per fixture, so an empty fixture directory fails here too
    // instead of passing with nothing tested.
    EXPECT_GT(failed_count, 100);
}

}  // namespace
}  // namespace quillora::feed
