/*
 * Exercises OPML import and export from both ends: parse is fed hand-written documents and two
 * player exports, export_ is compared with exact text, and the two are then chained to show that
 * names and addresses survive a round trip. Input texts are mostly built with in_body and expected
 * values with feed, so a test compares whole OpmlFeed lists, order included. Failures are compared
 * as text through error_of or by taking the error apart. The last test writes to a temporary
 * directory and looks at what is left there.
 */
#include "quillora/core/opml/opml.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "quillora/base/testing/corpus.hpp"
#include "support.hpp"

namespace quillora::core::opml {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the namespace
// of OpmlFeed itself. Inside the unnamed namespace below it would not be found, and failed
// comparisons would fall back to a far less readable dump. The title goes through PrintToString,
// which quotes it and makes control characters visible; a missing site or group prints as "-".
void PrintTo(const OpmlFeed& feed, std::ostream* out) {
    *out << "{" << ::testing::PrintToString(feed.title) << ", " << feed.feed_url << ", site "
         << feed.site_url.value_or("-") << ", group " << feed.group.value_or("-") << "}";
}

namespace {

using testing::must;
using testing::read_text;
using testing::TempDir;

// Supplies the smallest wrapper parse accepts, so that a test using it depends on its outlines
// alone. The outlines are pasted in unescaped, so callers write XML, entities included.
std::string in_body(const std::string& outlines) {
    return "<?xml version=\"1.0\"?>\n<opml version=\"2.0\"><head><title>t</title></head><body>" +
           outlines + "</body></opml>\n";
}

// A text that parses yields "parsed" instead of touching the error of a successful result, so a
// wrong acceptance shows up as an ordinary string mismatch.
std::string error_of(std::string_view text) {
    auto result = parse(text);
    return result ? "parsed" : result.error().to_string();
}

// The group comes before the site here because more tests need it, while OpmlFeed holds the site
// first. The initializer below swaps the two; as both are optional strings, a mix-up would compile
// without complaint.
OpmlFeed feed(std::string title, std::string url, std::optional<std::string> group = {},
              std::optional<std::string> site = {}) {
    return OpmlFeed{std::move(title), std::move(url), std::move(site), std::move(group)};
}

TEST(OpmlParse, RefusesWhatIsNotAUsableOpmlDocument) {
    // The elements opml and body plus 62 outlines make 64 open elements, the deepest nesting that
    // is accepted. The case using this adds a 65th.
    const std::string sixty_four_open = [] {
        std::string text = "<opml><body>";
        for (int i = 0; i < 62; ++i)
            text += "<outline text=\"f\">";
        return text;
    }();
    // Each text is paired with its full message, which also fixes which error wins. A DTD is
    // refused even when an importable outline follows it. A body inside the head does not count as
    // the body, so that document is incomplete. Folders without an xmlUrl are not counted as
    // skipped, whereas an ftp address and an empty one are, hence 0 and 2. The nesting case is
    // also unclosed, but the limit is reported because it is hit as soon as the 65th element
    // opens.
    const std::pair<std::string, std::string> cases[] = {
        {"<?xml version=\"1.0\"?><rss version=\"2.0\"><channel/></rss>",
         "expected an OPML document, not a feed or HTML page"},
        {"<html><body><p>Not found</p></body></html>",
         "expected an OPML document, not a feed or HTML page"},
        {"<!DOCTYPE opml><opml><body><outline xmlUrl=\"https://a.example/f\"/></body></opml>",
         "DTD declarations are not supported"},
        {"<!DOCTYPE html><html></html>", "DTD declarations are not supported"},
        {"<opml><head><title>x</title></head></opml>", "OPML document is incomplete"},
        {"<opml/>", "OPML document is incomplete"},
        {"<opml><body><outline xmlUrl=\"https://a.example/f\"/>", "OPML document is incomplete"},
        {"<opml><head><body><outline xmlUrl=\"https://a.example/f\"/></body></head></opml>",
         "OPML document is incomplete"},
        {"", "OPML document is incomplete"},
        {in_body("<outline text=\"News\"><outline text=\"Inner\"/></outline>"),
         "OPML contains no importable podcast feeds (0 outlines skipped)"},
        {in_body("<outline xmlUrl=\"ftp://a.example/f\"/><outline xmlUrl=\"\"/>"),
         "OPML contains no importable podcast feeds (2 outlines skipped)"},
        {sixty_four_open + "<outline text=\"one too many\">", "OPML nesting exceeds limit"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(error_of(text), expected) << text;
}

TEST(OpmlParse, XmlErrorsCarryTheReadersMessage) {
    // In order: a closing tag that matches no open element, the same attribute twice, an entity
    // XML does not predefine, and a UTF-8 lead byte 0xC3 cut off by the closing quote.
    for (const std::string& text : std::vector<std::string>{
             "<opml><body></outline></opml>",
             in_body("<outline xmlUrl=\"https://a.example/f\" xmlUrl=\"https://b.example/f\"/>"),
             in_body("<outline text=\"a &nbsp; b\" xmlUrl=\"https://a.example/f\"/>"),
             std::string("<opml><body><outline text=\"\xC3\" xmlUrl=\"https://a.example/f\"/>"
                         "</body></opml>"),
         }) {
        auto result = parse(text);
        ASSERT_FALSE(result) << text;
        // The reader's own message stays the innermost part, with its line position, and the OPML
        // layer adds exactly one context around it.
        EXPECT_EQ(result.error().contexts(), std::vector<std::string>{"invalid OPML XML"});
        EXPECT_NE(result.error().message().find(" at line "), std::string::npos);
    }
}

TEST(OpmlParse, RefusesTextsOverTheCapBeforeReading) {
    std::string text = in_body("<outline xmlUrl=\"https://a.example/f\"/>");
    // Blanks after the root element are harmless XML, so padding brings the text to exactly
    // max_document_bytes without changing its meaning. That size is still accepted; the single
    // blank added next is what tips it over.
    text += std::string(max_document_bytes - text.size(), ' ');
    EXPECT_TRUE(parse(text));
    text += ' ';
    EXPECT_EQ(error_of(text), "OPML file exceeds 32 MiB");
}

TEST(OpmlParse, ReadsFeedOutlinesByTheirAttributes) {
    // One rule per outline. The byte order mark shows the text is UTF-8 although the declaration
    // names another encoding. An outline in the head is ignored, attribute names match in any
    // letter case, and values are trimmed. The last line ends in a stray "<" after the root, which
    // would be an XML error if reading went on that far.
    const auto document = must(parse(
        "\xEF\xBB\xBF<?xml version='1.0' encoding='ISO-8859-1'?>\n"
        "<!-- exported --><opml version=\"1.1\"><head><title>x</title>"
        "<outline xmlUrl=\"https://head.example/ignored\"/></head><body>\n"
        "<outline type=\"rss\" text=\"Lower\" xmlurl=\"https://lower.example/feed\"/>\n"
        "<outline XMLURL=\" HTTPS://Upper.Example/feed \" TITLE=\"  Upper Show  \" text=\"x\"/>\n"
        "<outline title=\" \" text=\"Text &amp; title &#8212; &lt;3\" "
        "xmlUrl=\"https://text.example/f\"/>\n"
        "<outline title=\"\" text=\"\" xmlUrl=\"https://untitled.example/f#frag\"/>\n"
        "<outline text=\"Site\" xmlUrl=\"https://site.example/f\" "
        "htmlUrl=\"https://site.example\"/>\n"
        "<outline text=\"Bad site\" xmlUrl=\"https://bad.example/f\" htmlUrl=\"javascript:x\"/>\n"
        "<outline text=\"Ftp\" xmlUrl=\"ftp://ftp.example/f\"/>\n"
        "<outline text=\"Credentials\" xmlUrl=\"https://user:pw@cred.example/f\"/>\n"
        "<outline text=\"Again\" xmlUrl=\"https://lower.example/feed\"/>\n"
        "<outline text=\"Again, spelled otherwise\" xmlUrl=\"HTTPS://LOWER.example/feed\"/>\n"
        "<![CDATA[ignored]]><?pi ignored?>"
        "</body></opml>\n<!-- trailing --> text after the root is not read <"));
    // A blank title falls back to the text, and if both are empty the feed address serves as
    // title. Addresses are normalized: scheme and host in lower case, the fragment dropped, a bare
    // host given a "/". A site address with an unusable scheme is dropped while its feed is kept.
    const std::vector<OpmlFeed> expected = {
        feed("Lower", "https://lower.example/feed"),
        feed("Upper Show", "https://upper.example/feed"),
        feed("Text & title \u2014 <3", "https://text.example/f"),
        feed("https://untitled.example/f", "https://untitled.example/f"),
        feed("Site", "https://site.example/f", {}, "https://site.example/"),
        feed("Bad site", "https://bad.example/f"),
    };
    EXPECT_EQ(document.feeds, expected);
    // Duplicates are part of the skipped count: the ftp address, the one with credentials and the
    // two repeats make 4. The second repeat differs only in letter case, so it matches only
    // because addresses are compared after normalization.
    EXPECT_EQ(document.skipped, 4u);
    EXPECT_EQ(document.duplicates, 2u);
}

TEST(OpmlParse, FeedsTakeTheGroupOfTheInnermostFolder) {
    // Covers how a folder gets its name and who inherits it. A blank text gives way to the title,
    // giving "News". A folder with no usable name passes on the name of the one around it, so "D"
    // lands in "Unnamed folder". An outline that is itself a feed does not act as a folder, so "C"
    // belongs to "News" and not to "P". A nameless folder at the top gives no group, and a
    // namespace prefix on the element makes no difference.
    const auto document = must(parse(
        in_body("<outline xmlUrl=\"https://top.example/f\" text=\"Top\"/>"
                "<outline text=\"  \" title=\"News\">"
                "  <outline xmlUrl=\"https://news.example/f\" text=\"N\"/>"
                "  <outline text=\"Inner\">"
                "    <outline xmlUrl=\"https://inner.example/f\" text=\"I\"/>"
                "    <outline text=\"Unnamed folder\" title=\"\"><outline title=\" \">"
                "      <outline xmlUrl=\"https://deep.example/f\" text=\"D\"/>"
                "    </outline></outline>"
                "  </outline>"
                "  <outline xmlUrl=\"https://parent.example/f\" text=\"P\">"
                "    <outline xmlUrl=\"https://child.example/f\" text=\"C\"/>"
                "  </outline>"
                "</outline>"
                "<outline><outline xmlUrl=\"https://nolabel.example/f\" text=\"L\"/></outline>"
                "<x:outline xmlns:x=\"urn:x\" text=\"Prefixed\">"
                "<x:outline xmlUrl=\"https://prefixed.example/f\" text=\"X\"/></x:outline>")));
    const std::vector<OpmlFeed> expected = {
        feed("Top", "https://top.example/f"),
        feed("N", "https://news.example/f", "News"),
        feed("I", "https://inner.example/f", "Inner"),
        feed("D", "https://deep.example/f", "Unnamed folder"),
        feed("P", "https://parent.example/f", "News"),
        feed("C", "https://child.example/f", "News"),
        feed("L", "https://nolabel.example/f"),
        feed("X", "https://prefixed.example/f", "Prefixed"),
    };
    EXPECT_EQ(document.feeds, expected);
}

TEST(OpmlParse, ReadsSixtyFourOpenElementsAndEmptyOutlinesInsideThem) {
    // The counterpart of the nesting refusal: 64 elements are open here as well, but the outline
    // inside them closes itself and so does not count as one more open level.
    std::string text = "<opml><body>";
    for (int i = 0; i < 62; ++i)
        text += "<outline text=\"Folder " + std::to_string(i) + "\">";
    text += "<outline xmlUrl=\"https://deep.example/f\" text=\"Deep\"/>";
    for (int i = 0; i < 62; ++i)
        text += "</outline>";
    text += "</body></opml>";
    const auto document = must(parse(text));
    ASSERT_EQ(document.feeds.size(), 1u);
    // Folders are numbered from 0, so the innermost of the 62 is number 61.
    EXPECT_EQ(document.feeds[0].group, "Folder 61");
}

TEST(OpmlParse, ReadsCorpusPlayerExports) {
    const auto pocketcasts =
        must(parse(base::testing::corpus_text("opml/pocketcasts-ianbarton.opml")));
    EXPECT_EQ(pocketcasts.feeds.size(), 68u);
    EXPECT_EQ(pocketcasts.skipped, 0u);
    // This export keeps its shows in one folder, so each feed must carry that folder's name as its
    // group.
    for (const auto& f : pocketcasts.feeds)
        EXPECT_EQ(f.group, "feeds") << f.title;
    EXPECT_EQ(pocketcasts.feeds[0], feed("The Outdoors Station - Audio",
                                         "http://toc.hipcast.com/rss/audio2.xml", "feeds"));
    const auto upper =
        std::find_if(pocketcasts.feeds.begin(), pocketcasts.feeds.end(),
                     [](const OpmlFeed& f) { return f.title.starts_with("All About Windows"); });
    // Stops the test when the title is not found, since the next line dereferences the iterator.
    ASSERT_NE(upper, pocketcasts.feeds.end());
    EXPECT_EQ(upper->feed_url, "http://rss.allaboutwindowsphone.com/media-feed.xml");

    // iCatcher writes titles percent-encoded.
    const auto icatcher =
        must(parse(base::testing::corpus_text("opml/icatcher-imaginativeone.opml")));
    EXPECT_EQ(icatcher.feeds.size(), 240u);
    EXPECT_EQ(icatcher.skipped, 0u);
    EXPECT_EQ(icatcher.feeds[0], feed("50 Things That Made the Modern Economy",
                                      "https://podcasts.files.bbci.co.uk/p04b1g3c.rss"));
    // A leftover "%20" would mean a title was taken over without being decoded.
    for (const auto& f : icatcher.feeds)
        EXPECT_EQ(f.title.find("%20"), std::string::npos) << f.title;
}

// Titles other players wrote percent-encoded are decoded when the whole title is an encoding of
// UTF-8 text; a title that merely holds a "%" stays as written.
TEST(OpmlParse, DecodesPercentEncodedTitles) {
    const auto document = must(parse(read_text(std::filesystem::path(QUILLORA_TEST_DATA_DIR) /
                                               "opml" / "percent_encoded_titles.opml")));
    // The titles that keep their "%" each fail for a different reason: "% O" and "%ZZ" are no
    // hexadecimal escapes, "%E9" is a lone byte that is not UTF-8, "%0A" would put a line break
    // into the title, and "%20%20" would leave it blank. In "50%25 off%ZZ" the valid "%25" stays
    // too, because a title is decoded whole or not at all.
    const std::vector<OpmlFeed> expected = {
        feed("Afford Anything", "https://feeds.example.com/afford", "Tech & Science"),
        feed("ATHLEAN-X\u2122", "https://feeds.example.com/athlean", "Tech & Science"),
        // Encoded twice by the player that wrote it: decoded once.
        feed("Death, Sex %26 Money", "https://feeds.example.com/dsm", "Tech & Science"),
        feed("100% Organic", "https://feeds.example.com/organic"),
        feed("50%25 off%ZZ", "https://feeds.example.com/off"),
        feed("Caf%E9", "https://feeds.example.com/latin1"),
        feed("Line%0Abreak", "https://feeds.example.com/break"),
        feed("%20%20", "https://feeds.example.com/blank"),
    };
    EXPECT_EQ(document.feeds, expected);
}

TEST(OpmlExport, WritesTheDocumentLineByLine) {
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<opml version=\"2.0\">\n"
        "  <head>\n"
        "    <title>Quillora subscriptions</title>\n"
        "  </head>\n"
        "  <body>\n";
    EXPECT_EQ(export_({}), head + "  </body>\n</opml>\n");
    // Feeds without a group are written first, then one folder per group in the order the groups
    // first appear. So "Site" moves ahead of "Grouped", and "More news" joins the "News" folder
    // although a "Tech" feed stands between them in the input. An htmlUrl is written only for
    // feeds that have a site.
    EXPECT_EQ(export_({
                  feed("Tom & Jerry's \"Show\" <live>", "https://a.example/f?a=1&b=2"),
                  feed("Grouped", "https://b.example/f", "News", "https://b.example/"),
                  feed("Site", "https://c.example/f", {}, "https://c.example/"),
                  feed("Other", "https://d.example/f", "Tech"),
                  feed("More news", "https://e.example/f", "News"),
              }),
              head +
                  "    <outline text=\"Tom &amp; Jerry&apos;s &quot;Show&quot; &lt;live&gt;\" "
                  "title=\"Tom &amp; Jerry&apos;s &quot;Show&quot; &lt;live&gt;\" type=\"rss\" "
                  "xmlUrl=\"https://a.example/f?a=1&amp;b=2\"/>\n"
                  "    <outline text=\"Site\" title=\"Site\" type=\"rss\" "
                  "xmlUrl=\"https://c.example/f\" htmlUrl=\"https://c.example/\"/>\n"
                  "    <outline text=\"News\" title=\"News\">\n"
                  "      <outline text=\"Grouped\" title=\"Grouped\" type=\"rss\" "
                  "xmlUrl=\"https://b.example/f\" htmlUrl=\"https://b.example/\"/>\n"
                  "      <outline text=\"More news\" title=\"More news\" type=\"rss\" "
                  "xmlUrl=\"https://e.example/f\"/>\n"
                  "    </outline>\n"
                  "    <outline text=\"Tech\" title=\"Tech\">\n"
                  "      <outline text=\"Other\" title=\"Other\" type=\"rss\" "
                  "xmlUrl=\"https://d.example/f\"/>\n"
                  "    </outline>\n"
                  "  </body>\n"
                  "</opml>\n");
}

TEST(OpmlExport, ReadsBackAsTheSameFeeds) {
    // Listed with the ungrouped feed first and the two of one group together, because that is the
    // order the export writes; any other order would come back rearranged and fail the comparison.
    std::vector<OpmlFeed> feeds = {
        feed("Ampersand & 'quotes' \"double\" <angle>", "https://a.example/f?x=1&y=2"),
        feed("Caf\u00e9 \u00fcber", "https://b.example/%C3%BC", "Gr\u00fcppe"),
        feed("Site", "https://c.example/f", "Gr\u00fcppe", "https://c.example/"),
    };
    const auto document = must(parse(export_(feeds)));
    EXPECT_EQ(document.feeds, feeds);
    EXPECT_EQ(document.skipped, 0u);

    // Tabs and line breaks are written as they are, and an XML reader reads them back as spaces.
    feeds = {feed("Tab\tand\nline", "https://a.example/f")};
    EXPECT_EQ(must(parse(export_(feeds))).feeds[0].title, "Tab and line");
}

// A file the export writes reads back: characters that no XML document holds (control
// characters, U+FFFE, U+FFFF) are left out of names, and bytes that are no UTF-8 become U+FFFD.
TEST(OpmlExport, WritesOnlyWhatItsImportReads) {
    // The last title becomes "%41" once its control character is gone, which would then decode to
    // "A". It reads back unchanged only if the check for percent-encoding looks at the cleaned
    // name and not at the original one.
    const std::vector<OpmlFeed> feeds = {
        feed("Bell\x07 and \x1B[1mbold\x1B[0m", "https://a.example/f", "News\x01"),
        feed("Caf\xE9 \xEF\xBF\xBEnon\xEF\xBF\xBF-characters\x7F", "https://b.example/f"),
        feed("\x01\x02", "https://c.example/f"),
        feed("%41\x01", "https://d.example/f"),
    };
    const auto document = parse(export_(feeds));
    // Checked by hand instead of with must, so that a failure prints the exported text along with
    // the parse error.
    ASSERT_TRUE(document) << document.error().to_string() << "\n" << export_(feeds);
    // The title made only of control characters ends up empty and is read back as its feed
    // address. Of an escape sequence only the ESC byte goes, so "[1m" remains, and 0x7F is kept
    // because XML allows it. The grouped feed comes last, as the export puts it.
    EXPECT_EQ(document->feeds, (std::vector<OpmlFeed>{
                                   feed("Caf\uFFFD non-characters\x7F", "https://b.example/f"),
                                   feed("https://c.example/f", "https://c.example/f"),
                                   feed("%41", "https://d.example/f"),
                                   feed("Bell and [1mbold[0m", "https://a.example/f", "News"),
                               }));
}

// A title or folder name that reads as percent-encoded has its "%" written as "%25", so that the
// import does not decode it into another name; other names with a "%" are written as they are.
TEST(OpmlExport, KeepsNamesThatLookPercentEncoded) {
    // Titles and group names follow the same rule, so both are covered. "%41%42" would decode to
    // "AB" and is therefore written as "%2541%2542", while "50%25 off%ZZ" holds an invalid escape,
    // is not decoded on import and needs no change.
    const std::vector<OpmlFeed> feeds = {
        feed("Death, Sex %26 Money", "https://a.example/f"),
        feed("100% Organic", "https://b.example/f", "50%25 off%ZZ"),
        feed("Caf%C3%A9", "https://c.example/f", "%41%42"),
        feed("%20%20", "https://d.example/f"),
    };
    const std::string exported = export_(feeds);
    EXPECT_NE(exported.find("title=\"Death, Sex %2526 Money\""), std::string::npos) << exported;
    EXPECT_NE(exported.find("title=\"100% Organic\""), std::string::npos) << exported;
    EXPECT_NE(exported.find("title=\"50%25 off%ZZ\""), std::string::npos) << exported;
    EXPECT_NE(exported.find("title=\"%2541%2542\""), std::string::npos) << exported;
    const auto document = must(parse(exported));
    // The two feeds without a group, 0 and 3, are written ahead of the grouped ones.
    std::vector<OpmlFeed> in_export_order = {feeds[0], feeds[3], feeds[1], feeds[2]};
    EXPECT_EQ(document.feeds, in_export_order);
}

TEST(OpmlExport, WritesTheFileAtomically) {
    TempDir dir;
    const auto target = dir / std::string(default_export_file_name);
    // An older file is put in place first, so the write has to replace existing content.
    testing::write_text(target, "older export");
    const std::string text = export_({feed("A", "https://a.example/f")});
    must(write_file(target, text));
    EXPECT_EQ(read_text(target), text);
    // Exactly one entry may remain in the directory; a temporary file left beside the target would
    // make it two.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);

    // The parent directory does not exist, so the write fails and the error must name the
    // operation as its outermost context.
    auto failed = write_file(dir / "missing" / "x.opml", text);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().contexts().back(), "write OPML file");
}

}  // namespace
}  // namespace quillora::core::opml
