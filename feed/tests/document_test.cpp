/*
 * Checks the feed parser's results field by field and its failures word for word. Input comes
 * either from fixture files read as raw bytes or from small RSS and Atom strings built by the
 * helpers, and goes through parse_document or, where the kind of failure matters, parse_feed_text.
 * Successful results are compared as show and episode fields. In the tables of cases a title and
 * an error message share one string column, so good and bad input can sit side by side. The tests
 * share just constants and helpers, so they can run in any order.
 */
#include "quillora/feed/document.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace quillora::feed {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kFeedUrl = "https://feeds.example.net/shows/relative/feed.xml";

std::string fixture(const std::string& name) {
    // Binary mode keeps byte-order marks, carriage returns and UTF-16 bytes exactly as stored;
    // text mode could alter them on some platforms.
    std::ifstream in(std::string(QUILLORA_TEST_DATA_DIR) + "/feeds/" + name, std::ios::binary);
    // A file that cannot be opened fails the test here but does not stop it: the function goes on
    // to return an empty string, so a parse failure that follows may be just an echo of this one.
    EXPECT_TRUE(in) << name;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Parses text that must succeed. The error is read inside the streamed message, which is evaluated
// only when the expectation fails, so error() is not called on a success.
ParsedFeed parse_ok(const std::string& text, const char* url = kFeedUrl) {
    auto parsed = parse_document(text, url);
    EXPECT_TRUE(parsed) << parsed.error().to_string() << "\n" << text;
    // After a failure the caller gets an empty feed and keeps running. It has no episodes, which
    // is why callers check the size first or use at(0), which throws instead of reading past the
    // end.
    return parsed ? std::move(*parsed) : ParsedFeed{};
}

// Turns the outcome into one string. Success gives "(parsed)", so a table of expected errors can
// also hold input that must be accepted, and a wrong outcome shows up in the comparison itself.
std::string parse_error(const std::string& text, const char* url = kFeedUrl) {
    auto parsed = parse_document(text, url);
    return parsed ? "(parsed)" : parsed.error().to_string();
}

// A minimal RSS document around `channel_children`.
std::string rss(const std::string& channel_children, const std::string& root_attributes = "") {
    return "<rss version=\"2.0\" xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\" "
           "xmlns:podcast=\"https://podcastindex.org/namespace/1.0\" "
           "xmlns:content=\"http://purl.org/rss/1.0/modules/content/\"" +
           root_attributes + "><channel><title>Show</title>" + channel_children +
           "</channel></rss>";
}

// An enclosure that makes an item playable. Its address is absolute, so results do not depend on
// the feed URL or on xml:base.
const std::string kAudio = "<enclosure url=\"https://media.example/a.mp3\" type=\"audio/mpeg\"/>";

std::string item(const std::string& children) {
    return "<item>" + children + "</item>";
}

// The one episode of a feed holding one item with a title, an enclosure and `children`.
FeedEpisode episode_of(const std::string& children) {
    // The children come after the title and the enclosure, so a repeated element among them is the
    // later one in document order. If nothing was parsed, an empty episode is returned and the
    // caller's comparison fails.
    auto parsed = parse_ok(rss(item("<title>Episode</title>" + kAudio + children)));
    return parsed.document.episodes.empty() ? FeedEpisode{} : parsed.document.episodes.front();
}

// Walks through a full RSS feed: show fields, the address the feed has moved to, the count of
// skipped items and three episodes in document order.
TEST(ParseDocument, HostedShow) {
    auto parsed = parse_ok(fixture("hosted_show.rss"));
    const FeedDocument& doc = parsed.document;
    EXPECT_EQ(doc.title, "The Night Shift");
    EXPECT_EQ(doc.description,
              "Conversations with people who work while the rest of us sleep \u2014 nurses, "
              "bakers, radio hosts and lighthouse keepers.\nNew episodes every Tuesday.");
    EXPECT_EQ(doc.author, "Ada Moreno & Friends");
    EXPECT_EQ(doc.image_url, "https://cdn.example-host.com/images/night-shift-3000.jpg");
    EXPECT_EQ(parsed.new_feed_url, "https://feeds.new-host.example/night-shift");
    // Items without usable audio are counted, not reported as an error, as long as at least one
    // episode remains.
    EXPECT_EQ(doc.skipped, 2u);
    ASSERT_EQ(doc.episodes.size(), 3u);

    const FeedEpisode& latest = doc.episodes[0];
    EXPECT_EQ(latest.publisher_id, "night-shift-0042");
    EXPECT_EQ(latest.title, "Episode 42: The Lighthouse Keeper");
    EXPECT_EQ(latest.enclosure_url, "https://dts.example-host.com/night-shift/0042.mp3?source=rss");
    EXPECT_EQ(latest.enclosure_type, "audio/mpeg");
    // Durations are milliseconds: 3,723,000 is 1 h 2 min 3 s, that is 3,723 seconds times 1000.
    // Below, 2,730,000 is 45 min 30 s and 105,000 is 1 min 45 s.
    EXPECT_EQ(latest.duration_ms, 3'723'000);
    EXPECT_EQ(latest.published_at, "2024-01-02T15:00:00+00:00");
    // Show notes keep their HTML, unlike the show description above, which is plain text.
    EXPECT_THAT(latest.show_notes, StartsWith("<p>Maren has kept the light on <strong>"));
    EXPECT_THAT(latest.show_notes, HasSubstr("<li>03:15 The storm of '89</li>"));
    EXPECT_EQ(latest.image_url, "https://cdn.example-host.com/images/ep42.jpg");
    EXPECT_EQ(latest.show_language, "en-us");
    EXPECT_TRUE(latest.transcripts.empty());
    EXPECT_EQ(latest.chapters_url, std::nullopt);

    const FeedEpisode& older = doc.episodes[1];
    // Character references inside the notes stay as written, here &#39; and &mdash;, since the
    // notes are HTML and whoever displays them has to decode them.
    EXPECT_EQ(older.show_notes,
              "<p>A baker&#39;s day starts at 4 a.m. &mdash; and it smells better than yours.</p>");
    EXPECT_EQ(older.enclosure_type, "audio/x-m4a");
    EXPECT_EQ(older.duration_ms, 2'730'000);
    EXPECT_EQ(older.published_at, "2023-12-26T10:00:00+00:00");
    EXPECT_EQ(older.image_url, std::nullopt);

    const FeedEpisode& trailer = doc.episodes[2];
    EXPECT_EQ(trailer.publisher_id, "https://nightshift.example.org/trailer");
    EXPECT_EQ(trailer.duration_ms, 105'000);
    // Missing notes are an empty string, while a missing image, type or date is nullopt.
    EXPECT_EQ(trailer.show_notes, "");
}

TEST(ParseDocument, PodcastingTwoTranscriptsAndChapters) {
    auto parsed = parse_ok(fixture("podcasting20.rss"));
    const FeedDocument& doc = parsed.document;
    EXPECT_EQ(doc.image_url, "https://osr.example/art.png");  // the https iTunes address
    ASSERT_EQ(doc.episodes.size(), 2u);
    const FeedEpisode& first = doc.episodes[0];
    // Compares each transcript's four values and their order. A transcript without the last two
    // values is still kept, with nullopt in their place.
    EXPECT_THAT(first.transcripts,
                ElementsAre(FeedTranscript{"https://osr.example/100/transcript.vtt", "text/vtt",
                                           "en", "captions"},
                            FeedTranscript{"https://osr.example/100/transcript.json",
                                           "application/json", std::nullopt, std::nullopt},
                            FeedTranscript{"https://osr.example/100/transcript.srt",
                                           "application/x-subrip", std::nullopt, std::nullopt}));
    EXPECT_EQ(first.chapters_url, "https://osr.example/100/chapters.json");
    EXPECT_EQ(first.show_language, "en");
    // The documentation-page namespace address counts too, with or without a trailing slash.
    EXPECT_EQ(doc.episodes[1].chapters_url, "https://osr.example/99/chapters.json");
    // An episode without a usable date is kept, with no date.
    EXPECT_EQ(doc.episodes[1].published_at, std::nullopt);
}

// The same fields read from Atom, where titles, links and dates use other elements than RSS.
TEST(ParseDocument, AtomShow) {
    auto parsed = parse_ok(fixture("atom_show.xml"));
    const FeedDocument& doc = parsed.document;
    EXPECT_EQ(doc.title, "Ondes Courtes");
    EXPECT_EQ(doc.description, "Petites histoires radiophoniques.");
    EXPECT_EQ(doc.author, "Camille Durand camille@radio.example.fr");
    EXPECT_EQ(doc.image_url, "https://radio.example.fr/podcasts/images/logo.png");
    EXPECT_EQ(doc.skipped, 1u);
    ASSERT_EQ(doc.episodes.size(), 2u);

    const FeedEpisode& three = doc.episodes[0];
    // The tags are part of the title as literal text: episode titles are not stripped of markup.
    EXPECT_EQ(three.title, "L\u2019\u00e9pisode <b>trois</b>");
    EXPECT_EQ(three.publisher_id, "tag:radio.example.fr,2024:ondes/3");
    // A fraction of a second in the source survives; dates without one are written without it.
    EXPECT_EQ(three.published_at, "2024-02-29T17:30:00.250+00:00");
    EXPECT_EQ(three.enclosure_url, "https://radio.example.fr/podcasts/audio/3.ogg");
    EXPECT_EQ(three.enclosure_type, "audio/ogg");
    EXPECT_EQ(three.show_notes, "Un long texte.");
    EXPECT_EQ(three.duration_ms, 750'000);
    // No language is known here, so the value is nullopt and not an empty string.
    EXPECT_EQ(three.show_language, std::nullopt);

    const FeedEpisode& two = doc.episodes[1];
    EXPECT_EQ(two.enclosure_url, "https://cdn.radio.example.fr/saison2/deux.m4a");
    EXPECT_EQ(two.enclosure_type, std::nullopt);
    EXPECT_EQ(two.published_at, "2024-02-15T09:00:00+00:00");
    EXPECT_EQ(two.show_notes, "<p>Deuxi\u00e8me.</p>");
}

TEST(ParseDocument, OddDates) {
    auto parsed = parse_ok(fixture("odd_dates.rss"));
    // One entry per episode, with nullopt for a date that could not be read. Keeping the gaps ties
    // each expected value to its item's position in the fixture, so items must not be reordered
    // there.
    std::vector<std::optional<std::string>> dates;
    for (const auto& episode : parsed.document.episodes)
        dates.push_back(episode.published_at);
    // Readable dates come out in UTC with a +00:00 offset, whatever their source form; four of the
    // nine...
    EXPECT_THAT(dates, ElementsAre("2024-01-02T10:00:00+00:00", "2024-01-02T15:00:00+00:00",
                                   "2019-06-16T01:00:00+00:00", "2024-04-01T07:05:00+00:00",
                                   "2022-06-15T17:00:00+00:00", std::nullopt, std::nullopt,
                                   "2024-01-02T10:00:00+00:00", std::nullopt));
}

// The first two expected ids are media addresses, so an episode has an id to go by even where the
// feed gives no usable one.
TEST(ParseDocument, PublisherIds) {
    auto parsed = parse_ok(fixture("guids.rss"));
    std::vector<std::string> ids;
    for (const auto& episode : parsed.document.episodes)
        ids.push_back(episode.publisher_id);
    // Duplicates are kept: telling them apart is the library's business.
    EXPECT_THAT(ids, ElementsAre("https://media.example.com/no-guid.mp3",
                                 "https://media.example.com/blank-guid.mp3", "episode", "episode",
                                 "new-id"));
}

TEST(ParseDocument, RelativeAddresses) {
    auto parsed = parse_ok(fixture("relative_addresses.rss"));
    const FeedDocument& doc = parsed.document;
    EXPECT_EQ(doc.image_url, "https://feeds.example.net/shows/relative/cover.jpg");
    EXPECT_EQ(doc.skipped, 1u);
    std::vector<std::string> enclosures;
    for (const auto& episode : doc.episodes)
        enclosures.push_back(episode.enclosure_url);
    // Two of the addresses lie under /shows/relative/, the folder of kFeedUrl. The one at /files/
    // has kept just its scheme and host, as a path starting with a slash does when resolved.
    EXPECT_THAT(enclosures, ElementsAre("https://feeds.example.net/shows/relative/media/one.mp3",
                                        "https://feeds.example.net/files/two.mp3",
                                        "https://cdn.example.net/season/three.mp3",
                                        "https://feeds.example.net/shows/relative/four.mp3"));
    EXPECT_EQ(doc.episodes[2].image_url, "https://cdn.example.net/season/2/art/three.png");
}

TEST(ParseDocument, ByteOrderMarkAndLyingEncodingDeclaration) {
    EXPECT_EQ(parse_ok(fixture("bom.rss")).document.title, "Byte Order Mark");
    auto parsed = parse_ok(fixture("lying_encoding.rss"));
    EXPECT_EQ(parsed.document.title, "Caf\u00e9 Cr\u00e8me \u2014 Gespr\u00e4che");
    EXPECT_EQ(parsed.document.description,
              "\u00dcber Kaffee, Kuchen & Kultur. \u65e5\u672c\u8a9e\u3082\u3002");
}

TEST(ParseDocument, BrokenFeeds) {
    struct Case {
        const char* file;
        const char* error;
    } cases[] = {
        {"broken/unclosed_item.rss", "invalid feed XML: no element found at line 12, column 1"},
        {"broken/mismatched_tags.rss", "invalid feed XML: mismatched tag at line 7, column 42"},
        {"broken/html_entity.rss", "unsupported XML entity"},
        {"broken/doctype.rss", "DTD declarations are not supported"},
        {"broken/php_warning_after_root.rss", "text outside feed root"},
        {"broken/text_before_root.rss", "text outside feed root"},
        {"broken/two_roots.rss", "feed has multiple root elements"},
        {"broken/no_audio.rss", "feed contains no playable audio episodes (3 items skipped)"},
        {"broken/html_page.xml",
         "the address is a web page, not a podcast feed: expected an RSS or Atom podcast feed"},
        {"broken/no_title.rss", "feed is incomplete or has no title"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_error(fixture(c.file)), c.error) << c.file;
}

// Feeds that real publishers serve and other players read, one fixture for each way they stray
// from the textbook.
TEST(ParseDocument, RealWorldFeeds) {
    auto latin1 = parse_ok(fixture("realworld/latin1.rss"));
    EXPECT_EQ(latin1.document.title, "Caf\u00e9 Cr\u00e8me");
    EXPECT_EQ(latin1.document.description, "Gespr\u00e4che \u00fcber Kaffee \u00b7 \u00bd Stunde");
    // at(0) throws if the feed has no episodes, which the framework reports as a failure, so a
    // feed that did not parse cannot lead to an invalid read.
    EXPECT_EQ(latin1.document.episodes.at(0).title, "\u00c9pisode un");

    auto cp1252 = parse_ok(fixture("realworld/windows1252.rss"));
    // Curly quotes and the dash lie in the byte range 0x80 to 0x9F, where windows-1252 has
    // printable characters and strict ISO-8859-1 has control codes.
    EXPECT_EQ(cp1252.document.title, "\u201cQuoted\u201d \u2013 Show");
    EXPECT_EQ(cp1252.document.description, "Tickets \u20ac5\u2026");
    EXPECT_EQ(cp1252.document.episodes.at(0).title, "It\u2019s here");

    auto utf16 = parse_ok(fixture("realworld/utf16le_bom.rss"));
    // The microphone U+1F399 takes two UTF-16 units, a surrogate pair, which must be joined into
    // one four-byte UTF-8 character.
    EXPECT_EQ(utf16.document.title, "\u65e5\u672c\u8a9e\u30e9\u30b8\u30aa \U0001F399");
    EXPECT_EQ(utf16.document.episodes.at(0).title, "\u7b2c\u4e00\u56de");

    EXPECT_EQ(parse_ok(fixture("realworld/whitespace_before_declaration.rss")).document.title,
              "Printed After a Blank Line");

    auto old_school = parse_ok(fixture("realworld/doctype_rss091.rss"));
    EXPECT_EQ(old_school.document.title, "Old School Radio");
    // The language is the show's, and each episode carries it.
    EXPECT_EQ(old_school.document.episodes.at(0).show_language, "en-us");

    EXPECT_EQ(
        parse_error(fixture("realworld/web_page.html")),
        "the address is a web page, not a podcast feed: expected an RSS or Atom podcast feed");

    auto capitals = parse_ok(fixture("realworld/itunes_dtd_capitals.rss"));
    EXPECT_EQ(capitals.document.image_url, "https://img.example.org/early/show.jpg");
    EXPECT_EQ(capitals.document.episodes.at(0).image_url, "https://img.example.org/early/one.jpg");

    // The itunes and podcast elements are still recognised when the feed uses the prefixes without
    // declaring them; a strict namespace-aware reader would refuse such a document.
    auto undeclared = parse_ok(fixture("realworld/undeclared_prefixes.rss"));
    EXPECT_EQ(undeclared.document.author, "Someone");
    EXPECT_EQ(undeclared.document.image_url, "https://img.example.org/hand/show.jpg");
    const FeedEpisode& episode = undeclared.document.episodes.at(0);
    EXPECT_EQ(episode.image_url, "https://img.example.org/hand/one.jpg");
    EXPECT_THAT(episode.transcripts,
                ElementsAre(FeedTranscript{"https://media.example.org/hand/1.vtt", "text/vtt",
                                           std::nullopt, std::nullopt}));
    EXPECT_EQ(episode.chapters_url, "https://media.example.org/hand/1.json");
}

// A one-episode feed titled `title`, after `prolog`, as bytes for the encoding tests.
std::string titled_feed(const std::string& title, const std::string& prolog = "") {
    // The title starts 21 bytes after the prolog, since "<rss><channel><title>" has 21 characters.
    // Errors below rely on this: in "Caf\xE9" the bad byte is at 21 + 3 = 24, counted from 0. The
    // title goes in unescaped, so it can carry entity references. The item with audio makes the
    // feed valid apart from what is being tested.
    return prolog + "<rss><channel><title>" + title + "</title>" +
           item("<title>E</title>" + kAudio) + "</channel></rss>";
}

// `text` (ASCII, or UTF-16 code units given as char16_t) in UTF-16 of the given byte order.
std::string utf16(std::u16string_view text, bool big_endian) {
    // Writes each unit as two bytes: "<", U+003C, becomes 3C 00 in little-endian order and 00 3C
    // in big-endian. Surrogates pass through unchecked, so a lone one such as D800 can be used to
    // make invalid UTF-16. No byte-order mark is added; callers put one in front where they want
    // it.
    std::string bytes;
    for (char16_t unit : text) {
        char high = static_cast<char>(unit >> 8);
        char low = static_cast<char>(unit & 0xFF);
        bytes += big_endian ? high : low;
        bytes += big_endian ? low : high;
    }
    return bytes;
}

TEST(ParseDocument, EncodingsTheDeclarationOrTheServerNames) {
    // The text is 34 bytes long plus the encoding name, line break included. With "UTF-16" that is
    // 40, so the bad byte of "Caf\xE9" is reported at 40 + 24 = 64. With "ISO-8859-1" it is 44,
    // and a three-byte UTF-8 mark in front gives 3 + 44 + 24 = 71.
    auto declared = [](const std::string& name) {
        return "<?xml version='1.0' encoding='" + name + "'?>\n";
    };
    // Holds accented letters and a character outside the 16-bit range, so both a swapped byte
    // order and a badly joined surrogate pair would show in the title.
    const std::u16string utf16_feed =
        u"<?xml version='1.0'?><rss><channel><title>\u00c9t\u00e9 \U0001F399</title><item>"
        u"<title>E</title><enclosure url='https://media.example/a.mp3'/></item></channel></rss>";
    struct Case {
        // The UTF-32 mark FF FE 00 00 begins with the UTF-16 mark FF FE, so the longer one has to
        // be recognised first. That row's mark is built with an explicit length, because a plain
        // literal would end at its first zero byte.
        std::string bytes;
        // What the server said, or nothing. Spaces around a name and its letter case do not
        // matter: " Windows-31J " is accepted.
        std::optional<std::string_view> charset;
        // Refused names are quoted back as they were given, like "UTF-7". The one holding a quote
        // and a line break appears as "?" so that it cannot break up the message.
        std::string title_or_error;
    } cases[] = {
        {titled_feed("Caf\xE9", declared("US-ASCII")), {}, "Caf\u00e9"},
        {titled_feed("Caf\xE9", declared("latin1")), {}, "Caf\u00e9"},
        {titled_feed("\x93Q\x94", declared("ISO-8859-1")), {}, "\u201cQ\u201d"},
        {titled_feed("\xCF\xF0\xE8\xE2\xE5\xF2", declared("windows-1251")),
         {},
         "\u041f\u0440\u0438\u0432\u0435\u0442"},
        {titled_feed("\xB8", declared("iso-8859-7")), {}, "\u0388"},
        {titled_feed("\x83\x89\x83\x57\x83\x49", declared("Shift_JIS")), {}, "\u30e9\u30b8\u30aa"},
        // The server's charset counts when the feed declares none, or declares UTF-8 wrongly.
        {titled_feed("Caf\xE9"), "ISO-8859-1", "Caf\u00e9"},
        {titled_feed("Caf\xE9", declared("UTF-8")), "windows-1252", "Caf\u00e9"},
        // Otherwise the declaration wins over the server's charset.
        {titled_feed("\xCF\xF0\xE8\xE2\xE5\xF2", declared("windows-1251")), "ISO-8859-1",
         "\u041f\u0440\u0438\u0432\u0435\u0442"},
        // Valid UTF-8 is read as such, whatever is claimed.
        {titled_feed("Caf\xC3\xA9", declared("ISO-8859-1")), "windows-1252", "Caf\u00e9"},
        // Byte-order marks decide, and UTF-16 is recognised by its first characters too.
        {"\xFF\xFE" + utf16(utf16_feed, false), {}, "\u00c9t\u00e9 \U0001F399"},
        {"\xFE\xFF" + utf16(utf16_feed, true), "ISO-8859-1", "\u00c9t\u00e9 \U0001F399"},
        {utf16(utf16_feed, true), {}, "\u00c9t\u00e9 \U0001F399"},
        {"\xFF\xFE" + utf16(u"<rss>\xD800</rss>", false), {}, "feed text is not valid UTF-16"},
        {std::string("\xFF\xFE\0\0", 4) + "<\0\0\0",
         {},
         "feed encoding \"UTF-32\" is not supported"},
        {"\xEF\xBB\xBF" + titled_feed("Caf\xE9", declared("ISO-8859-1")),
         {},
         "feed must be UTF-8: invalid UTF-8 sequence at byte 71"},
        {titled_feed("Caf\xE9"), {}, "feed must be UTF-8: invalid UTF-8 sequence at byte 24"},
        // A declaration readable as ASCII is no UTF-16, whatever it says (as in browsers).
        {titled_feed("Caf\xE9", declared("UTF-16")),
         {},
         "feed must be UTF-8: invalid UTF-8 sequence at byte 64"},
        {titled_feed("\x82\xFF", declared("Shift_JIS")), {}, "feed text is not valid Shift_JIS"},
        {titled_feed("Caf\xE9", declared("x-mac-roman")), "utf-8", "Caf\u00c8"},
        {titled_feed("Caf\xE9"), "ebcdic\"\n", "feed encoding \"?\" is not supported"},
        {titled_feed("Caf\xE9"), "UTF-7", "feed encoding \"UTF-7\" is not supported"},
        {titled_feed("Caf\xE9"), "replacement", "feed encoding \"replacement\" is not supported"},
        // Every label browsers read, and the other names ICU gives the same encodings.
        {titled_feed("\x83\x89\x83\x57\x83\x49", declared("Shift-JIS")), {}, "\u30e9\u30b8\u30aa"},
        {titled_feed("\x83\x89\x83\x57\x83\x49"), "x-sjis", "\u30e9\u30b8\u30aa"},
        {titled_feed("\x83\x89\x83\x57\x83\x49"), " Windows-31J ", "\u30e9\u30b8\u30aa"},
        {titled_feed("\xC7\xD1", declared("ks_c_5601-1987")), {}, "\ud55c"},
        {titled_feed("Caf\xE9", declared("latin-1")), {}, "Caf\u00e9"},
        {titled_feed("\xA1"), "windows-874", "\u0e01"},
        {titled_feed("\xA1", declared("TIS-620")), {}, "\u0e01"},
        {titled_feed("\xAA\xA4", declared("ISO-8859-16")), {}, "\u0218\u20ac"},
        {titled_feed("\x8E"), "macintosh", "\u00e9"},
        {titled_feed("\xE9"), "iso-8859-9", "\u00e9"},
        {titled_feed("\x80"), "x-user-defined", "\uf780"},
        // UTF-16 without a byte-order mark: by its first characters, or by the server's name.
        {utf16(u"\n<rss><channel><title>\u00c9t\u00e9</title><item><title>E</title><enclosure "
               u"url='https://media.example/a.mp3'/></item></channel></rss>",
               false),
         {},
         "\u00c9t\u00e9"},
        {utf16(u"<rss><channel><title>\u00c9t\u00e9</title><item><title>E</title><enclosure "
               u"url='https://media.example/a.mp3'/></item></channel></rss>",
               false),
         "utf-16le", "\u00c9t\u00e9"},
        {utf16(u"  <rss><channel><title>\u00c9t\u00e9</title><item><title>E</title><enclosure "
               u"url='https://media.example/a.mp3'/></item></channel></rss>",
               true),
         "UTF-16BE", "\u00c9t\u00e9"},
        {"\x01" + utf16(u"<rss>\u00e9</rss>", false), "utf-16", "feed text is not valid utf-16"},
        // Read as the server's UTF-16 even when the bytes are valid UTF-8 (ASCII and NULs): the
        // second is U+0101 before the root.
        {"\x01" + utf16(u"<rss>e</rss>", false), "utf-16le", "feed text is not valid utf-16le"},
        {"\x01\x01" + utf16(u"<rss>e</rss>", false), "utf-16le", "text outside feed root"},
    };
    // In the last rows, "<rss>e</rss>" is 12 units or 24 bytes. One 01 byte in front makes 25, an
    // odd number that cannot be whole UTF-16 units, so the text is invalid. Two make 26: the units
    // line up again and the first is U+0101, which is text before the root.
    for (const auto& c : cases) {
        auto parsed = parse_document(c.bytes, kFeedUrl, c.charset);
        // On an unexpected failure the error message itself is compared with the title, so the
        // report says why the parse failed.
        EXPECT_EQ(parsed ? parsed->document.title : parsed.error().to_string(), c.title_or_error)
            << c.bytes;
    }
}

// Stateful 7-bit encodings write their text in ASCII bytes between escapes: valid UTF-8 that
// means something else. Named, they are read as named, or refused in so many words.
TEST(ParseDocument, StatefulSevenBitEncodingsAreReadAsNamed) {
    const std::string jp = fixture("encodings/iso-2022-jp.rss");
    // Must have no XML declaration of its own: further down, declarations are put in front of it,
    // and a second one would be an XML error.
    const std::string undeclared_jp = fixture("encodings/iso-2022-jp-undeclared.rss");
    const std::string kr = fixture("encodings/iso-2022-kr.rss");
    struct Case {
        // Refers to the strings above instead of copying them, so they must stay alive as long as
        // the table.
        const std::string& bytes;
        std::optional<std::string_view> charset;
        // A declared ISO-2022-JP holds even when the server says utf-8. Without a declaration the
        // server's name is used, aliases such as csISO2022JP included. Names that are not read are
        // refused even though the bytes are valid ASCII, since reading them as such would give
        // wrong text without any error.
        std::string title_or_error;
    } cases[] = {
        {jp, {}, "\u6df1\u591c\u30e9\u30b8\u30aa"},
        {jp, "utf-8", "\u6df1\u591c\u30e9\u30b8\u30aa"},
        {undeclared_jp, "ISO-2022-JP", "\u6df1\u591c\u30e9\u30b8\u30aa"},
        {undeclared_jp, " csISO2022JP", "\u6df1\u591c\u30e9\u30b8\u30aa"},
        {kr, {}, "feed encoding \"ISO-2022-KR\" is not supported"},
        {undeclared_jp, "iso-2022-cn", "feed encoding \"iso-2022-cn\" is not supported"},
        {undeclared_jp, "HZ", "feed encoding \"HZ\" is not supported"},
        {undeclared_jp, "utf-7", "feed encoding \"utf-7\" is not supported"},
    };
    for (const auto& c : cases) {
        // Names the row by its charset, because the bytes hold escape sequences that print badly.
        SCOPED_TRACE(c.charset.value_or("(no charset)"));
        auto parsed = parse_document(c.bytes, kFeedUrl, c.charset);
        EXPECT_EQ(parsed ? parsed->document.title : parsed.error().to_string(), c.title_or_error);
    }
    // Looks past the title: the escapes have to be decoded throughout the document, episode titles
    // included. Despite its name, the variable holds the whole parsed feed.
    auto episode = parse_document(jp, kFeedUrl);
    ASSERT_TRUE(episode);
    ASSERT_EQ(episode->document.episodes.size(), 1u);
    EXPECT_EQ(episode->document.episodes[0].title, "\u7b2c\u4e00\u56de");
    auto refused = parse_feed_text(kr, kFeedUrl, std::nullopt);
    ASSERT_FALSE(refused);
    // parse_feed_text also says whether the encoding was the reason for the failure, which the
    // message from parse_document tells only in words.
    EXPECT_TRUE(refused.error().encoding_refused);

    // Sent as ISO-2022-JP under a declaration of an encoding that reads 7-bit bytes as ASCII:
    // the declaration says nothing about these bytes, and the server's name decides. A declared
    // name not read here is refused, as it is over 8-bit text.
    const auto declaring = [&](std::string_view name) {
        return "<?xml version='1.0' encoding='" + std::string(name) + "'?>\n" + undeclared_jp;
    };
    const struct {
        std::string declared;
        std::optional<std::string_view> charset;
        std::string title_or_error;
    } declared_cases[] = {
        {"windows-1252", "ISO-2022-JP", "\u6df1\u591c\u30e9\u30b8\u30aa"},
        {"Shift_JIS", "iso-2022-jp", "\u6df1\u591c\u30e9\u30b8\u30aa"},
        {"UTF-8", "csISO2022JP", "\u6df1\u591c\u30e9\u30b8\u30aa"},
        {"x-no-such", "ISO-2022-JP", "feed encoding \"x-no-such\" is not supported"},
        {"windows-1252", "ISO-2022-KR", "feed encoding \"ISO-2022-KR\" is not supported"},
        {"x-no-such", {}, "invalid feed XML: not well-formed (invalid token) at line 4, column 8"},
    };
    for (const auto& c : declared_cases) {
        SCOPED_TRACE(c.declared);
        auto parsed = parse_document(declaring(c.declared), kFeedUrl, c.charset);
        EXPECT_EQ(parsed ? parsed->document.title : parsed.error().to_string(), c.title_or_error);
    }

    // Bytes of 8 bits are no 7-bit text: valid UTF-8 stays UTF-8 under that name too.
    EXPECT_EQ(parse_ok(titled_feed("Caf\xC3\xA9", "<?xml version='1.0' encoding='ISO-2022-JP'?>"))
                  .document.title,
              "Caf\u00e9");
}

// The flag separates text that could not be decoded from text that was decoded and then failed as
// a feed. The last row is valid UTF-8 with a stray element before the root, so it fails with the
// flag unset. The row starting with zero bytes needs its explicit length, or the string would be
// empty.
TEST(ParseDocument, EncodingFailuresAreToldApart) {
    struct Case {
        std::string bytes;
        std::optional<std::string_view> charset;
        bool encoding_refused;
    } cases[] = {
        {titled_feed("Caf\xE9"), {}, true},
        {titled_feed("Caf\xE9"), "UTF-7", true},
        {std::string("\0\0\0<", 4), {}, true},
        {titled_feed("\x82\xFF"), "shift_jis", true},
        {titled_feed("Caf\xC3\xA9", "<x/>"), {}, false},
    };
    for (const auto& c : cases) {
        auto parsed = parse_feed_text(c.bytes, kFeedUrl, c.charset);
        // Stops the test at a row that parsed, since the next check reads error(), which needs a
        // failure.
        ASSERT_FALSE(parsed) << c.bytes;
        EXPECT_EQ(parsed.error().encoding_refused, c.encoding_refused)
            << parsed.error().error.to_string();
    }
}

TEST(ParseDocument, WhatMayComeBeforeTheRoot) {
    const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    const std::string bom = "\xEF\xBB\xBF";
    // Names an external DTD without declaring anything itself. The DTD is not loaded, so &nbsp;
    // remains unsupported even under this document type.
    const std::string netscape =
        "<!DOCTYPE rss PUBLIC \"-//Netscape Communications//DTD RSS 0.91//EN\" "
        "\"http://my.netscape.com/publish/formats/rss-0.91.dtd\">";
    const std::string web_page =
        "the address is a web page, not a podcast feed: expected an RSS or Atom podcast feed";
    // The root element, not the document type, tells a web page from a feed: an XHTML document
    // type before <rss> is accepted. The element name has to match as a whole in either letter
    // case, so <HTML> is a web page and <htmlish/> is merely not a feed. A ">" inside a quoted DTD
    // name does not end the document type.
    struct Case {
        std::string text;
        std::string title_or_error;
    } cases[] = {
        {titled_feed("T", "\r\n \t" + declaration), "T"},
        {titled_feed("T", "\n" + bom + declaration), "T"},
        {titled_feed("T", bom + bom + declaration), "T"},
        {titled_feed("T", "\n" + bom), "T"},
        {titled_feed("T", "\n<!-- c -->" + declaration),
         "invalid feed XML: XML or text declaration not at start of entity at line 2, column 11"},
        // Document types that declare nothing are skipped; none is fetched or expanded.
        {titled_feed("T", declaration + netscape), "T"},
        {titled_feed("T", "<!-- c -->\n<!DOCTYPE rss SYSTEM 'a>b.dtd'>"), "T"},
        {titled_feed("A&nbsp;B", netscape), "unsupported XML entity"},
        {titled_feed("T' x='&nbsp;", netscape), "unsupported XML entity"},
        {titled_feed("T", "<!DOCTYPE rss SYSTEM 'x.dtd' [<!ENTITY e 'v'>]>"),
         "DTD declarations are not supported"},
        {titled_feed("&e;", "<!DOCTYPE rss [<!ENTITY e 'expanded'>]>"),
         "DTD declarations are not supported"},
        {titled_feed("T", "<!doctype rss>"), "invalid feed XML: syntax error at line 1, column 1"},
        // A stray XHTML document type does not make a feed a web page.
        {titled_feed("T", declaration +
                              "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
                              "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">"),
         "T"},
        {"<!doctype html>\n<html><head><meta charset=utf-8><title>Home</title>", web_page},
        {"<!DOCTYPE HTML>\n<!-- shop --><HTML>", web_page},
        {"<!DOCTYPE html>\n<head><title>Home</title></head>", web_page},
        {declaration + "<html xmlns='http://www.w3.org/1999/xhtml'><body/></html>", web_page},
        {"\n<html>\n<body>Moved</body></html>", web_page},
        {"<htmlish/>", "expected an RSS or Atom podcast feed"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_document(c.text, kFeedUrl);
        EXPECT_EQ(parsed ? parsed->document.title : parsed.error().to_string(), c.title_or_error)
            << c.text;
    }
}

TEST(ParseDocument, ItunesAndPodcastingPrefixes) {
    // Builds a feed whose namespace declarations are exactly root_attributes. rss() would not do,
    // as it declares the itunes prefix already.
    auto image_with = [](const std::string& root_attributes) {
        return parse_ok("<rss" + root_attributes + "><channel><title>T</title>" +
                        "<itunes:image href='https://a.example/it.png'/>" +
                        item("<title>E</title>" + kAudio) + "</channel></rss>")
            .document.image_url;
    };
    // The namespace address matches regardless of letter case and of http or https, but the rest
    // must be the same: version 1.1 below is a different namespace.
    EXPECT_EQ(image_with(" xmlns:itunes='HTTP://WWW.ITUNES.COM/DTDS/PODCAST-1.0.DTD'"),
              "https://a.example/it.png");
    EXPECT_EQ(image_with(" xmlns:itunes='https://www.itunes.com/DTDs/Podcast-1.0.dtd'"),
              "https://a.example/it.png");
    EXPECT_EQ(image_with(""), "https://a.example/it.png");
    // A prefix the feed binds to something else is that something else.
    EXPECT_EQ(image_with(" xmlns:itunes='http://example.com/not-itunes'"), std::nullopt);
    EXPECT_EQ(image_with(" xmlns:itunes='http://www.itunes.com/dtds/podcast-1.1.dtd'"),
              std::nullopt);

    // The same check for the podcast prefix, seen through an episode's chapters.
    auto chapters_with = [](const std::string& root_attributes) {
        auto parsed = parse_ok(
            "<rss" + root_attributes + "><channel><title>T</title>" +
            item("<title>E</title>" + kAudio +
                 "<podcast:chapters url='https://a.example/c.json' type='application/json'/>") +
            "</channel></rss>");
        return parsed.document.episodes.at(0).chapters_url;
    };
    EXPECT_EQ(chapters_with(""), "https://a.example/c.json");
    EXPECT_EQ(chapters_with(" xmlns:podcast='https://example.com/other'"), std::nullopt);
    // Only the usual prefixes are taken for granted.
    EXPECT_EQ(parse_ok("<rss><channel><title>T</title><it:image href='https://a.example/i.png'/>" +
                       item("<title>E</title>" + kAudio) + "</channel></rss>")
                  .document.image_url,
              std::nullopt);
}

TEST(ParseDocument, DocumentErrors) {
    // The item is closed before the nesting begins, so the feed already has its title and a
    // playable episode, and depth alone decides the outcome.
    std::string nested = "<rss><channel><title>Deep</title>" + item("<title>E</title>" + kAudio);
    // rss is at depth 1 and channel at depth 2, so the 62 open <x> elements fill depths 3 to 64.
    for (int depth = 3; depth <= 64; ++depth)
        nested += "<x>";
    // Exactly at the limit: the innermost <x> is at depth 64, and the document must be accepted.
    std::string deepest = nested;
    for (int depth = 3; depth <= 64; ++depth)
        deepest += "</x>";
    deepest += "</channel></rss>";
    // One more element inside the innermost <x> is at depth 65, which is over the limit even
    // though it is empty and closes at once.
    std::string too_deep = nested + "<x/>";
    for (int depth = 3; depth <= 64; ++depth)
        too_deep += "</x>";
    too_deep += "</channel></rss>";

    // Items count as skipped only where the format expects them: an <item> in a nested <feed> or
    // directly in an Atom feed is passed over, hence "0 items skipped". Empty text gives the
    // message about an incomplete feed, not an XML error. White space after the root is fine,
    // other text is not.
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'/>",
         "expected an RSS or Atom podcast feed"},
        {"<opml version='2.0'><head/><body/></opml>", "expected an RSS or Atom podcast feed"},
        {"<!DOCTYPE rss []>" + rss(item("<title>E</title>" + kAudio)),
         "DTD declarations are not supported"},
        {rss(item("<title>E&nbsp;1</title>" + kAudio)), "unsupported XML entity"},
        {rss(item("<title>E</title>" + kAudio)) + "\n\t ", "(parsed)"},
        {rss(item("<title>E</title>" + kAudio)) + "x", "text outside feed root"},
        {deepest, "(parsed)"},
        {too_deep, "feed XML nesting exceeds limit"},
        {"<rss><wrapper><channel><title>T</title>" + item("<title>E</title>" + kAudio) +
             "</channel></wrapper></rss>",
         "feed is incomplete or has no title"},
        {"<rss><channel><title></title>" + item("<title>E</title>" + kAudio) + "</channel></rss>",
         "feed is incomplete or has no title"},
        {"<rss/>", "feed is incomplete or has no title"},
        {"", "feed is incomplete or has no title"},
        {rss(item("<title>E</title>") + item("<title>F</title>")),
         "feed contains no playable audio episodes (2 items skipped)"},
        {rss("<feed>" + item("<title>E</title>" + kAudio) + "</feed>"),
         "feed contains no playable audio episodes (0 items skipped)"},
        {"<feed><title>Atom</title>" + item("<title>E</title>" + kAudio) + "</feed>",
         "feed contains no playable audio episodes (0 items skipped)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_error(c.text), c.error) << c.text;

    // The XML reader's own failures stand alone.
    EXPECT_THAT(parse_error(rss(item("<title>E</title>" + kAudio), " a='1' a='2'")),
                StartsWith("duplicate attribute at line 1, column "));
    // Character number 1 is not allowed in XML 1.0, even as a reference.
    EXPECT_THAT(parse_error(rss(item("<title>E&#1;</title>" + kAudio))),
                StartsWith("reference to invalid character number at line 1, column "));

    // One byte over the limit. The text is all spaces, so getting this message and not the one for
    // an incomplete feed shows that the size is checked before the content.
    EXPECT_EQ(parse_error(std::string(kMaxFeedBytes + 1, ' ')), "feed exceeds 10 MiB");
    // The feed URL must be absolute, even when the feed's own addresses are and nothing needs
    // resolving. A malformed xml:base fails the whole document as well. The wording of both errors
    // is left open.
    EXPECT_NE(parse_error(rss(item("<title>E</title>" + kAudio)), "feed.xml"), "(parsed)");
    EXPECT_NE(parse_error(rss(item("<title>E</title>" + kAudio), " xml:base='http://[::1'")),
              "(parsed)");
}

TEST(ParseDocument, AcceptedDocumentShapes) {
    // Every Atom element carries a prefix here: the namespace it is bound to makes it Atom, not
    // the way the name is written.
    std::string atom_prefixed =
        "<atom:feed xmlns:atom='http://www.w3.org/2005/Atom'><atom:title>A</atom:title>"
        "<atom:entry><atom:title>E</atom:title><atom:link rel='enclosure' "
        "href='https://a.example/e.mp3'/></atom:entry></atom:feed>";
    EXPECT_EQ(parse_ok(atom_prefixed).document.episodes.size(), 1u);
    // A numeric reference needs no DTD, so &#160; works where &nbsp; is refused. It becomes a real
    // no-break space.
    EXPECT_EQ(parse_ok(rss(item("<title>E&#160;1</title>" + kAudio))).document.episodes[0].title,
              "E\u00a01");
}

TEST(ParseDocument, ShowTitleDescriptionAndAuthor) {
    // Adds no title of its own, unlike rss(), because a built-in one would take part in the very
    // choice being tested.
    auto show = [](const std::string& channel_children) {
        std::string text =
            "<rss xmlns:itunes='http://www.itunes.com/dtds/podcast-1.0.dtd'><channel>" +
            channel_children + item("<title>E</title>" + kAudio) + "</channel></rss>";
        return parse_ok(text).document;
    };
    // Among plain titles the last one wins. An itunes:title is used when there is no plain title
    // or just a blank one, whichever comes first.
    EXPECT_EQ(show("<title>One</title><title>Two</title>").title, "Two");
    EXPECT_EQ(show("<itunes:title>One</itunes:title><title>Two</title>").title, "Two");
    EXPECT_EQ(show("<title>One</title><itunes:title>Two</itunes:title>").title, "One");
    EXPECT_EQ(show("<title> </title><itunes:title>Two</itunes:title>").title, "Two");

    // The summary holds escaped HTML. Decoding the XML gives "<p>A <b>bold</b> show</p>", and
    // removing the tags leaves "A bold show".
    EXPECT_EQ(show("<title>T</title><itunes:summary>&lt;p&gt;A &lt;b&gt;bold&lt;/b&gt; "
                   "show&lt;/p&gt;</itunes:summary>")
                  .description,
              "A bold show");
    // The sources have a ranking: here a description replaces a summary, while in the next check a
    // subtitle stays ahead of a description that follows it.
    EXPECT_EQ(show("<title>T</title><itunes:summary>S</itunes:summary><description>D</description>")
                  .description,
              "D");
    EXPECT_EQ(show("<title>T</title><itunes:subtitle>Sub</itunes:subtitle>"
                   "<description>D</description>")
                  .description,
              "Sub");
    // A blank itunes:author does not hide the plain one, and the line break and space inside the
    // name become a single space.
    EXPECT_EQ(
        show("<title>T</title><itunes:author> </itunes:author><author>Kim\n Lee</author>").author,
        "Kim Lee");
}

TEST(ParseDocument, ShowImagePriorities) {
    auto atom_image = [](const std::string& children) {
        std::string text =
            "<feed xmlns:itunes='http://www.itunes.com/dtds/podcast-1.0.dtd' "
            "xmlns:other='http://example.com/not-itunes'><title>A</title>" +
            children +
            "<entry><title>E</title><link rel='enclosure' href='https://a.example/e.mp3'/>"
            "</entry></feed>";
        return parse_ok(text, "https://a.example/dir/feed.xml").document.image_url;
    };
    // The logo outranks the icons even though another icon follows it. An itunes:image outranks
    // both, wherever it stands.
    EXPECT_EQ(atom_image("<icon>i1.png</icon><logo>logo.png</logo><icon>i2.png</icon>"),
              "https://a.example/dir/logo.png");
    EXPECT_EQ(atom_image("<icon>i1.png</icon><icon>i2.png</icon>"), "https://a.example/dir/i2.png");
    EXPECT_EQ(atom_image("<itunes:image href='https://a.example/it.png'/><logo>logo.png</logo>"),
              "https://a.example/it.png");
    // Among itunes images the last usable one wins. One with a mailto or ftp address is ignored
    // and does not clear the earlier choice, so "a.png" survives in the next check.
    EXPECT_EQ(atom_image("<logo>logo.png</logo><itunes:image href='a.png'/>"
                         "<itunes:image href='mailto:x@y'/><itunes:image href='b.png'/>"),
              "https://a.example/dir/b.png");
    EXPECT_EQ(atom_image("<itunes:image href='a.png'/><itunes:image href='ftp://a/b.png'/>"),
              "https://a.example/dir/a.png");
    EXPECT_EQ(atom_image("<other:image href='https://a.example/other.png'/>"), std::nullopt);
    // The same holds across elements: an unusable logo lets the lower-ranked icon through.
    EXPECT_EQ(atom_image("<logo>ftp://a.example/logo.png</logo><icon>icon.png</icon>"),
              "https://a.example/dir/icon.png");

    auto rss_image = [](const std::string& channel_children) {
        return parse_ok(rss(channel_children + item("<title>E</title>" + kAudio)))
            .document.image_url;
    };
    // Spaces around an address in element text are trimmed.
    EXPECT_EQ(rss_image("<image><url> https://a.example/rss.png </url></image>"),
              "https://a.example/rss.png");
    EXPECT_EQ(rss_image("<image><url>https://a.example/rss.png</url></image>"
                        "<itunes:image href='https://a.example/it.png'/>"),
              "https://a.example/it.png");
    // The path has to be exact: image directly in the channel and url directly in image. An extra
    // element at either level hides the address.
    EXPECT_EQ(rss_image("<wrap><image><url>https://a.example/rss.png</url></image></wrap>"),
              std::nullopt);
    EXPECT_EQ(rss_image("<image><x><url>https://a.example/rss.png</url></x></image>"),
              std::nullopt);
    EXPECT_EQ(parse_ok("<rss><channel xml:base='https://b.example/x/'><title>T</title>"
                       "<image><url>cover.png</url></image>" +
                       item("<title>E</title>" + kAudio) + "</channel></rss>")
                  .document.image_url,
              "https://b.example/x/cover.png");
}

TEST(ParseDocument, EnclosureRules) {
    // The first usable enclosure wins, unlike images, where the last does. A missing or empty type
    // is accepted whatever the file extension, even .mp4. A given type is matched by exact case,
    // so "Audio/MPEG" is refused, and its parameters are cut off at the semicolon. Addresses are
    // normalised: scheme and host in lower case, default port and fragment removed, %20 left as it
    // is.
    struct Case {
        std::string enclosures;
        std::optional<std::string> url;  // none: the item is skipped
        std::optional<std::string> type;
    } cases[] = {
        {"<enclosure url='https://m.example/v.mp4' type='video/mp4'/>", std::nullopt, {}},
        {"<enclosure url='https://m.example/v.mp4'/>", "https://m.example/v.mp4", std::nullopt},
        {"<enclosure url='https://m.example/a.mp3' type=''/>", "https://m.example/a.mp3",
         std::nullopt},
        {"<enclosure url='https://m.example/a.mp3' type='Audio/MPEG'/>", std::nullopt, {}},
        {"<enclosure url='https://m.example/a.mp3' type='audio/mpeg; codecs=mp3'/>",
         "https://m.example/a.mp3", "audio/mpeg"},
        {"<enclosure url='https://m.example/a.bin' type='application/octet-stream'/>",
         "https://m.example/a.bin", "application/octet-stream"},
        {"<enclosure url='https://m.example/1.mp3'/><enclosure url='https://m.example/2.mp3'/>",
         "https://m.example/1.mp3", std::nullopt},
        {"<enclosure url='ftp://m.example/1.mp3'/><enclosure url='https://m.example/2.mp3'/>",
         "https://m.example/2.mp3", std::nullopt},
        {"<enclosure url='ftp://m.example/1.mp3'/>", std::nullopt, {}},
        {"<enclosure href='https://m.example/1.mp3'/>", std::nullopt, {}},
        {"<enclosure url='HTTPS://M.EXAMPLE:443/a%20b.mp3#t=1'/>", "https://m.example/a%20b.mp3",
         std::nullopt},
    };
    for (const auto& c : cases) {
        // The second item is always playable. Without it, a skipped first item would leave no
        // episodes, and the parse would fail as a whole instead of reporting a skip count.
        auto parsed = parse_document(
            rss(item("<title>E</title>" + c.enclosures) + item("<title>Other</title>" + kAudio)),
            kFeedUrl);
        ASSERT_TRUE(parsed) << c.enclosures;
        const auto& episodes = parsed->document.episodes;
        // The item under test must be gone and counted, leaving just "Other".
        if (!c.url) {
            EXPECT_EQ(episodes.size(), 1u) << c.enclosures;
            EXPECT_EQ(parsed->document.skipped, 1u) << c.enclosures;
            continue;
        }
        ASSERT_EQ(episodes.size(), 2u) << c.enclosures;
        EXPECT_EQ(episodes[0].enclosure_url, *c.url) << c.enclosures;
        EXPECT_EQ(episodes[0].enclosure_type, c.type) << c.enclosures;
    }
}

TEST(ParseDocument, EpisodeTextFields) {
    // content:encoded beats the description in either order. One holding a space still counts and
    // leaves the notes empty, but an empty element counts as absent, so the summary after it is
    // used.
    struct Case {
        std::string children;
        std::string notes;
    } notes_cases[] = {
        {"<description>D</description><content:encoded>C</content:encoded>", "C"},
        {"<content:encoded>C</content:encoded><description>D</description>", "C"},
        {"<description>D</description><content:encoded> </content:encoded>", ""},
        {"<description>D</description><content:encoded/><itunes:summary>S</itunes:summary>", "S"},
        {"<description><![CDATA[<p>a &amp; b</p>]]></description>", "<p>a &amp; b</p>"},
        // A Media RSS reference is a media file, not the notes.
        {"<description>D</description><media:content url='https://m.example/a.mp3'/>", "D"},
    };
    for (const auto& c : notes_cases)
        EXPECT_EQ(episode_of(c.children).show_notes, c.notes);

    // The plain title stays, although the itunes:title comes after it.
    EXPECT_EQ(episode_of("<itunes:title>Other</itunes:title>").title, "Episode");
    // The last duration counts even if it cannot be read: "x" discards the earlier 1:00, which
    // would have been 60,000 ms.
    EXPECT_EQ(episode_of("<itunes:duration>1:00</itunes:duration><itunes:duration>x"
                         "</itunes:duration>")
                  .duration_ms,
              std::nullopt);

    // The published date is preferred over the updated one in either order, and the updated date
    // is used when it stands alone. The final Z is written out as +00:00.
    auto atom_date = [](const std::string& children) {
        std::string text = "<feed><title>A</title><entry><title>E</title>" + children +
                           "<link rel='enclosure' href='https://a.example/e.mp3'/></entry></feed>";
        return parse_ok(text).document.episodes[0].published_at;
    };
    EXPECT_EQ(atom_date("<updated>2024-01-02T00:00:00Z</updated>"), "2024-01-02T00:00:00+00:00");
    EXPECT_EQ(atom_date("<updated>2024-01-02T00:00:00Z</updated>"
                        "<published>2024-01-01T00:00:00Z</published>"),
              "2024-01-01T00:00:00+00:00");
    EXPECT_EQ(atom_date("<published>2024-01-01T00:00:00Z</published>"
                        "<updated>2024-01-02T00:00:00Z</updated>"),
              "2024-01-01T00:00:00+00:00");
}

TEST(ParseDocument, TranscriptLimit) {
    std::string children;
    // Seventeen transcripts, numbered 0 to 16, are one more than an episode may keep.
    for (int i = 0; i < 17; ++i) {
        children += "<podcast:transcript url='https://t.example/" + std::to_string(i) +
                    ".vtt' type='text/vtt'/>";
    }
    auto episode = episode_of(children);
    ASSERT_EQ(episode.transcripts.size(), kMaxTranscriptsPerEpisode);
    // The first sixteen are kept in order, so the last is number 15. The extra one is dropped
    // without failing the episode.
    EXPECT_EQ(episode.transcripts.back().url, "https://t.example/15.vtt");
}

TEST(ParseDocument, LargeFeed) {
    std::string items;
    // Each item is about 235 bytes, so the feed is roughly 700 KB, well under the size limit. The
    // links sit inside CDATA and are plain text to the XML reader, adding no nesting.
    for (int i = 0; i < 3000; ++i) {
        items +=
            item("<title>Episode " + std::to_string(i) + "</title><guid>g" + std::to_string(i) +
                 "</guid><content:encoded><![CDATA[<p>Notes for " + std::to_string(i) +
                 " with <a href='https://x.example'>a link</a>.</p>]]></content:encoded>"
                 "<enclosure url='https://m.example/" +
                 std::to_string(i) + ".mp3' type='audio/mpeg'/>");
    }
    auto parsed = parse_ok(rss(items));
    // Stops here on a wrong count, since back() needs a non-empty list. Checking the last episode
    // then shows that ids and addresses stay paired to the end.
    ASSERT_EQ(parsed.document.episodes.size(), 3000u);
    EXPECT_EQ(parsed.document.episodes.back().publisher_id, "g2999");
    EXPECT_EQ(parsed.document.episodes.back().enclosure_url, "https://m.example/2999.mp3");
}

}  // namespace
}  // namespace quillora::feed
