// The parser over every real-world feed of the shared corpus: each is read or refused with a
// clean error, and where the corpus holds another parser's expected results, ours agree except
// where one of our deliberate rules differs (listed below with the reason).

#include "quillora/base/testing/corpus.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "quillora/feed/document.hpp"
#include "quillora/feed/summary.hpp"

namespace quillora::feed {
namespace {

namespace fs = std::filesystem;
using base::testing::corpus_files;
using base::testing::corpus_text;
using nlohmann::json;

// The expected results were computed with the base "file://tests/data/<name>"; we read the same
// files from an http base with the same host and path, as only http(s) addresses are kept.
constexpr std::string_view kExpectedBase = "file://tests/data/";
constexpr std::string_view kOurBase = "http://tests/data/";

std::string our_address(std::string address) {
    if (address.starts_with(kExpectedBase)) {
        address.replace(0, kExpectedBase.size(), kOurBase);
    }
    return address;
}

base::Result<ParsedFeed> parse_corpus_file(const fs::path& path) {
    return parse_document(corpus_text(path), std::string(kOurBase) + path.filename().string());
}

// The enclosures our rules accept: audio types and the generic binary type (podcastparser reports
// a missing type as application/octet-stream).
bool playable(const json& enclosure) {
    std::string type = enclosure.value("mime_type", "");
    return type.starts_with("audio/") || type == "application/octet-stream";
}

std::string utc_text(std::int64_t unix_seconds) {
    std::time_t t = unix_seconds;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
    return text;
}

TEST(Corpus, EveryFeedIsReadOrRefusedCleanly) {
    int read_count = 0;
    int refused_count = 0;
    for (const fs::path& path : corpus_files("feeds", 263, true)) {
        if (path.extension() == ".json") continue;
        auto parsed = parse_corpus_file(path);
        if (parsed) {
            ++read_count;
            EXPECT_FALSE(parsed->document.episodes.empty()) << path;
        } else {
            ++refused_count;
            EXPECT_FALSE(parsed.error().to_string().empty()) << path;
        }
    }
    EXPECT_GT(read_count, 20);
    EXPECT_GT(refused_count, 20);
}

// An episode's plain text is its notes' block texts joined by line feeds, and the summary made
// from it is the one made from its notes, for the notes of every real-world feed.
TEST(Corpus, PlainTextsAndTheirSummariesAreThoseOfTheBlocks) {
    std::size_t compared = 0;
    for (const fs::path& path : corpus_files("feeds", 263, true)) {
        if (path.extension() == ".json") continue;
        auto parsed = parse_corpus_file(path);
        if (!parsed) continue;
        for (const FeedEpisode& episode : parsed->document.episodes) {
            const std::string plain = summary::plain_text(episode.show_notes);
            std::string blocks;
            for (const std::string& block : summary::note_block_texts(episode.show_notes)) {
                if (!blocks.empty()) blocks += '\n';
                blocks += block;
            }
            EXPECT_EQ(plain, blocks) << path << " " << episode.publisher_id;
            EXPECT_EQ(summary::from_plain_text(plain), summary::from_notes(episode.show_notes))
                << path << " " << episode.publisher_id;
            ++compared;
        }
    }
    EXPECT_GT(compared, 20u);
}

// Files where podcastparser's results and ours differ by one of our rules, and why.
const std::map<std::string, std::string> kPodcastparserDifferences = {
    {"mediarss.rss", "a Media RSS media:content is not an enclosure"},
};

TEST(Corpus, AgreesWithPodcastparser) {
    for (const fs::path& path : corpus_files("feeds/podcastparser", 141)) {
        if (path.extension() != ".rss") continue;
        fs::path expected_path = fs::path(path).replace_extension(".json");
        if (!fs::exists(expected_path)) continue;
        std::string name = path.filename().string();
        SCOPED_TRACE(name);
        json expected = json::parse(corpus_text(expected_path));
        auto parsed = parse_corpus_file(path);
        bool any_playable = false;
        for (const auto& episode : expected["episodes"]) {
            for (const auto& enclosure : episode["enclosures"])
                any_playable |= playable(enclosure);
        }
        if (kPodcastparserDifferences.contains(name)) continue;
        if (!parsed) {
            std::string error = parsed.error().to_string();
            if (error == "feed is incomplete or has no title") {
                // podcastparser names an untitled feed after its file; we refuse it.
                EXPECT_EQ(expected.value("title", ""), path.stem().string());
            } else if (error.starts_with("feed contains no playable audio episodes")) {
                EXPECT_FALSE(any_playable);
            } else {
                ADD_FAILURE() << "refused: " << error;
            }
            continue;
        }
        const FeedDocument& doc = parsed->document;
        EXPECT_EQ(doc.title, expected["title"].get<std::string>());
        // podcastparser keeps items without audio; we count them as skipped.
        std::vector<json> kept;
        for (const auto& episode : expected["episodes"]) {
            for (const auto& enclosure : episode["enclosures"]) {
                if (playable(enclosure)) {
                    kept.push_back(episode);
                    break;
                }
            }
        }
        // Some expected results were computed with an episode limit, which we do not have.
        std::vector<FeedEpisode> ours = doc.episodes;
        fs::path parameters = fs::path(path).replace_extension(".param.json");
        if (fs::exists(parameters)) {
            auto limit = json::parse(corpus_text(parameters)).value("max_episodes", ours.size());
            if (ours.size() > limit) ours.resize(limit);
        }
        // podcastparser lists serial shows oldest first; we keep the document order.
        if (corpus_text(path).find("<itunes:type>serial</itunes:type>") != std::string::npos) {
            std::reverse(ours.begin(), ours.end());
        }
        ASSERT_EQ(ours.size(), kept.size());
        for (std::size_t i = 0; i < kept.size(); ++i) {
            const json& want = kept[i];
            const FeedEpisode& got = ours[i];
            EXPECT_EQ(got.title, want["title"].get<std::string>());
            std::string enclosure;
            for (const auto& e : want["enclosures"]) {
                if (playable(e)) {
                    enclosure = e["url"].get<std::string>();
                    break;
                }
            }
            EXPECT_EQ(got.enclosure_url, our_address(enclosure));
            if (auto seconds = want.value("total_time", 0); seconds != 0) {
                EXPECT_EQ(got.duration_ms, std::optional<std::int64_t>(seconds * 1000));
            }
            if (auto published = want.value("published", std::int64_t{0}); published != 0) {
                EXPECT_EQ(got.published_at, utc_text(published));
            }
            if (want.contains("chapters_json_url")) {
                EXPECT_EQ(got.chapters_url, want["chapters_json_url"].get<std::string>());
            }
        }
    }
}

TEST(Corpus, AgreesWithPickup) {
    // The files pickup reads but we refuse, with the reason.
    const std::map<std::string, std::pair<std::string, std::string>> refused = {
        {"atom",
         {"feed contains no playable audio episodes (1 items skipped)",
          "its entry has no enclosure; pickup keeps entries without audio"}},
        {"rss",
         {"feed contains no playable audio episodes (4 items skipped)",
          "no item has an enclosure"}},
        {"rss-podlove",
         {"feed contains no playable audio episodes (1 items skipped)",
          "an Atom enclosure link counts only in Atom documents"}},
        {"atom-latin1",
         {"feed contains no playable audio episodes (1 items skipped)",
          "its Latin-1 entry is read, but has no enclosure"}},
    };
    for (const fs::path& path : corpus_files("feeds/pickup", 16)) {
        if (path.extension() != ".json") continue;
        std::string name = path.stem().string();
        SCOPED_TRACE(name);
        json expected = json::parse(corpus_text(path));
        auto parsed = parse_corpus_file(fs::path(path).replace_extension(".xml"));
        if (auto reason = refused.find(name); reason != refused.end()) {
            ASSERT_FALSE(parsed) << reason->second.second;
            EXPECT_EQ(parsed.error().to_string(), reason->second.first) << reason->second.second;
            continue;
        }
        ASSERT_TRUE(parsed) << parsed.error().to_string();
        const FeedDocument& doc = parsed->document;
        EXPECT_EQ(doc.title, expected["feed"]["title"].get<std::string>());
        if (expected["feed"].contains("author")) {
            EXPECT_EQ(doc.author, expected["feed"]["author"].get<std::string>());
        }
        if (expected["feed"].contains("image")) {
            EXPECT_EQ(doc.image_url, expected["feed"]["image"].get<std::string>());
        }
        ASSERT_EQ(doc.episodes.size(), expected["entries"].size());
        for (std::size_t i = 0; i < doc.episodes.size(); ++i) {
            const json& want = expected["entries"][i];
            const FeedEpisode& got = doc.episodes[i];
            EXPECT_EQ(got.title, want["title"].get<std::string>());
            EXPECT_EQ(got.enclosure_url, want["enclosure"]["url"].get<std::string>());
            if (want.contains("id")) {
                EXPECT_EQ(got.publisher_id, want["id"].get<std::string>());
            }
            if (want.contains("image")) {
                EXPECT_EQ(got.image_url, want["image"].get<std::string>());
            }
        }
    }
}

}  // namespace
}  // namespace quillora::feed
