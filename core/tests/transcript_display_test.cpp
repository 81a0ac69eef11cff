/*
 * Checks how transcripts are picked and laid out for reading: ranking the offered links, reducing
 * language tags, joining timed segments into paragraphs and cutting text into lines. Inputs are
 * built in memory, and most results are compared whole, so order counts as well as content.
 */
#include <gtest/gtest.h>

#include "quillora/core/transcripts/display.hpp"
#include "quillora/core/transcripts/ranking.hpp"

namespace quillora::core::transcripts {
namespace {

TEST(TranscriptRanking, TimedFirstThenLanguageThenFeedOrder) {
    auto link = [](std::string url, std::optional<TranscriptFormat> format,
                   std::optional<std::string> language) {
        TranscriptLink made;
        made.url = std::move(url);
        made.format = format;
        made.language = std::move(language);
        return made;
    };
    // Each url serves as a label for its link, so the expected lists below can be read directly.
    const std::vector<TranscriptLink> offered = {
        link("html-en", TranscriptFormat::Html, "en"),
        link("vtt-de", TranscriptFormat::WebVtt, "de"),
        link("srt-en-GB", TranscriptFormat::Srt, "en-GB"),
        link("json", TranscriptFormat::Json, std::nullopt),
        link("unknown-en", std::nullopt, "en"),
    };
    auto order = [&](std::optional<std::string> show_language) {
        // rank reorders the list in place, so each call needs its own copy to start again from
        // feed order.
        std::vector<TranscriptLink> links = offered;
        rank(links, show_language);
        std::vector<std::string> urls;
        for (const auto& ranked : links)
            urls.push_back(ranked.url);
        return urls;
    };
    // "en-US" matches "en-GB" through the shared "en". A link with no language comes before one in
    // another language. Html and unknown formats stay behind the timed ones even when their
    // language matches.
    EXPECT_EQ(order("en-US"),
              (std::vector<std::string>{"srt-en-GB", "json", "vtt-de", "html-en", "unknown-en"}));
    EXPECT_EQ(order(std::nullopt),
              (std::vector<std::string>{"vtt-de", "srt-en-GB", "json", "html-en", "unknown-en"}));
    // The show's tag is trimmed, lower-cased and cut at the underscore, which leaves "de".
    EXPECT_EQ(order(" DE_at"),
              (std::vector<std::string>{"vtt-de", "json", "srt-en-GB", "html-en", "unknown-en"}));
}

TEST(TranscriptRanking, PrimaryLanguage) {
    EXPECT_EQ(primary_language("en-US"), "en");
    EXPECT_EQ(primary_language(" PT_br"), "pt");
    EXPECT_EQ(primary_language("De"), "de");
    EXPECT_EQ(primary_language(""), "");
}

Segment seg(std::int64_t start, std::optional<std::int64_t> end, std::optional<std::string> speaker,
            std::string text) {
    return Segment{start, end, std::move(speaker), std::move(text)};
}

// Only a pause longer than 2,500 ms splits. In the second case b starts 2,501 ms after a ends and
// splits, c starts 2,500 ms after b starts and stays, and d starts 2,501 ms after c starts and
// splits.
TEST(TranscriptParagraphs, SplitBySpeakerPauseAndLength) {
    EXPECT_EQ(paragraphs({seg(0, 1'000, "A", "one"), seg(1'500, 3'000, "A", "two")}),
              (std::vector<TranscriptParagraph>{{0, "A", "one two"}}));
    // Pauses are measured from the previous end, or its start when it has none.
    EXPECT_EQ(
        paragraphs({seg(0, 1'000, {}, "a"), seg(3'501, {}, {}, "b"), seg(6'001, {}, {}, "c"),
                    seg(8'502, 9'000, {}, "d")}),
        (std::vector<TranscriptParagraph>{{0, {}, "a"}, {3'501, {}, "b c"}, {8'502, {}, "d"}}));
    // A segment without a speaker continues the current one, so c joins B and d still finds B
    // speaking.
    EXPECT_EQ(paragraphs({seg(0, 1'000, "A", "a"), seg(1'000, 2'000, "B", "b"),
                          seg(2'000, 3'000, {}, "c"), seg(3'000, 4'000, "B", "d")}),
              (std::vector<TranscriptParagraph>{{0, "A", "a"}, {1'000, "B", "b c d"}}));
    // Blank segments are left out and do not count as the previous segment.
    EXPECT_EQ(
        paragraphs({seg(0, 100, {}, "a"), seg(5'000, 5'100, {}, "  "), seg(200, 300, {}, "b")}),
        (std::vector<TranscriptParagraph>{{0, {}, "a b"}}));
    EXPECT_TRUE(paragraphs({seg(0, 1, {}, " ")}).empty());
    // A backwards start never splits.
    EXPECT_EQ(paragraphs({seg(10'000, 20'000, {}, "a"), seg(0, 1, {}, "b")}).size(), 1u);
}

TEST(TranscriptParagraphs, LongParagraphsEndAtSentencesOrTheHardLimit) {
    // The second segment starts exactly where the first ends and neither has a speaker, so length
    // alone decides between one paragraph and two.
    auto count_after = [](std::string first) {
        return paragraphs({seg(0, 1, {}, std::move(first)), seg(1, 2, {}, "next")}).size();
    };
    // From 500 bytes on, a paragraph ends at the next sentence end: 498 + 1 = 499 is too short,
    // 499 + 1 = 500 is enough. A closing quote after the stop still counts as a sentence end.
    EXPECT_EQ(count_after(std::string(498, 'x') + "."), 1u);
    EXPECT_EQ(count_after(std::string(499, 'x') + "."), 2u);
    EXPECT_EQ(count_after(std::string(498, 'x') + ".\""), 2u);
    // The curly quote is one character but three bytes in UTF-8, so the length is 497 + 1 + 3 =
    // 501. Counted in characters it would be 499 and would not split.
    EXPECT_EQ(count_after(std::string(497, 'x') + "?\u201D"), 2u);
    EXPECT_EQ(count_after(std::string(600, 'x') + ","), 1u);
    EXPECT_EQ(count_after(std::string(1'199, 'x')), 1u);
    // At 1,200 bytes the paragraph ends even without a sentence end.
    EXPECT_EQ(count_after(std::string(1'200, 'x')), 2u);
}

TEST(TranscriptLines, TrimmedNonEmptyLines) {
    EXPECT_EQ(display_lines("a\r\n\r\n  b  \r\n"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(display_lines("").empty());
}

}  // namespace
}  // namespace quillora::core::transcripts
