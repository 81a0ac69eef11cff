/*
 * Pins down how chapter lists are read from three forms of text: a chapters JSON file, the JSON in
 * which lists are stored, and episode notes with timestamps. A chapters file is read leniently,
 * with unusable elements dropped and relative links resolved against the file's own address, while
 * the stored form refuses a list with a broken element. Notes go through two stages: the markup is
 * first reduced to plain lines, then the lines that start with a time become chapters if together
 * they look like a table of contents. The remaining test looks up the chapter at a playback
 * position. The tests share no state beyond a small builder and an expected error message.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "quillora/base/testing/corpus.hpp"
#include "quillora/core/chapters/lists.hpp"
#include "support.hpp"

namespace quillora::core::chapters {
namespace {

using testing::must;

// Leaves both links unset and the source as the feed; a test that needs a link or another source
// sets it on the returned chapter.
Chapter feed_chapter(std::int64_t start_ms, std::string title) {
    return Chapter{start_ms, std::move(title), std::nullopt, std::nullopt, ChapterSource::Feed};
}

TEST(ChaptersFile, ReadsSortsAndSkipsUnusableElements) {
    // Start times may be numbers or numeric text with spaces around it, and become whole
    // milliseconds: 1.0005 s is 1000.5 ms and is expected as 1001. Only a literal false in "toc"
    // hides a chapter, so the text "no" does not. A title that is not text leaves the chapter in
    // place with an empty title.
    const std::string_view file = R"({"chapters":[
        {"startTime":60,"title":"Second","url":"  https://example.com/a  ","img":"pic.png"},
        {"startTime":" 12.5 ","title":" Intro "},
        {"startTime":60,"title":"Same start, later in the file","url":"ftp://example.com/x"},
        {"startTime":30,"toc":false,"title":"Hidden"},
        {"startTime":31,"toc":true,"title":"Shown"},
        {"startTime":32,"toc":"no","title":"Also shown"},
        {"startTime":-1,"title":"Negative"},
        {"startTime":null,"title":"Null"},
        {"startTime":"soon","title":"Text"},
        {"title":"No start"},
        {"startTime":0,"title":7,"img":""},
        {"startTime":1.0005},
        "not an object"
    ]})";
    const auto chapters =
        must(parse_chapters_json(file, "https://cdn.example.com/ep/1/chapters.json"));
    // The two chapters at 60 s keep their order in the file, so sorting by start must be stable.
    std::vector<Chapter> expected = {
        feed_chapter(0, ""),
        feed_chapter(1'001, ""),
        feed_chapter(12'500, "Intro"),
        feed_chapter(31'000, "Shown"),
        feed_chapter(32'000, "Also shown"),
        feed_chapter(60'000, "Second"),
        feed_chapter(60'000, "Same start, later in the file"),
    };
    // Index 5 is "Second": its link loses the surrounding spaces and its image is resolved against
    // the folder of the file's address. The ftp link of the chapter after it is dropped, but the
    // chapter stays.
    expected[5].url = "https://example.com/a";
    expected[5].image_url = "https://cdn.example.com/ep/1/pic.png";
    EXPECT_EQ(chapters, expected);
}

TEST(ChaptersFile, KeepsTheFirst2000AfterSorting) {
    std::string file = "{\"chapters\":[";
    // Written from the latest start to the earliest, so that cutting before sorting would show: it
    // would keep 2499 down to 500 and the first start would be 500'000 instead of 0.
    for (int i = 2499; i >= 0; --i)
        file += fmt::format("{}{{\"startTime\":{}}}", i == 2499 ? "" : ",", i);
    file += "]}";
    const auto chapters = must(parse_chapters_json(file, "not a url"));
    ASSERT_EQ(chapters.size(), kMaxChapters);
    EXPECT_EQ(chapters.front().start_ms, 0);
    EXPECT_EQ(chapters.back().start_ms, 1'999'000);
}

TEST(ChaptersFile, Errors) {
    // The list is cut off in the middle. Only the start of the message is compared, which leaves
    // the parser's own detail after the colon free to vary.
    auto invalid = parse_chapters_json("{\"chapters\": [", "https://x/c.json");
    ASSERT_FALSE(invalid);
    EXPECT_TRUE(invalid.error().to_string().starts_with("chapters file is not valid JSON: "));
    // Valid JSON of the wrong shape: an array at the top, an object where the list belongs, and no
    // "chapters" key. They share one message, distinct from the one for broken JSON.
    for (std::string_view text : {"[]", "{\"chapters\": {}}", "{\"version\": \"1\"}"}) {
        auto refused = parse_chapters_json(text, "https://x/c.json");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().to_string(), "chapters file has no chapters list");
    }
    // Without a base address only absolute links remain.
    const auto chapters = must(parse_chapters_json(
        R"({"chapters":[{"startTime":1,"img":"a.png","url":"https://e.com/p"}]})", "relative"));
    ASSERT_EQ(chapters.size(), 1u);
    EXPECT_EQ(chapters[0].image_url, std::nullopt);
    EXPECT_EQ(chapters[0].url, "https://e.com/p");
}

constexpr std::string_view kMarkerDraft =
    "chapters file is in the old draft format (\"marker\" times, no \"startTime\")";

// The first draft of the format timed chapters with "marker": refused with that reason, not read
// as a file without chapters.
TEST(ChaptersFile, RefusesTheMarkerDraft) {
    auto draft =
        parse_chapters_json(testing::read_text(std::filesystem::path(QUILLORA_TEST_DATA_DIR) /
                                               "chapters" / "marker_draft.json"),
                            "https://x/c.json");
    ASSERT_FALSE(draft);
    EXPECT_EQ(draft.error().to_string(), kMarkerDraft);
    // One chapter with a start time is the current format, whatever else the file holds; a file
    // whose chapters are all hidden is an empty list.
    EXPECT_EQ(must(parse_chapters_json(
                       R"({"chapters":[{"marker":0,"title":"a"},{"startTime":5,"title":"b"}]})",
                       "https://x/c.json"))
                  .size(),
              1u);
    EXPECT_TRUE(must(parse_chapters_json(R"({"chapters":[{"startTime":5,"toc":false}]})",
                                         "https://x/c.json"))
                    .empty());
    // An empty list is a valid answer, unlike a missing one, which is an error.
    EXPECT_TRUE(must(parse_chapters_json(R"({"chapters":[]})", "https://x/c.json")).empty());
}

TEST(ChaptersFile, CorpusFilesReadOrAreRefused) {
    const std::filesystem::path dir = base::testing::corpus_path("chapters/podcast-namespace");
    for (const auto& path : base::testing::corpus_files("chapters/podcast-namespace", 6)) {
        const auto name = path.filename().string();
        auto chapters = parse_chapters_json(base::testing::corpus_text(path),
                                            "https://example.com/chapters/" + name);
        // The file's name decides which outcome is expected, so a file added to the corpus with
        // "invalid" in its name must fail as JSON, not merely have the wrong shape.
        if (name.find("invalid") != std::string::npos) {
            ASSERT_FALSE(chapters) << name;
            EXPECT_TRUE(
                chapters.error().to_string().starts_with("chapters file is not valid JSON"));
            continue;
        }
        if (name == "example-v1.0.0-marker.json") {
            ASSERT_FALSE(chapters) << name;
            EXPECT_EQ(chapters.error().to_string(), kMarkerDraft);
            continue;
        }
        ASSERT_TRUE(chapters) << name << ": " << chapters.error().to_string();
        EXPECT_FALSE(chapters->empty()) << name;
    }
    const auto example = must(parse_chapters_json(base::testing::corpus_text(dir / "example.json"),
                                                  "https://example.com/c.json"));
    // Stops the test here if the list is short, since index 3 is read below.
    ASSERT_GE(example.size(), 4u);
    EXPECT_EQ(example[1].start_ms, 168'000);
    EXPECT_EQ(example[1].image_url, "https://example.com/images/hearing_aids.jpg");
    EXPECT_EQ(example[3].url, "https://github.com/Podcastindex-org/podcast-namespace");
}

TEST(ChapterPosition, FindsTheCurrentChapterAndItsNeighbours) {
    const std::vector<Chapter> three = {feed_chapter(0, "a"), feed_chapter(60'000, "b"),
                                        feed_chapter(120'000, "c")};
    const std::vector<Chapter> late = {feed_chapter(10'000, "a"), feed_chapter(20'000, "b")};
    struct Case {
        // A reference, so the lists have to outlive the table of cases.
        const std::vector<Chapter>& chapters;
        std::int64_t position;
        ChapterPosition expected;
    };
    const std::vector<Chapter> none;
    // Expected values are the index of the current chapter, the start of the one before and the
    // start of the one after. A chapter begins exactly at its start: 59'999 is still in the first,
    // 60'000 is in the second. Before the first chapter there is no current one, but the next
    // start is known.
    const Case cases[] = {
        {three, 59'999, {0, std::nullopt, 60'000}},
        {three, 60'000, {1, 0, 120'000}},
        {three, 500'000, {2, 60'000, std::nullopt}},
        {late, 5'000, {std::nullopt, std::nullopt, 10'000}},
        {none, 5'000, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(chapter_position(c.chapters, c.position), c.expected);
}

TEST(ChaptersStoredForm, RoundTripsAndRefusesBrokenLists) {
    // A negative start survives the stored form, although the chapters file reader skips such an
    // element.
    std::vector<Chapter> chapters = {feed_chapter(-5, "Minus"), feed_chapter(1'000, "B")};
    chapters[1].url = "https://e.com/u";
    chapters[1].source = ChapterSource::Notes;
    const std::string text = chapters_to_json(chapters);
    EXPECT_EQ(text,
              R"([{"start_ms":-5,"title":"Minus","url":null,"image_url":null,"source":"feed"},)"
              R"({"start_ms":1000,"title":"B","url":"https://e.com/u","image_url":null,)"
              R"("source":"notes"}])");
    EXPECT_EQ(must(chapters_from_json(text)), chapters);
    // Keys may come in any order, and absent links read as unset.
    EXPECT_EQ(must(chapters_from_json(R"([{"source":"file","title":"T","start_ms":3}])")),
              (std::vector<Chapter>{{3, "T", std::nullopt, std::nullopt, ChapterSource::File}}));
    // In turn: no start, no title, no source, a repeated key, an unknown source, a fractional
    // start, an object instead of a list, and text cut short.
    for (std::string_view broken : {
             R"([{"title":"T","source":"feed"}])",
             R"([{"start_ms":1,"source":"feed"}])",
             R"([{"start_ms":1,"title":"T"}])",
             R"([{"start_ms":1,"title":"T","source":"feed","title":"U"}])",
             R"([{"start_ms":1,"title":"T","source":"tape"}])",
             R"([{"start_ms":1.5,"title":"T","source":"feed"}])",
             R"({"start_ms":1})",
             "[",
         }) {
        EXPECT_FALSE(chapters_from_json(broken)) << broken;
    }
}

TEST(NotesLines, SplitsAtLineFeedsAndLineBreakTags) {
    EXPECT_EQ(notes_lines("<p>00:00 Intro<br>05:10 News<BR/>1:02:03 Outro</p>"),
              "00:00 Intro\n05:10 News\n1:02:03 Outro");
    EXPECT_EQ(notes_lines("00:00 Intro\r\n\r\n  05:10 News  \n"), "00:00 Intro\n05:10 News");
    // A line feed inside a tag belongs to the markup and does not split the line.
    EXPECT_EQ(notes_lines("<a\nhref=\"https://e.com\">00:00 Intro</a> tail"), "00:00 Intro tail");
    EXPECT_EQ(notes_lines(""), "");
}

TEST(NotesTimestamp, ReadsTimesBulletsBracketsAndSeparators) {
    struct Case {
        std::string_view line;
        std::optional<NotesCandidate> expected;
    };
    // Two parts are minutes and seconds, three are hours, minutes and seconds: 12:34 is 12 * 60 +
    // 34 = 754 s. Minutes may have three digits when they lead, hours two, and the parts after the
    // first stay below 60. A title needs a gap after a bare time but not after a closing bracket.
    // A time of day is refused only when am or pm is a whole word, so "amazing" passes.
    const Case cases[] = {
        {"12:34 Intro", NotesCandidate{754'000, "Intro"}},
        {"1:02:03 Intro", NotesCandidate{3'723'000, "Intro"}},
        {"- 00:10 Intro", NotesCandidate{10'000, "Intro"}},
        {"\u2022 00:10 Intro", NotesCandidate{10'000, "Intro"}},
        {"(00:10) Intro", NotesCandidate{10'000, "Intro"}},
        {"[00:10] - Intro", NotesCandidate{10'000, "Intro"}},
        {"[00:10]Intro", NotesCandidate{10'000, "Intro"}},
        {"00:10 | Intro", NotesCandidate{10'000, "Intro"}},
        {"00:10 \u2013 Intro", NotesCandidate{10'000, "Intro"}},
        {"00:10 - Intro", NotesCandidate{10'000, "Intro"}},
        {"999:59 Long", NotesCandidate{59'999'000, "Long"}},
        {"  \u2014 1:00:00 Hour mark ", NotesCandidate{3'600'000, "Hour mark"}},
        {"00:10: Intro", std::nullopt},
        {"00:10Intro", std::nullopt},
        {"10:30 am", std::nullopt},
        {"10:30 PM meeting", std::nullopt},
        {"10:30 p.m.", std::nullopt},
        {"10:30 a.m. sharp", std::nullopt},
        {"10:30 amazing", NotesCandidate{630'000, "amazing"}},
        {"1:30.5 Decimal", std::nullopt},
        {"1:30, 2:30 list", std::nullopt},
        {"00:60 Bad seconds", std::nullopt},
        {"1:60:00 Bad minutes", std::nullopt},
        {"100:00:00 Too many hour digits", std::nullopt},
        {"1000:00 Too many minute digits", std::nullopt},
        {"12 Intro", std::nullopt},
        {"1:2:3:4 Intro", std::nullopt},
        {"(00:10 Intro", std::nullopt},
        {"00:10 ", std::nullopt},
        {"--00:10 Intro", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(notes_timestamp(c.line), c.expected) << c.line;
}

TEST(ChaptersFromNotes, AcceptsOnlyTablesOfContents) {
    // The first and last lines carry no time and are passed over without spoiling the list.
    const std::string notes =
        notes_lines("<p>Show notes.<br>00:00 Intro<br>05:10 News<br>1:02:03 Outro<br>Thanks!</p>");
    const std::vector<Chapter> expected = {
        {0, "Intro", std::nullopt, std::nullopt, ChapterSource::Notes},
        {310'000, "News", std::nullopt, std::nullopt, ChapterSource::Notes},
        {3'723'000, "Outro", std::nullopt, std::nullopt, ChapterSource::Notes},
    };
    EXPECT_EQ(chapters_from_notes(notes, 4'000'000), expected);
    EXPECT_EQ(chapters_from_notes(notes, std::nullopt), expected);
    // A duration of zero counts as unknown, like an unset one.
    EXPECT_EQ(chapters_from_notes(notes, 0), expected);
    // The last chapter starts exactly at the end of the episode, which rejects the whole list
    // rather than that chapter alone.
    EXPECT_TRUE(chapters_from_notes(notes, 3'723'000).empty());

    struct Case {
        std::string_view lines;
        std::size_t count;
    };
    // A list needs at least two chapters, the first no later than 5:00, and starts that strictly
    // rise. An equal or earlier start yields no chapters at all, not a shortened list.
    const Case cases[] = {
        {"00:00 Only one", 0},
        {"05:01 Late start\n10:00 Next", 0},
        {"05:00 Just in time\n10:00 Next", 2},
        {"00:00 A\n00:00 Same", 0},
        {"00:00 A\n10:00 B\n05:00 Back", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(chapters_from_notes(c.lines, std::nullopt).size(), c.count) << c.lines;
    }
    std::string many;
    // One line for each second, such as "0:41:39 Part" for 2499. Too many chapters are cut to the
    // limit instead of being refused, so the last one kept is second 1999.
    for (int i = 0; i < 2500; ++i)
        many += fmt::format("{}:{:02}:{:02} Part\n", i / 3600, i / 60 % 60, i % 60);
    const auto capped = chapters_from_notes(many, std::nullopt);
    ASSERT_EQ(capped.size(), kMaxChapters);
    EXPECT_EQ(capped.back().start_ms, 1'999'000);
}

}  // namespace
}  // namespace quillora::core::chapters
