#include "quillora/feed/xml_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quillora::feed::xml {
namespace {

std::string error_trace(const ReadError& error) {
    static constexpr const char* kKinds[] = {"syntax",    "entity",   "charref",
                                             "duplicate", "text-out", "second-root"};
    return std::string("error:") + kKinds[static_cast<int>(error.kind)];
}

// Appends an event as one piece of a trace; text pieces that follow each other run together.
void add_to_trace(std::string& out, const Event& event) {
    switch (event.kind) {
        case EventKind::StartElement:
            out += "<" + std::string(event.name);
            for (const auto& a : event.attributes) {
                out += " " + std::string(a.name) + "=" + std::string(a.value);
            }
            out += ">";
            break;
        case EventKind::EndElement:
            out += "</" + std::string(event.name) + ">";
            break;
        case EventKind::Text:
            if (out.ends_with("]")) {
                out.pop_back();
            } else {
                out += "[";
            }
            out += std::string(event.text) + "]";
            break;
        case EventKind::DocumentType:
            out += "!doctype";
            break;
        case EventKind::EndOfInput:
            out += "$";
            break;
    }
}

// The events of a document as one line: "<a x=1>", "[text]", "</a>", "!doctype", "$" for the
// end, or the error kind at the end.
std::string trace(std::string_view document) {
    PullReader reader(document);
    std::string out;
    for (int guard = 0; guard < 1000; ++guard) {
        auto event = reader.next();
        if (!event) return out + error_trace(event.error());
        // One text event is never followed by another.
        if (event->kind == EventKind::Text && out.ends_with("]")) return out + "[twice]";
        add_to_trace(out, *event);
        if (event->kind == EventKind::EndOfInput) return out;
    }
    return out + "...";
}

// The same of the events that read_events hands over.
std::string handed_trace(std::string_view document) {
    std::string out;
    auto read = read_events(document, [&](const Event& event) {
        add_to_trace(out, event);
        return true;
    });
    if (!read) return out + error_trace(read.error());
    return out;
}

TEST(PullReader, ReportsEventsInDocumentOrder) {
    struct Case {
        const char* document;
        const char* events;
    } cases[] = {
        {"<a x='1&amp;2' y=\"&#65;\"><b/>t<![CDATA[<c>]]>&lt;&#x263A;</a>",
         "<a x=1&2 y=A><b></b>[t<c><\xE2\x98\xBA]</a>$"},
        {"\xEF\xBB\xBF<?xml version='1.0'?><!-- c --><?pi x?><a/>", "<a></a>$"},
        // The declared encoding is not believed: the text is UTF-8.
        {"<?xml version='1.0' encoding='ISO-8859-1'?><a>\xC3\xA9</a>", "<a>[\xC3\xA9]</a>$"},
        {"<p:a xmlns:p='urn:x'>\r\n</p:a>  <!-- after -->", "<p:a xmlns:p=urn:x>[\n]</p:a>$"},
        {"", "$"},
        {"  <!-- only a comment -->", "$"},
        {"<!DOCTYPE a [<!ENTITY e 'boom'>]><a>&e;</a>", "!doctype$"},
        {"<a>&nbsp;</a>", "<a>error:entity"},
        {"<a x='&nbsp;'/>", "error:entity"},
        {"<a>&#0;</a>", "<a>error:charref"},
        {"<a x='1' x='2'/>", "error:duplicate"},
        {"<a><b></a>", "<a><b>error:syntax"},
        {"<a><b>", "<a><b>error:syntax"},
        {"<a/></b>", "<a></a>error:syntax"},
        {"hello<a/>", "error:text-out"},
        {"<a/> junk", "<a></a>error:text-out"},
        {"<a/><![CDATA[x]]>", "<a></a>error:text-out"},
        {"<a/>&amp;", "<a></a>error:text-out"},
        {"<a x='>'/><!-- c --> <b/>", "<a x=>></a>error:second-root"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trace(c.document), c.events) << c.document;
        EXPECT_EQ(handed_trace(c.document), c.events) << c.document;
    }
}

TEST(PullReader, ReadsDocumentsLargerThanOneChunk) {
    std::string document = "<a>";
    for (int i = 0; i < 20000; ++i)
        document += "<b n='" + std::to_string(i) + "'>text</b>";
    document += "</a>";
    PullReader reader(document);
    int starts = 0;
    std::string last_attribute;
    while (true) {
        auto event = reader.next();
        ASSERT_TRUE(event) << event.error().message;
        if (event->kind == EventKind::EndOfInput) break;
        if (event->kind == EventKind::StartElement && event->name == "b") {
            ++starts;
            last_attribute = std::string(*event->attribute("n"));
        }
        if (event->kind == EventKind::Text) {
            EXPECT_EQ(event->text, "text");
        }
    }
    EXPECT_EQ(starts, 20000);
    EXPECT_EQ(last_attribute, "19999");
}

TEST(PullReader, TextRunsLongerThanAChunkAreOneEvent) {
    // Runs of several chunks, with references and elements between them, so that runs begin
    // both at the start of a chunk and after other events in it.
    std::string expected_first;
    std::string first;
    for (int i = 0; i < 30000; ++i) {
        first += "word &amp; " + std::to_string(i) + "\n";
        expected_first += "word & " + std::to_string(i) + "\n";
    }
    const std::string second(300 * 1024, 'z');
    const std::string document = "<a><b x='1'/>" + first + "<c/>" + second + "</a>";
    PullReader reader(document);
    std::vector<std::string> texts;
    while (true) {
        auto event = reader.next();
        ASSERT_TRUE(event) << event.error().message;
        if (event->kind == EventKind::EndOfInput) break;
        if (event->kind == EventKind::Text) texts.emplace_back(event->text);
    }
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], expected_first);
    EXPECT_EQ(texts[1], second);
    EXPECT_EQ(handed_trace(document),
              "<a><b x=1></b>[" + expected_first + "]<c></c>[" + second + "]</a>$");
}

TEST(ReadEvents, StopsWhereTheHandlerSaysSo) {
    // Stopped at the second start tag: neither the end of the empty element nor the malformed
    // rest is read.
    std::string out;
    int starts = 0;
    auto read = read_events("<a><b/><c>&nbsp;</a>", [&](const Event& event) {
        add_to_trace(out, event);
        return event.kind != EventKind::StartElement || ++starts < 2;
    });
    EXPECT_TRUE(read);
    EXPECT_EQ(out, "<a><b>");

    // Stopped at a document type declaration that the prolog held.
    out.clear();
    read = read_events("<!DOCTYPE rss><rss/>", [&](const Event& event) {
        add_to_trace(out, event);
        return false;
    });
    EXPECT_TRUE(read);
    EXPECT_EQ(out, "!doctype");
}

TEST(ReadEvents, ErrorsSayWhere) {
    auto read = read_events("<a>\n  <b></c>\n</a>", [](const Event&) { return true; });
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "mismatched tag at line 2, column 8");
}

// Each thread keeps its parser for the next document: a document read after one that failed,
// was stopped by its handler or by a document type declaration, or was too large to keep its
// parser reads as it reads on a thread of its own.
TEST(ReadEvents, ADocumentAfterAnotherReadsAsOnAThreadOfItsOwn) {
    const auto read = [](std::string_view document) {
        std::string out;
        auto done = read_events(document, [&](const Event& event) {
            add_to_trace(out, event);
            return true;
        });
        return done ? out : out + "error: " + done.error().message;
    };
    const std::string large = "<a>" + std::string(2 << 20, 'x') + "</a>";
    const std::string before[] = {
        "<a>\n<b></c>",
        "<a><b>&nbsp;</b></a>",
        "<!DOCTYPE a [<!ENTITY e 'boom'>]><a>&e;</a>",
        "<a><b/><c/></a>",
        large,
    };
    const std::string after[] = {
        "<a>\n  <b></c>\n</a>",
        "<?xml version='1.0'?>\n<r x='1'>t<![CDATA[c]]></r>",
        "<r>\n&nbsp;</r>",
    };
    for (const std::string& document : after) {
        std::string alone;
        std::thread([&] { alone = read(document); }).join();
        for (const std::string& earlier : before) {
            SCOPED_TRACE(earlier.substr(0, 40));
            if (earlier == before[3]) {
                // Stopped by its handler at its second element.
                int starts = 0;
                EXPECT_TRUE(read_events(earlier, [&](const Event& event) {
                    return event.kind != EventKind::StartElement || ++starts < 2;
                }));
            } else {
                read(earlier);
            }
            EXPECT_EQ(read(document), alone);
        }
    }
}

TEST(PullReader, ErrorsSayWhere) {
    PullReader reader("<a>\n  <b></c>\n</a>");
    base::Result<Event, ReadError> event = reader.next();
    while (event && event->kind != EventKind::EndOfInput)
        event = reader.next();
    ASSERT_FALSE(event);
    EXPECT_EQ(event.error().message, "mismatched tag at line 2, column 8");
    auto again = reader.next();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, event.error().message);
}

TEST(PullReader, AttributesAreFoundByLocalName) {
    PullReader reader("<a p:url='one' url='two' type='t'/>");
    auto event = reader.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->attribute("url"), "one");
    EXPECT_EQ(event->attribute("type"), "t");
    EXPECT_EQ(event->attribute("href"), std::nullopt);
}

}  // namespace
}  // namespace quillora::feed::xml
