// Seeded random mutations of real OPML files and directory answers: every mutated text must give
// a well-formed value or a clean error, never a crash, a hang or a leak (the sanitizer build runs
// this too).

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "quillora/base/testing/corpus.hpp"
#include "quillora/base/testing/mutation.hpp"
#include "quillora/core/directory/charts.hpp"
#include "quillora/core/directory/search.hpp"
#include "quillora/core/opml/opml.hpp"
#include "quillora/feed/address.hpp"

namespace quillora::core {
namespace {

// The texts of the files in a corpus folder, at least `at_least` of them.
std::vector<std::string> corpus_texts(const std::string& folder, std::size_t at_least) {
    std::vector<std::string> texts;
    // The minimum guards the callers too: the search test picks its text by `round %
    // seeds.size()`, which is undefined for an empty list.
    for (const auto& path : base::testing::corpus_files(folder, at_least))
        texts.push_back(base::testing::corpus_text(path));
    return texts;
}

// An address is normalised when reading it once more changes nothing. One that the reader refuses
// also counts as not normalised, so a single check covers both.
bool is_normalised(const std::string& url) {
    auto again = feed::http_url(url);
    return again && *again == url;
}

TEST(CorpusMutation, OpmlReaderGivesAValueOrAnError) {
    std::vector<std::string> seeds = corpus_texts("opml", 2);
    // The writer's own output is a seed as well, with an ampersand to escape in one feed and both
    // optional fields absent in the other.
    seeds.push_back(opml::export_({{"A & B", "https://a.example/f", "https://a.example/", "News"},
                                   {"C", "https://c.example/f", std::nullopt, std::nullopt}}));
    // Whole pieces of markup reach parser states that random bytes seldom would: unclosed comments
    // and CDATA, entities, stray end tags, a byte order mark and broken UTF-8. The NUL needs the
    // length constructor, since a plain literal would end at it and give an empty string.
    const std::vector<std::string> tokens = {"<",
                                             ">",
                                             "/>",
                                             "&",
                                             "&amp;",
                                             "&nbsp;",
                                             "&#0;",
                                             "&#x1F600;",
                                             "\"",
                                             "'",
                                             "=",
                                             "<!--",
                                             "-->",
                                             "<![CDATA[",
                                             "]]>",
                                             "<!DOCTYPE opml>",
                                             "<?pi?>",
                                             "<outline text='F'>",
                                             "</outline>",
                                             "<outline xmlUrl='https://x.example/f'/>",
                                             "<outline xmlurl='ftp://x/'/>",
                                             "<body>",
                                             "</body>",
                                             "</opml>",
                                             "xmlUrl=",
                                             "htmlUrl='https://s.example'",
                                             "\xEF\xBB\xBF",
                                             "\xFF",
                                             "\xC3",
                                             std::string(1, '\0'),
                                             "\t",
                                             "\n"};
    // A fixed seed makes the engine give the same numbers in every run, so a failing round can be
    // repeated.
    std::mt19937_64 random(115);
    for (int round = 0; round < 3000; ++round) {
        // The seeds take turns, so each one is mutated about equally often.
        const std::string text = base::testing::mutate(seeds[round % seeds.size()], tokens, random);
        auto document = opml::parse(text);
        if (!document) {
            // A refused text is a good result, but the error must say something.
            ASSERT_FALSE(document.error().to_string().empty());
            continue;
        }
        // A document that yields no feeds must come back as an error, not as an empty value.
        ASSERT_FALSE(document->feeds.empty());
        // Duplicates are counted among the skipped entries, so they can never outnumber them.
        ASSERT_LE(document->duplicates, document->skipped);
        for (const auto& feed : document->feeds) {
            ASSERT_FALSE(feed.title.empty()) << text;
            ASSERT_TRUE(is_normalised(feed.feed_url)) << feed.feed_url;
            if (feed.site_url) {
                ASSERT_TRUE(is_normalised(*feed.site_url)) << *feed.site_url;
            }
        }
        // What was read is written and read again as the same addresses.
        auto again = opml::parse(opml::export_(document->feeds));
        ASSERT_TRUE(again) << again.error().to_string();
        // A smaller count would mean that the writer had produced an entry which the reader skips,
        // for instance through a title it did not escape well enough.
        ASSERT_EQ(again->feeds.size(), document->feeds.size());
    }
}

const std::vector<std::string> kJsonTokens = {"{",
                                              "}",
                                              "[",
                                              "]",
                                              ",",
                                              ":",
                                              "\"",
                                              "\\",
                                              "\\u0000",
                                              "\\ud800",
                                              "null",
                                              "true",
                                              "-0",
                                              "1e999",
                                              "12.0",
                                              "4294967296",
                                              "\"feedUrl\":\"https://f.example/rss\"",
                                              "\"collectionName\":\" \"",
                                              "\"trackCount\":",
                                              "\"releaseDate\":\"2024-01-02\"",
                                              "\"im:id\":\"1\"",
                                              "\"label\":",
                                              "\"entry\":",
                                              "\"results\":",
                                              "\xFF",
                                              "\xC3",
                                              " ",
                                              std::string(1, '\0')};

TEST(CorpusMutation, SearchReaderGivesAValueOrAnError) {
    const std::vector<std::string> seeds = corpus_texts("directory/itunes", 5);
    std::mt19937_64 random(116);
    for (int round = 0; round < 2000; ++round) {
        const std::string text =
            base::testing::mutate(seeds[round % seeds.size()], kJsonTokens, random);
        auto results = directory::parse_apple_response(text);
        // A mutated text may be refused for whatever reason; the checks below are for texts that
        // still parse.
        if (!results) continue;
        for (const auto& result : *results) {
            ASSERT_FALSE(result.title.empty());
            ASSERT_TRUE(is_normalised(result.feed_url)) << result.feed_url;
            if (result.latest_release_date) {
                // A date is either absent or exactly ten characters long, as in 2024-01-02,
                // however the mutation has cut the field.
                ASSERT_EQ(result.latest_release_date->size(), 10u);
            }
            if (result.episode_count) {
                // A count of zero has to be read as absent, so a present one is at least 1.
                ASSERT_GT(*result.episode_count, 0u);
            }
        }
    }
}

TEST(Mutation, ChartReadersGiveAValueOrAnError) {
    // The first entry fills every field the chart reader takes, and the second has only a name and
    // an id, so mutations start from both a full and a sparse entry.
    const std::string chart =
        R"({"feed":{"author":{"name":{"label":"iTunes Store"}},"entry":[)"
        R"({"im:name":{"label":"One"},"im:image":[{"label":"https://i.example/55","attributes":{"height":"55"}},)"
        R"({"label":"https://i.example/170","attributes":{"height":"170"}}],)"
        R"("summary":{"label":"A  show\nabout things"},"im:artist":{"label":"Someone"},)"
        R"("id":{"label":"https://podcasts.example/id1","attributes":{"im:id":"1"}},)"
        R"("category":{"attributes":{"im:id":"1303","term":"Comedy","label":"Comedy"}}},)"
        R"({"im:name":{"label":"Two"},"id":{"attributes":{"im:id":"2"}}}]}})";
    // One id is a number and the other a string, the two forms that the join accepts.
    const std::string lookup =
        R"({"resultCount":2,"results":[{"collectionId":1,"feedUrl":"https://one.example/rss"},)"
        R"({"collectionId":"2","feedUrl":"https://two.example/rss"}]})";
    std::mt19937_64 random(117);
    for (int round = 0; round < 2000; ++round) {
        // Even rounds change the chart and odd rounds the lookup, a thousand each. The other text
        // stays valid, because a broken chart would otherwise often end the parse before a mutated
        // lookup was read.
        const bool chart_side = round % 2 == 0;
        const std::string mutated_chart =
            chart_side ? base::testing::mutate(chart, kJsonTokens, random) : chart;
        const std::string mutated_lookup =
            chart_side ? lookup : base::testing::mutate(lookup, kJsonTokens, random);
        // Runs both readers and the join between them, so an id damaged on one side must simply
        // find no partner.
        auto shows = directory::parse_chart_shows(mutated_chart, mutated_lookup);
        if (!shows) continue;
        for (const auto& show : *shows) {
            // A show without an id or without a usable feed must have been left out, not passed on
            // with an empty field.
            ASSERT_FALSE(show.id.empty());
            ASSERT_TRUE(is_normalised(show.feed_url)) << show.feed_url;
            if (show.image_url) {
                // An image is optional, but an address that is given follows the same rule as a
                // feed.
                ASSERT_TRUE(is_normalised(*show.image_url));
            }
        }
    }
}

}  // namespace
}  // namespace quillora::core
