/*
 * Checks how transcripts are read, from choosing a format to the finished body. The small steps
 * come first: format by type, address or content, then timestamps, cue timings and cue text. The
 * WebVTT, SRT, JSON and untimed readers build on those, called directly or through parse, which
 * also refuses a transcript that yields nothing. The last tests run files of a corpus through the
 * same path and compare some of them with another parser's answers. Times are whole milliseconds,
 * and segments are expected in order of start.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "quillora/base/testing/corpus.hpp"
#include "quillora/core/transcripts/formats.hpp"
#include "support.hpp"

namespace quillora::core::transcripts {
namespace {

using testing::must;

TEST(TranscriptFormatFor, TypeDecidesThenTheAddressExtension) {
    struct Case {
        std::string_view mime;
        std::string_view url;
        std::optional<TranscriptFormat> expected;
    };
    // A known type wins over the extension; an empty or generic one leaves the choice to the
    // address. The extension ignores case and is taken from the last part of the path, so neither
    // a query, a fragment nor the dot in "v1.2/" counts. Text that is no address gives nothing,
    // whatever it ends in. Types are compared with case, so "Text/VTT" is unknown.
    const Case cases[] = {
        {"text/x-srt", "https://example.com/t.vtt", TranscriptFormat::Srt},
        {"application/x-subrip", "", TranscriptFormat::Srt},
        {"text/vtt", "https://example.com/t.txt", TranscriptFormat::WebVtt},
        {"application/json", "", TranscriptFormat::Json},
        {"text/html", "", TranscriptFormat::Html},
        {"text/plain", "", TranscriptFormat::Plain},
        {"", "https://example.com/EP1.VTT", TranscriptFormat::WebVtt},
        {"application/octet-stream", "https://example.com/t.txt", TranscriptFormat::Plain},
        {"application/octet-stream", "https://example.com/t.txt?x=1.vtt#a.srt",
         TranscriptFormat::Plain},
        {"", "https://example.com/page.htm", TranscriptFormat::Html},
        {"", "https://example.com/transcript", std::nullopt},
        {"", "https://example.com/v1.2/transcript", std::nullopt},
        {"", "not an address.vtt", std::nullopt},
        {"Text/VTT", "https://example.com/x", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_for(c.mime, c.url), c.expected) << c.mime << " " << c.url;
    }
}

TEST(TranscriptFormatFor, IdentifiersRoundTripAndUnknownOnesFail) {
    for (auto format : {TranscriptFormat::WebVtt, TranscriptFormat::Srt, TranscriptFormat::Json,
                        TranscriptFormat::Html, TranscriptFormat::Plain}) {
        EXPECT_EQ(must(format_from_id(format_id(format))), format);
    }
    // Identifiers are not file extensions: "vtt" is a usual extension of WebVTT files but no
    // identifier.
    auto unknown = format_from_id("vtt");
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().message().find("unknown variant `vtt`"), std::string::npos);
}

TEST(TranscriptSniff, RecognisesFromTheFirstLines) {
    struct Case {
        std::string_view text;
        std::optional<TranscriptFormat> expected;
    };
    // Blank lines and leading spaces before the first content are skipped. A timing line counts as
    // SRT under a cue number or when nothing follows it; with text below and no number above,
    // nothing is recognised. HTML is not guessed from its tags.
    const Case cases[] = {
        {"  \n WEBVTT\n\n00:01.000 --> 00:02.000\nHi", TranscriptFormat::WebVtt},
        {"\r\n{\"segments\": []}", TranscriptFormat::Json},
        {"1\r\n00:00:01,000 --> 00:00:02,000\r\nHi\r\n", TranscriptFormat::Srt},
        {"00:00:01,000 --> 00:00:02,000\n", TranscriptFormat::Srt},
        {"00:00:01,000 --> 00:00:02,000\nHi\n", std::nullopt},
        {"<p>Hello</p>", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sniff_format(c.text), c.expected) << c.text;
}

TEST(TranscriptTimestamps, ReadsFractionsAndRefusesBadParts) {
    struct Case {
        std::string_view text;
        std::optional<std::int64_t> expected;
    };
    // "01:02:03.004" is 3,723 s and 4 ms. A fraction has one to three digits after a dot or comma
    // and is read by place, so ",5" is 500 ms and ".05" is 50 ms. Minutes and seconds must stay
    // below 60, also when seconds stand alone, while hours may go on: 100 hours give 360,000,000
    // ms. White space is accepted around the time but not inside it, and an hour count too large
    // for the result is refused rather than wrapped.
    const Case cases[] = {
        {"01:02:03.004", 3'723'004},
        {"02:03,5", 123'500},
        {"00:07", 7'000},
        {" 5:7 ", 307'000},
        {"00:00.05", 50},
        {"100:00:00.000", 360'000'000},
        {"00:60.000", std::nullopt},
        {"60:00", std::nullopt},
        {"1:2:3:4", std::nullopt},
        {"00:01.0000", std::nullopt},
        {"-00:01.000", std::nullopt},
        {"00:01.", std::nullopt},
        {"7.380", 7'380},
        {"59.9", 59'900},
        {"0", 0},
        {"60.000", std::nullopt},
        {"7.", std::nullopt},
        {".5", std::nullopt},
        {"00: 01", std::nullopt},
        {"", std::nullopt},
        {"99999999999999999999:00:00", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_timestamp(c.text), c.expected) << c.text;
}

TEST(TranscriptCueTiming, IgnoresCueSettingsAfterTheEnd) {
    EXPECT_EQ(parse_cue_timing("00:00:01.000 --> 00:00:02.500 align:start position:10%"),
              (std::pair<std::int64_t, std::int64_t>{1'000, 2'500}));
    // The space after the arrow is optional, and an end before the start is passed on as it
    // stands.
    EXPECT_EQ(parse_cue_timing("00:05.000 -->00:03.000"),
              (std::pair<std::int64_t, std::int64_t>{5'000, 3'000}));
    EXPECT_EQ(parse_cue_timing("00:01.000 --> "), std::nullopt);
    EXPECT_EQ(parse_cue_timing("00:01.000 - 00:02.000"), std::nullopt);
}

TEST(TranscriptCueText, DropsMarkupThenDecodesEntitiesOnce) {
    struct Case {
        std::vector<std::string_view> lines;
        std::string_view expected;
    };
    // The order matters: if entities were decoded first, "&lt;b&gt;" would turn into a tag and be
    // dropped. Decoding once turns "&amp;quot;" into "&quot;" and stops there. An unclosed "<"
    // takes the rest of the text with it, while a lone ">" is kept. A no-break space becomes a
    // plain space and the direction marks vanish.
    const Case cases[] = {
        {{"<v Sarah>Hello", "  <i>world</i>"}, "Hello world"},
        {{"Q&amp;A &lt;b&gt; it&#39;s &quot;x&quot;"}, "Q&A <b> it's \"x\""},
        {{"&amp;quot;"}, "&quot;"},
        {{"a > b"}, "a > b"},
        {{"keep <unterminated rest"}, "keep"},
        {{"x&nbsp;&lrm;y&rlm;"}, "x y"},
        {{"<c.loud></c>"}, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(clean_cue_text(c.lines), c.expected);
}

TEST(TranscriptWebVtt, ReadsCuesSpeakersAndSkipsBlocksWithoutCues) {
    // The blocks cover, in turn, a header with metadata, a note, a style block, a cue with an
    // identifier, a cue that starts earlier than the one before it, a cue whose text is only
    // markup, a second cue starting at 5 s, a timing line that cannot be read, and text with no
    // timing.
    const std::string_view file =
        "WEBVTT - Episode 12\r\nKind: captions\r\n\r\n"
        "NOTE written by hand\r\n\r\n"
        "STYLE\r\n::cue { color: red }\r\n\r\n"
        "intro\r\n00:00:05.000 --> 00:00:07.000 align:start\r\n<v.loud Esme>Second</v>\r\n\r\n"
        "00:00:01.000 --> 00:00:03.000\r\n<v Sarah>First &amp;amp; <b>one</b>\r\n\r\n"
        "00:00:08.000 --> 00:00:09.000\r\n<c.x></c>\r\n\r\n"
        "00:00:05.000 --> 00:00:06.000\r\nThird, same start\r\n\r\n"
        "broken --> timing\r\nlost\r\n\r\n"
        "no timing here\r\n";
    const auto segments = must(parse_webvtt(file));
    // Cues are sorted by start, and equal starts keep their file order: "Second" stays ahead of
    // the other cue at 5,000 ms although it ends later. The speaker comes from the voice tag,
    // without its class.
    const std::vector<Segment> expected = {
        {1'000, 3'000, "Sarah", "First &amp; one"},
        {5'000, 7'000, "Esme", "Second"},
        {5'000, 6'000, std::nullopt, "Third, same start"},
    };
    EXPECT_EQ(segments, expected);
}

// Some publishers time the cues of the first minute in bare seconds.
TEST(TranscriptWebVtt, ReadsSecondsOnlyTimes) {
    const auto segments =
        must(parse_webvtt(testing::read_text(std::filesystem::path(QUILLORA_TEST_DATA_DIR) /
                                             "transcripts" / "seconds_first_minute.vtt")));
    // The third cue runs from 59.9 s to 61.08 s. Bare seconds are refused from 60 up, so one cue
    // has to mix both ways of writing a time.
    const std::vector<Segment> expected = {
        {860, 7'380, "SPEAKER_1", "Welcome to the show."},
        {10'100, 59'500, "SPEAKER_2", "Thanks for having me."},
        {59'900, 61'080, "SPEAKER_1", "Let's start."},
        {61'460, 71'360, "SPEAKER_2", "Sure."},
    };
    EXPECT_EQ(segments, expected);
}

// Captions written with no blank line between a cue's text and the next timing line, as some
// caption generators write them: the timing line ends the text and starts the next cue.
TEST(TranscriptWebVtt, ATimingLineAfterCueTextStartsTheNextCue) {
    const auto segments = must(parse_webvtt(testing::read_text(
        std::filesystem::path(QUILLORA_TEST_DATA_DIR) / "transcripts" / "timing_after_text.vtt")));
    const std::vector<Segment> expected = {
        {0, 2'500, std::nullopt, "welcome back to the show"},
        {2'500, 5'000, std::nullopt, "today we talk"},
        {5'000, 7'250, std::nullopt, "about captions that run on"},
        {7'260, 9'000, std::nullopt, "and how they end"},
    };
    EXPECT_EQ(segments, expected);

    // A cue right under the header line ends the header; an identifier and its timing line stay
    // one cue.
    const std::vector<Segment> under_header = {
        {1'000, 2'000, std::nullopt, "Hi"},
        {3'000, 4'000, std::nullopt, "there"},
    };
    // With no blank line above it, "id" cannot be told from spoken text and ends up in the first
    // cue; only the timing line below it starts the next one.
    EXPECT_EQ(must(parse_webvtt("WEBVTT\n00:01.000 --> 00:02.000\nHi\n"
                                "id\n00:03.000 --> 00:04.000\nthere")),
              (std::vector<Segment>{{1'000, 2'000, std::nullopt, "Hi id"},
                                    {3'000, 4'000, std::nullopt, "there"}}));
    // Here an empty line comes before "id", so it is an identifier and is dropped. The metadata
    // line under the header does not hide the cue that follows it.
    EXPECT_EQ(must(parse_webvtt("WEBVTT\nKind: captions\n00:01.000 --> 00:02.000\nHi\n\n"
                                "id\n00:03.000 --> 00:04.000\nthere")),
              under_header);
}

TEST(TranscriptWebVtt, VoiceTagsWithoutANameGiveNoSpeaker) {
    // The three tags have a class but no name, a tag name that merely begins with v, and only
    // spaces where the name belongs.
    const auto segments =
        must(parse_webvtt("WEBVTT\n\n00:01.000 --> 00:02.000\n<v.loud>Hi</v>\n\n"
                          "00:03.000 --> 00:04.000\n<vx Bob>Yo\n\n"
                          "00:05.000 --> 00:06.000\n<v   >Hey\n"));
    // The count also guards the loop below, which would pass on an empty list.
    ASSERT_EQ(segments.size(), 3u);
    for (const Segment& segment : segments)
        EXPECT_EQ(segment.speaker, std::nullopt);
}

TEST(TranscriptWebVtt, HeaderChecks) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // The header must be the very first thing in the text, so even one empty line before it is
    // refused, and WEBVTT must not run on into another letter. The last case has a good header,
    // but a timing inside a note is not a cue, so parse finds no segments and fails.
    const Case cases[] = {
        {"", "not a WebVTT file (missing WEBVTT header)"},
        {"\nWEBVTT\n\n00:01.000 --> 00:02.000\nHi\n", "not a WebVTT file (missing WEBVTT header)"},
        {"WEBVTTX\n\n00:01.000 --> 00:02.000\nHi\n", "not a WebVTT file (missing WEBVTT header)"},
        {"WEBVTT\nKind: captions\n\nNOTE 00:01.000 --> 00:02.000\n",
         "transcript has no timed segments"},
    };
    for (const Case& c : cases) {
        auto parsed = parse(TranscriptFormat::WebVtt, c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error().to_string(), c.error);
    }
    // A byte order mark before the header and a tab with a title after it are both accepted.
    EXPECT_TRUE(
        parse(TranscriptFormat::WebVtt, "\xEF\xBB\xBFWEBVTT\tT\n\n00:01.000 --> 00:02.000\nHi"));
}

TEST(TranscriptSrt, LineEndsAndMissingNumbersReadTheSame) {
    // The second cue writes its start with a dot and a single digit, which gives 3,500 ms. The
    // third has no number and starts earliest, so it must come out first.
    const std::string_view lf =
        "1\n00:00:01,000 --> 00:00:02,500\nHello\nthere\n\n"
        "2\n00:00:03.5 --> 00:00:04,000\n<i>again</i>\n\n"
        "00:00:00,000 --> 00:00:00,900\nno number, and out of order\n";
    std::string crlf;
    for (char c : lf) {
        // Puts a carriage return before each line feed, so both inputs differ in nothing but their
        // line ends.
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    const std::vector<Segment> expected = {
        {0, 900, std::nullopt, "no number, and out of order"},
        {1'000, 2'500, std::nullopt, "Hello there"},
        {3'500, 4'000, std::nullopt, "again"},
    };
    EXPECT_EQ(parse_srt(lf), expected);
    EXPECT_EQ(parse_srt(crlf), expected);
    // Text without a timing line gives no segments, which parse turns into an error.
    auto empty = parse(TranscriptFormat::Srt, "just text\n\nmore text");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().to_string(), "transcript has no timed segments");
}

TEST(TranscriptSrt, CueWithoutBlankLineBeforeItJoinsThePreviousCue) {
    // Only blank lines separate cues: a cue written straight under the previous one is read as
    // more text of that cue, number and timing line included.
    const std::vector<Segment> expected = {
        {1'000, 2'000, std::nullopt, "Hello 2 00:00:03,000 --> 00:00:04,000 again"},
        {5'000, 6'000, std::nullopt, "last"},
    };
    // WebVTT treats the same layout differently: there, a timing line under cue text starts a new
    // cue.
    EXPECT_EQ(parse_srt("1\n00:00:01,000 --> 00:00:02,000\nHello\n"
                        "2\n00:00:03,000 --> 00:00:04,000\nagain\n\n"
                        "3\n00:00:05,000 --> 00:00:06,000\nlast"),
              expected);
}

// Only an empty line ends a cue: a line of spaces or a tab is a blank line of the cue's text, as
// caption writers put one under the timing line. Where a cue follows such a line, it separates
// the two, as in subtitle files that separate their cues so.
TEST(TranscriptCues, ALineOfWhiteSpaceEndsNoCue) {
    struct Case {
        std::string_view what;
        TranscriptFormat format;
        std::string_view text;
        std::vector<Segment> expected;
    };
    // What follows the white space line decides. If a timing line comes next, alone or under a
    // number or identifier, the line separates two cues, and that number or identifier must not
    // leak into the text before it. Otherwise the cue goes on and the blank line adds nothing to
    // its text. Timestamps inside the text, such as "<00:00:01.500>", are dropped like other
    // markup.
    const Case cases[] = {
        {"a space under the timing line",
         TranscriptFormat::WebVtt,
         "WEBVTT\nKind: captions\n\n"
         "00:00:01.000 --> 00:00:02.000 align:start position:0%\n \n"
         "hello<00:00:01.500><c> world</c>\n\n"
         "00:00:02.000 --> 00:00:03.000\n\t\r\nagain\n",
         {{1'000, 2'000, std::nullopt, "hello world"}, {2'000, 3'000, std::nullopt, "again"}}},
        {"a blank line inside the text",
         TranscriptFormat::WebVtt,
         "WEBVTT\n\n00:01.000 --> 00:02.000\n<v Ann>first line\n   \nsecond line\n",
         {{1'000, 2'000, "Ann", "first line second line"}}},
        {"cues parted by a line of white space",
         TranscriptFormat::WebVtt,
         "WEBVTT\n \n00:01.000 --> 00:02.000\nHi\n \nid\n00:03.000 --> 00:04.000\nthere\n",
         {{1'000, 2'000, std::nullopt, "Hi"}, {3'000, 4'000, std::nullopt, "there"}}},
        {"SRT with a space under the timing line",
         TranscriptFormat::Srt,
         "1\r\n00:00:01,000 --> 00:00:02,000\r\n \r\nHello\r\nthere\r\n\r\n"
         "2\r\n00:00:03,000 --> 00:00:04,000\r\nagain\t\r\n \t \r\nand on\r\n",
         {{1'000, 2'000, std::nullopt, "Hello there"},
          {3'000, 4'000, std::nullopt, "again and on"}}},
        {"SRT cues parted by lines of white space",
         TranscriptFormat::Srt,
         "1\n00:00:01,000 --> 00:00:02,000\nHello\n  \n\t\n2\n00:00:03,000 --> 00:00:04,000\n"
         "again\n \n00:00:05,000 --> 00:00:06,000\nlast\n \n",
         {{1'000, 2'000, std::nullopt, "Hello"},
          {3'000, 4'000, std::nullopt, "again"},
          {5'000, 6'000, std::nullopt, "last"}}},
    };
    for (const Case& c : cases) {
        // Names the case in failure messages, including those from must.
        SCOPED_TRACE(c.what);
        const auto body = must(parse(c.format, c.text));
        // segments() gives a null pointer when the body is not timed, so this has to stop the test
        // before the pointer is followed.
        ASSERT_NE(body.segments(), nullptr);
        EXPECT_EQ(*body.segments(), c.expected);
    }
}

TEST(TranscriptJson, ReadsSegmentsWithAndWithoutSpeakers) {
    // Times are seconds, as numbers or as numeric strings. A missing, negative, unreadable or far
    // too large start drops the segment, while a bad end only leaves the end empty. Negative zero
    // still counts as zero. Blank bodies and entries that are not objects are skipped without
    // failing the file.
    const std::string_view file = R"({"version":"1.0.0","segments":[
        {"speaker":" Luke ","startTime":2.75,"endTime":3.0,"body":"Nooooo"},
        {"startTime":"1.5","endTime":null,"body":"  am \n your "},
        {"startTime":-1,"body":"skipped"},
        {"startTime":4,"body":"   "},
        {"startTime":"soon","body":"skipped"},
        {"body":"no start"},
        {"startTime":1.0005,"endTime":"x","body":"half","speaker":""},
        {"startTime":1e300,"body":"too late"},
        7,
        {"startTime":-0.0,"body":"zero"}
    ]})";
    // Sorted by start, so the last entry of the file comes first. A start of 1.0005 s becomes
    // 1,001 ms, runs of white space in a body shrink to one space, speakers are trimmed, and an
    // empty speaker counts as none.
    const std::vector<Segment> expected = {
        {0, std::nullopt, std::nullopt, "zero"},
        {1'001, std::nullopt, std::nullopt, "half"},
        {1'500, std::nullopt, std::nullopt, "am your"},
        {2'750, 3'000, "Luke", "Nooooo"},
    };
    EXPECT_EQ(must(parse_json(file)), expected);
}

TEST(TranscriptJson, Errors) {
    struct Case {
        std::string_view text;
        std::string_view error_start;
    };
    // Only the start of each message is compared, because the JSON parser's own detail follows the
    // first one. "segments" must be a list, not an object. The last case does have a list, but its
    // only entry is skipped, which leaves nothing timed.
    const Case cases[] = {
        {"{\"segments\": [", "transcript is not valid JSON: "},
        {"[]", "JSON transcript has no segments list"},
        {"{\"segments\": {}}", "JSON transcript has no segments list"},
        {"{\"segments\": [{\"startTime\": -1, \"body\": \"x\"}]}",
         "transcript has no timed segments"},
    };
    for (const Case& c : cases) {
        auto parsed = parse(TranscriptFormat::Json, c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_TRUE(parsed.error().to_string().starts_with(c.error_start))
            << parsed.error().to_string();
    }
    // 200 nested lists go past the depth limit, which is reported at the 128th bracket, long
    // before the input ends.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    auto nested = parse_json(deep);
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().to_string(),
              "transcript is not valid JSON: recursion limit exceeded at line 1 column 128");
}

TEST(TranscriptUntimed, HtmlBecomesLinesAndPlainTextKeepsItsLines) {
    EXPECT_EQ(must(parse(TranscriptFormat::Html, "<p>Hello</p><p>World</p>")),
              TranscriptBody::of_text("Hello\nWorld"));
    // Plain text is not read as markup: its lines and angle brackets stay.
    EXPECT_EQ(must(parse(TranscriptFormat::Plain, "\r\n  Host: x < y\r\nGuest: <wow> yes\r\n\r\n")),
              TranscriptBody::of_text("Host: x < y\nGuest: <wow> yes"));
    // Neither input is an empty string: one is tags without text, the other only white space. Both
    // count as empty once read.
    for (auto format : {TranscriptFormat::Html, TranscriptFormat::Plain}) {
        auto empty =
            parse(format, format == TranscriptFormat::Html ? "<div><br/></div>" : " \r\n ");
        ASSERT_FALSE(empty);
        EXPECT_EQ(empty.error().to_string(), "transcript is empty");
    }
}

// Every transcript of the corpus is read, or refused for a reason we chose.
TEST(TranscriptCorpus, EveryFileReadsOrIsRefusedOnPurpose) {
    // The subtitle array is not a Podcasting 2.0 transcript.
    const std::map<std::string, std::string> refused = {
        {"LaLaLand.json", "JSON transcript has no segments list"},
    };
    int read = 0;
    for (const auto& path : base::testing::corpus_files("transcripts", 21, true)) {
        // The "expected" directory holds another parser's answers, which are not transcripts.
        if (path.parent_path().filename() == "expected") continue;
        const auto name = path.filename().string();
        // Putting a scheme and host in front makes the path an address, and with no type given the
        // extension alone picks the format.
        const auto format = format_for("", path.string().insert(0, "https://x"));
        ASSERT_TRUE(format) << name;
        auto body = parse(*format, base::testing::corpus_text(path));
        if (const auto reason = refused.find(name); reason != refused.end()) {
            ASSERT_FALSE(body) << name << " was read";
            EXPECT_EQ(body.error().to_string(), reason->second) << name;
            // A file refused as expected skips the checks below and does not add to the count.
            continue;
        }
        ASSERT_TRUE(body) << name << ": " << body.error().to_string();
        ++read;
        // Html and plain text bodies have no segments, so the checks on order and text apply to
        // timed files only.
        if (const auto* segments = body->segments()) {
            // is_sorted fails only when a later start is smaller, so cues that start together are
            // fine.
            EXPECT_TRUE(std::is_sorted(
                segments->begin(), segments->end(),
                [](const Segment& a, const Segment& b) { return a.start_ms < b.start_ms; }))
                << name;
            for (const Segment& segment : *segments)
                EXPECT_FALSE(segment.text.empty()) << name;
            // Seconds-only cue times ("0.860 --> 7.380") of the first minute are read too.
            if (name.starts_with("podnews_") && name.ends_with(".vtt")) {
                // If bare seconds were refused, the first segment would start only after the first
                // minute. front() is valid here because parse refuses a timed transcript without
                // segments.
                EXPECT_LT(segments->front().start_ms, 1'000) << name;
            }
        }
    }
    // A lower bound on the files read, so that the test cannot pass by going through hardly any.
    EXPECT_GE(read, 14);
}

TEST(TranscriptCorpus, KnownFilesGiveTheirFirstSegments) {
    const std::filesystem::path dir = base::testing::corpus_path("transcripts/podcast-namespace");
    const auto vtt = must(parse_webvtt(base::testing::corpus_text(dir / "example.vtt")));
    ASSERT_FALSE(vtt.empty());
    EXPECT_EQ(vtt[0],
              (Segment{0, 2'760, "Sarah", "In today's episode, you'll learn whether or not you"}));
    EXPECT_EQ(vtt[2].text, "include in one? Welcome to Podcasting Q&A, where you learn");
    const auto json = must(parse_json(base::testing::corpus_text(dir / "example.json")));
    ASSERT_EQ(json.size(), 5u);
    // One word per segment: the file's cuts are kept and not joined into sentences at this stage.
    EXPECT_EQ(json[3], (Segment{2'250, 2'500, "Darth Vader", "father."}));
}

// A transcript's text without its white space, so that texts cut into segments differently (or
// into single words and punctuation marks) compare equal.
std::string letters_of(const std::vector<std::string>& texts) {
    std::string letters;
    for (const std::string& text : texts) {
        // isspace is undefined for negative values, and bytes of UTF-8 text above 127 are negative
        // where char is signed, so each byte is taken as unsigned.
        std::copy_if(text.begin(), text.end(), std::back_inserter(letters),
                     [](unsigned char c) { return !std::isspace(c); });
    }
    return letters;
}

TEST(TranscriptCorpus, AgreesWithTranscriptator) {
    // Transcriptator merges cues into sentences, so segment bounds differ but the text must not.
    // One known difference: its answer for the word-by-word JSON file stops after its first two
    // sentences (its text is the head of ours).
    const std::filesystem::path dir = base::testing::corpus_path("transcripts/transcriptator");
    // Whole demands equal text and an equal end time. TheirsIsHead demands only that our text
    // begins with theirs, and leaves the end time out.
    enum class Agreement { Whole, TheirsIsHead };
    const struct {
        std::string source;
        std::string expected;
        Agreement agreement;
    } cases[] = {
        {"kde_express-16_kde_en_telegram.vtt", "kde_express-16_kde_en_telegram_vtt_parsed.json",
         Agreement::Whole},
        {"podnews_daily_2024-01-25.vtt", "podnews_daily_2024-01-25_vtt_parsed.json",
         Agreement::Whole},
        {"podnews_weekly_review_2023-06-02.json",
         "podnews_weekly_review_2023-06-02_json_parsed.json", Agreement::TheirsIsHead},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        // auto makes a copy of the list here. A reference would point into the parsed document,
        // which is gone after this statement.
        const auto expected = nlohmann::json::parse(
            base::testing::corpus_text(dir / "expected" / c.expected))["segments"];
        std::vector<std::string> their_texts;
        for (const auto& segment : expected)
            their_texts.push_back(segment["body"]);
        const auto format = format_for("", "https://x/" + c.source);
        ASSERT_TRUE(format);
        const auto body = must(parse(*format, base::testing::corpus_text(dir / c.source)));
        ASSERT_TRUE(body.segments());
        // Refers to the list inside body, so body has to outlive it.
        const auto& segments = *body.segments();
        std::vector<std::string> our_texts;
        for (const Segment& segment : segments)
            our_texts.push_back(segment.text);

        const std::string ours = letters_of(our_texts);
        const std::string theirs = letters_of(their_texts);
        // Rounds instead of cutting off, because a product such as seconds * 1000 can fall just
        // below the whole number that is meant.
        const auto ms = [](double seconds) { return std::llround(seconds * 1000); };
        switch (c.agreement) {
            case Agreement::Whole:
                EXPECT_EQ(ours, theirs);
                break;
            case Agreement::TheirsIsHead:
                EXPECT_TRUE(ours.starts_with(theirs)) << ours.size() << " " << theirs.size();
                break;
        }
        // The starts can be compared in both modes, since merging cues into sentences does not
        // move the beginning of the first one.
        EXPECT_EQ(segments.front().start_ms, ms(expected.front()["startTime"]));
        // When their text stops early, their last end time belongs to a point in the middle of
        // ours, so there is nothing to compare it with.
        if (c.agreement != Agreement::TheirsIsHead) {
            // The end of a segment is optional and must be present before it is read.
            ASSERT_TRUE(segments.back().end_ms);
            EXPECT_EQ(*segments.back().end_ms, ms(expected.back()["endTime"]));
        }
    }
}

}  // namespace
}  // namespace quillora::core::transcripts
