// Seeded random mutations of small transcript and chapters files: every mutant must give a
// well-formed value or a clean error from every reader, never a crash, a hang or a leak (the
// sanitizer build runs this too).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "quillora/base/testing/corpus.hpp"
#include "quillora/base/testing/mutation.hpp"
#include "quillora/base/unicode.hpp"
#include "quillora/core/chapters/lists.hpp"
#include "quillora/core/opml/opml.hpp"
#include "quillora/core/transcripts/display.hpp"
#include "quillora/core/transcripts/formats.hpp"
#include "quillora/core/transcripts/record.hpp"
#include "support.hpp"

namespace quillora::core {
namespace {

// Counts per fixture, not per test: the transcript test has seven fixtures and reads each mutant
// in five formats, so 7 x 1000 x 5 makes 35,000 parses. Raising it slows the sanitizer run in the
// same proportion.
constexpr int kMutantsPerFixture = 1000;

std::string corpus(const std::string& path) {
    return base::testing::corpus_text(path);
}

// Reads from the data directory fixed at build time by QUILLORA_TEST_DATA_DIR, while corpus()
// above goes through the shared test corpus.
std::string fixture(const std::string& path) {
    return testing::read_text(std::filesystem::path(QUILLORA_TEST_DATA_DIR) / path);
}

const std::vector<std::string> kTokens = {
    "<",
    ">",
    "&",
    "&amp;",
    "&lt;",
    "<v ",
    "<v.a b>",
    "</v>",
    "-->",
    " --> ",
    "\n",
    "\r\n",
    "\n\n",
    ":",
    ",",
    ".",
    "99:99:99.999",
    "00:00:00.000",
    "999999999999999999999",
    "WEBVTT",
    "NOTE ",
    "{",
    "}",
    "[",
    "]",
    "\"",
    "\\u0000",
    "\\ud800",
    "1e999",
    "-1",
    "-0",
    "null",
    "true",
    "\"startTime\":",
    "\"body\":",
    "\"toc\":false",
    "\"img\":\"../x\"",
    "\xEF\xBB\xBF",
    "\xFF",
    "\xC3",
    std::string(1, '\0'),
    "<br>",
    "(12:34) ",
    "- 1:02:03 ",
    "am",
    "7.380 --> 9",
    "%",
    "%20",
    "%C3%A9",
    "%0A",
    "\"marker\":",
    "<outline text=\"a%20b\" xmlUrl=\"https://e.com/f\"/>",
};

// Rules that hold for segments from any parser. A failed ASSERT leaves this helper only, so the
// test is marked failed but goes on to the next mutant.
void check_segments(const std::vector<transcripts::Segment>& segments, const std::string& text) {
    // Equal starts are allowed: 0, 0, 1000 passes, 1000, 0 does not.
    ASSERT_TRUE(std::is_sorted(segments.begin(), segments.end(), [](const auto& a, const auto& b) {
        return a.start_ms < b.start_ms;
    })) << text;
    for (const auto& segment : segments) {
        ASSERT_FALSE(segment.text.empty()) << text;
        ASSERT_EQ(segment.text.find("  "), std::string::npos) << text;
        ASSERT_GE(segment.start_ms, 0) << text;
    }
    // The stored form reads back as written.
    const transcripts::Transcript stored{"u", transcripts::TranscriptFormat::Json, std::nullopt,
                                         transcripts::TranscriptBody::of_segments(segments)};
    // Reading back must succeed for every mutant, even one with broken bytes; equality is asked
    // for separately below.
    auto read = transcripts::transcript_from_json(transcripts::transcript_to_json(stored));
    ASSERT_TRUE(read) << read.error().to_string();
    // Broken bytes need not survive the trip through JSON, so the exact comparison is made only
    // when the mutant was valid UTF-8.
    if (base::is_valid_utf8(text)) {
        ASSERT_EQ(*read, stored) << text;
    }
    (void)transcripts::paragraphs(segments);
}

// The counterpart of check_segments for chapters. An empty list passes here, since a mutant may
// well hold no chapter, whereas the transcript test refuses an empty segment list before it calls
// its helper.
void check_chapters(const std::vector<chapters::Chapter>& list, const std::string& text) {
    ASSERT_LE(list.size(), chapters::kMaxChapters) << text;
    ASSERT_TRUE(std::is_sorted(list.begin(), list.end(), [](const auto& a, const auto& b) {
        return a.start_ms < b.start_ms;
    })) << text;
    for (const auto& chapter : list) {
        ASSERT_GE(chapter.start_ms, 0) << text;
        // Both links are optional, but one that is present must already be absolute, whatever
        // relative or odd link the mutant carried.
        for (const auto& link : {chapter.url, chapter.image_url}) {
            if (link) {
                ASSERT_TRUE(link->starts_with("http://") || link->starts_with("https://"));
            }
        }
    }
    auto read = chapters::chapters_from_json(chapters::chapters_to_json(list));
    ASSERT_TRUE(read) << read.error().to_string();
    if (base::is_valid_utf8(text)) {
        ASSERT_EQ(*read, list) << text;
    }
    // back() needs a non-empty list. Half of the last start is a position between zero and that
    // start, for example 500 when the last chapter starts at 1000.
    if (!list.empty()) (void)chapters::chapter_position(list, list.back().start_ms / 2);
}

TEST(TranscriptCorpusMutations, EveryMutantReadsOrFailsCleanly) {
    // Two samples are cut to their first 3000 bytes to keep each parse short. The cut may fall
    // inside a cue or a tag, which does no harm because an error is an accepted outcome.
    const std::vector<std::string> fixtures = {
        corpus("transcripts/podcast-namespace/example.vtt"),
        corpus("transcripts/podcast-namespace/example.json"),
        corpus("transcripts/podcast-namespace/example.srt").substr(0, 3000),
        corpus("transcripts/podcast-namespace/example.html").substr(0, 3000),
        corpus("transcripts/transcriptator/kde_express-16_kde_en_telegram.vtt"),
        corpus("transcripts/transcriptator/podnews_weekly_review_2023-06-02.json"),
        fixture("transcripts/seconds_first_minute.vtt"),
    };
    // A fixed seed makes a failing mutant come back on the next run. One generator serves all
    // fixtures in turn, so adding, removing or reordering them can change the mutants of those
    // that follow.
    std::mt19937_64 random(20261216);
    // The loop variable hides the fixture() function, which therefore can't be called inside the
    // loop.
    for (const std::string& fixture : fixtures) {
        ASSERT_FALSE(fixture.empty());
        for (int i = 0; i < kMutantsPerFixture; ++i) {
            const std::string text = base::testing::mutate(fixture, kTokens, random);
            (void)transcripts::sniff_format(text);
            // Each mutant goes to every parser, not just that of its own format, so a WebVTT file
            // also reaches the JSON and HTML readers.
            for (auto format :
                 {transcripts::TranscriptFormat::WebVtt, transcripts::TranscriptFormat::Srt,
                  transcripts::TranscriptFormat::Json, transcripts::TranscriptFormat::Html,
                  transcripts::TranscriptFormat::Plain}) {
                auto body = transcripts::parse(format, text);
                if (!body) {
                    ASSERT_FALSE(body.error().to_string().empty());
                    continue;
                }
                // segments() gives null when the body holds plain text instead, and text() is then
                // the one to use. Either way a successful parse must hold something; a file with
                // no content has to come back as an error.
                if (const auto* segments = body->segments()) {
                    ASSERT_FALSE(segments->empty());
                    check_segments(*segments, text);
                } else {
                    ASSERT_FALSE(body->text()->empty()) << text;
                    (void)transcripts::display_lines(*body->text());
                }
            }
        }
    }
}

TEST(ChapterCorpusMutations, EveryMutantReadsOrFailsCleanly) {
    // The last two fixtures are near-valid input for the other readers: a list in the stored form
    // for chapters_from_json, and HTML show notes for notes_lines.
    const std::vector<std::string> fixtures = {
        corpus("chapters/podcast-namespace/example.json"),
        corpus("chapters/podcast-namespace/exampleComplex.json"),
        corpus("chapters/podcast-namespace/exampleComplex-v1.0.0.json"),
        fixture("chapters/marker_draft.json"),
        chapters::chapters_to_json(
            {{0, "A", "https://e.com/a", std::nullopt, chapters::ChapterSource::Feed},
             {1000, "B", std::nullopt, "https://e.com/b.png", chapters::ChapterSource::Notes}}),
        "<p>Notes<br>00:00 Intro<br>- (05:10) News<br>[1:02:03] - Outro</p>\n12:34 am\n",
    };
    std::mt19937_64 random(20261217);
    for (const std::string& fixture : fixtures) {
        for (int i = 0; i < kMutantsPerFixture; ++i) {
            const std::string text = base::testing::mutate(fixture, kTokens, random);
            auto parsed = chapters::parse_chapters_json(text, "https://e.com/c/chapters.json");
            if (parsed) check_chapters(*parsed, text);
            // Only the error text is looked at here; a stored list that does read is not held to
            // the rules of check_chapters.
            auto stored = chapters::chapters_from_json(text);
            if (!stored) {
                ASSERT_FALSE(stored.error().to_string().empty());
            }
            // Notes are read in two steps: the HTML is flattened to lines, with no blank line left
            // between them, and chapters are then looked for in those lines.
            const std::string lines = chapters::notes_lines(text);
            ASSERT_EQ(lines.find("\n\n"), std::string::npos);
            check_chapters(chapters::chapters_from_notes(lines, std::nullopt), text);
            auto transcript = transcripts::transcript_from_json(text);
            if (!transcript) {
                ASSERT_FALSE(transcript.error().to_string().empty());
            }
        }
    }
}

TEST(OpmlReaderMutations, EveryMutantReadsOrFailsCleanly) {
    const std::vector<std::string> fixtures = {
        fixture("opml/percent_encoded_titles.opml"),
        corpus("opml/pocketcasts-ianbarton.opml"),
    };
    std::mt19937_64 random(20261218);
    for (const std::string& fixture_text : fixtures) {
        // The untouched file must parse first. Otherwise a reader that refused everything would
        // pass, since every mutant may fail.
        ASSERT_TRUE(opml::parse(fixture_text)) << fixture_text;
        for (int i = 0; i < kMutantsPerFixture; ++i) {
            const std::string text = base::testing::mutate(fixture_text, kTokens, random);
            auto document = opml::parse(text);
            if (!document) {
                ASSERT_FALSE(document.error().to_string().empty());
                continue;
            }
            // A document without a usable feed must be an error, so a successful parse has at
            // least one, and each has a title and an absolute address.
            ASSERT_FALSE(document->feeds.empty()) << text;
            for (const auto& feed : document->feeds) {
                ASSERT_FALSE(feed.title.empty()) << text;
                ASSERT_TRUE(feed.feed_url.starts_with("http://") ||
                            feed.feed_url.starts_with("https://"))
                    << text;
            }
            (void)opml::export_(document->feeds);
        }
    }
}

}  // namespace
}  // namespace quillora::core
