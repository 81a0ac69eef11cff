/*
 * Builds one RSS document in memory and hands the same string to its callers. A block of HTML
 * notes is assembled first, then repeated in the items, whose number tells them apart. The text is
 * made on the first call and kept until the program ends, so a benchmark should make that call
 * before its timed loop.
 */
#pragma once

// A large feed as big shows serve it: 6,000 items with HTML notes, about 10 MB.

#include <string>

namespace quillora::bench {

// The parse benchmark compares its episode count with this value, so the loop below must write
// exactly this many items.
inline constexpr int kLargeFeedItems = 6000;

inline const std::string& large_feed() {
    // A function-local static is initialised once, even with concurrent first callers, and being
    // in an inline function it is shared by all source files that include this header.
    static const std::string text = [] {
        std::string notes =
            "<p>In this episode we talk about <strong>everything</strong> that happened this "
            "week, from the <a href=\"https://news.example.com/story\">big story</a> to the small "
            "ones.</p><ul>";
        // Gives the chapter times 0:00, 5:00, 10:00 and 15:00.
        for (int i = 0; i < 4; ++i) {
            notes += "<li>" + std::to_string(i * 5) +
                     ":00 A chapter about something quite interesting, with <em>emphasis</em> "
                     "&amp; a link to <a href=\"https://example.org/ref\">the reference</a></li>";
        }
        notes +=
            "</ul><p>Thanks to our sponsors. Support the show at "
            "https://example.com/support.</p>";
        std::string feed =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\" "
            "xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\" "
            "xmlns:content=\"http://purl.org/rss/1.0/modules/content/\" "
            "xmlns:podcast=\"https://podcastindex.org/namespace/1.0\">\n<channel>\n"
            "<title>Benchmark Show</title><description>A large feed.</description>"
            "<language>en</language><itunes:author>Bench</itunes:author>"
            "<itunes:image href=\"https://cdn.example.com/art.jpg\"/>\n";
        for (int i = 0; i < kLargeFeedItems; ++i) {
            std::string n = std::to_string(i);
            // The number makes the guid, link and enclosure address distinct per item. The
            // description takes the first 150 bytes of the notes, which leaves its paragraph
            // unclosed; CDATA keeps that markup from breaking the XML, provided the notes never
            // contain the sequence that ends a CDATA section.
            feed += "<item>\n<title>Episode " + n +
                    ": A title of usual length</title>\n"
                    "<itunes:title>A title of usual length</itunes:title>\n"
                    "<guid isPermaLink=\"false\">bench-episode-" +
                    n +
                    "</guid>\n"
                    "<link>https://example.com/episodes/" +
                    n +
                    "</link>\n"
                    "<pubDate>Tue, 02 Jan 2024 10:00:00 -0500</pubDate>\n"
                    "<description><![CDATA[" +
                    notes.substr(0, 150) +
                    "]]></description>\n"
                    "<content:encoded><![CDATA[" +
                    notes +
                    "]]></content:encoded>\n"
                    "<enclosure url=\"https://media.example.com/episodes/" +
                    n +
                    ".mp3?source=feed\" length=\"52345678\" type=\"audio/mpeg\"/>\n"
                    "<itunes:duration>01:02:03</itunes:duration>\n"
                    "<itunes:image href=\"https://cdn.example.com/episodes/" +
                    n +
                    ".jpg\"/>\n"
                    "<podcast:transcript url=\"https://example.com/t/" +
                    n + ".vtt\" type=\"text/vtt\"/>\n</item>\n";
        }
        return feed + "</channel>\n</rss>\n";
    }();
    return text;
}

}  // namespace quillora::bench
