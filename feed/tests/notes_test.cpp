/*
 * Checks how show notes in HTML become a list of paragraph and list-item blocks, each made of
 * plain and link runs. Fixed cases go through expect_blocks, which flattens the blocks with render
 * so that a whole result can be compared as a few strings. The keep_line_breaks flag decides
 * whether a br becomes a space or a line feed, and both settings are covered. Random edits and
 * corpus feeds have no expected text, so those tests check only rules that must hold for any
 * input.
 */
#include "quillora/feed/notes.hpp"

#include <gtest/gtest.h>

#include <random>

#include "quillora/base/testing/corpus.hpp"
#include "quillora/feed/address.hpp"

namespace quillora::feed::notes {
namespace {

// One line per block: "P: " or "L: ", then the runs, links written as [text](href).
std::vector<std::string> render(const std::vector<NoteBlock>& blocks) {
    // The flattened form drops run boundaries: two neighbouring plain runs print the same as one,
    // and an empty plain run prints nothing. Tests that care about either must look at the blocks
    // themselves.
    std::vector<std::string> lines;
    for (const NoteBlock& block : blocks) {
        std::string line = block.kind == NoteBlockKind::Paragraph ? "P: " : "L: ";
        for (const NoteRun& run : block.runs) {
            line += run.is_link() ? "[" + run.text + "](" + run.href + ")" : run.text;
        }
        lines.push_back(line);
    }
    return lines;
}

struct NotesCase {
    std::string_view name;
    std::string_view html;
    std::vector<std::string> expected;
};

void expect_blocks(const NotesCase& c, bool keep_line_breaks) {
    SCOPED_TRACE(c.name);
    const auto blocks = parse(c.html, keep_line_breaks);
    EXPECT_EQ(render(blocks), c.expected);
    // Needed beside the comparison above, because render would hide an empty run. These are EXPECT
    // checks, so the remaining cases still run, and the trace names the one that failed.
    for (const NoteBlock& block : blocks) {
        EXPECT_FALSE(block.runs.empty());
        for (const NoteRun& run : block.runs)
            EXPECT_FALSE(run.text.empty());
    }
}

// Notes as podcast hosts publish them, with the blocks they give (line breaks as spaces).
TEST(Notes, ReadsMessyRealWorldHtml) {
    // Several rows pin choices that are easy to change by accident. A p inside an li makes the
    // block a paragraph, so "Wrapped" is P and not L. Table rows end a block but cells do not,
    // hence "Cell 1Cell 2". An inner link discards the text already gathered for the outer one:
    // "outer " vanishes, "inner" becomes the link and " tail" stays plain. One unknown entity
    // leaves &amp; undecoded in the segment, while &rsquo; is still replaced.
    const NotesCase cases[] = {
        {"nothing visible", "", {}},
        {"white space only", " \n\t\u00a0 ", {}},
        {"tags and comments only", "<p></p><br/><!-- hidden --><div> </div>", {}},
        {"plain text", "  Just   some\n\ttext.  ", {"P: Just some text."}},
        {"typical show notes",
         "<p>In this episode we talk to <strong>Jane Doe</strong> about&nbsp;gardening.</p>"
         "<p>Links:</p><ul>\n  <li><a href=\"https://example.com/book\">Her book</a></li>\n"
         "  <li><a href='http://example.org/talk?x=1&amp;y=2'>Talk</a> &mdash; 2019</li>\n</ul>"
         "<p>Music by <a href=\"/music\">us</a>.</p>",
         {"P: In this episode we talk to Jane Doe about gardening.",
          "P: Links:", "L: [Her book](https://example.com/book)",
          "L: [Talk](http://example.org/talk?x=1&amp;y=2) \u2014 2019", "P: Music by us."}},
        {"nested lists",
         "<ul><li>One<ul><li>One.a</li><li>One.b</li></ul></li><li>Two</li></ul>After",
         {"L: One", "L: One.a", "L: One.b", "L: Two", "P: After"}},
        {"list item wrapped in a paragraph", "<ol><li><p>Wrapped</p></li></ol>", {"P: Wrapped"}},
        {"script and style dropped",
         "<style>p { color: red }</style><p>Hi<script>if (a<b && c>d) "
         "{ document.write('<p>x</p>') }</script> there</p>",
         {"P: Hi there"}},
        {"unclosed script drops the rest", "<p>Kept</p><script>var x = 1;<p>Lost</p>", {"P: Kept"}},
        {"entities",
         "Tom &amp; Jerry&rsquo;s &#8220;show&#x201D; &copy; 2020&hellip; &lt;live&gt; &apos;24",
         {"P: Tom & Jerry\u2019s \u201Cshow\u201D \u00A9 2020\u2026 <live> '24"}},
        {"an unknown entity keeps the segment's XML escapes",
         "AT&T &amp; friends&rsquo; &eacute;",
         {"P: AT&T &amp; friends\u2019 &eacute;"}},
        {"invalid character reference", "&#0; &amp; &#xD800;", {"P: &#0; &amp; &#xD800;"}},
        {"unclosed comment drops the rest", "<p>Kept</p><!-- dropped <p>never</p>", {"P: Kept"}},
        {"unclosed tag drops the rest",
         "<p>Kept</p><p>Also kept <a href=\"x>never",
         {"P: Kept", "P: Also kept"}},
        {"less-than signs that open no tag",
         "1 < 2 and 3 <4, a <= b",
         {"P: 1 < 2 and 3 <4, a <= b"}},
        {"quoted greater-than inside a tag",
         "<a title=\"a > b\" href=\"https://e.com/\">x</a>",
         {"P: [x](https://e.com/)"}},
        {"case-insensitive tags, case-sensitive attributes",
         "<P>One</P><UL><LI>Two<BR/>Three</LI></UL><A HREF=\"https://e.com\">No link</A>",
         {"P: One", "L: Two Three", "P: No link"}},
        {"malformed nesting",
         "<p>Unclosed <b>bold <i>text</p><p>Second <a href=\"https://e.com/x\">link never "
         "closed</p>",
         {"P: Unclosed bold text", "P: Second", "P: [link never closed](https://e.com/x)"}},
        {"link in a sentence",
         "Read <a href=\"https://e.com/a\">the  full\nnotes</a> here.",
         {"P: Read [the full notes](https://e.com/a) here."}},
        {"link without text shows its address",
         "<p>See <a href=\"https://example.com/page#section\"></a></p>",
         {"P: See [https://example.com/page](https://example.com/page)"}},
        {"unusable link targets become text",
         "<a href=\"mailto:a@b.c\">Mail</a> <a href=\"javascript:void(0)\">JS</a> "
         "<a href=\"https://u:p@e.com/\">Creds</a> <a href=\"page.html\">Relative</a> <a>Bare</a>",
         {"P: Mail JS Creds Relative Bare"}},
        {"href forms",
         "<a class=x href = 'https://e.com/1' >1</a><a href=https://e.com/2 >2</a>"
         "<a data-href=\"https://e.com/3\">3</a><a hrefx=1 href=\"https://e.com/4\">4</a>",
         {"P: [1](https://e.com/1)[2](https://e.com/2)[3](https://e.com/3)[4](https://e.com/4)"}},
        {"links side by side",
         "<a href=\"https://a.com/\">A</a> <a href=\"https://b.com/\">B</a>",
         {"P: [A](https://a.com/) [B](https://b.com/)"}},
        {"a link inside a link drops the outer one",
         "<a href=\"https://a.com/\">outer <a href=\"https://b.com/\">inner</a> tail</a>",
         {"P: [inner](https://b.com/) tail"}},
        {"block inside a link",
         "<a href=\"https://e.com/\"><p>Title</p></a>",
         {"P: [Title](https://e.com/)"}},
        {"tables and divs",
         "<div><p>  Spaced   out  </p></div><table><tr><td>Cell 1</td><td>Cell 2</td></tr>"
         "<tr><td>Cell 3</td></tr></table><h2>Heading</h2><blockquote>Quote</blockquote>",
         {"P: Spaced out", "P: Cell 1Cell 2", "P: Cell 3", "P: Heading", "P: Quote"}},
        {"line breaks read as spaces",
         "Line one<br>Line two<br/><br><br />Line three",
         {"P: Line one Line two Line three"}},
        {"declarations and processing instructions",
         "<!DOCTYPE html><?xml version=\"1.0\"?>Text",
         {"P: Text"}},
        {"non-ASCII white space collapses",
         "Caf\u00e9\u2003\u2003au\u3000lait",
         {"P: Caf\u00e9 au lait"}},
    };
    for (const NotesCase& c : cases)
        expect_blocks(c, false);
}

TEST(Notes, KeepsLineBreaksWhenAsked) {
    // Breaks are tidied even when kept. The three after "Line two" shrink to two line feeds, the
    // spaces before the first break are dropped, and breaks at the start or end of a block
    // disappear, so "<li>Item<br></li>" gives just "Item".
    const NotesCase cases[] = {
        {"two lines", "Line one<br>Line two", {"P: Line one\nLine two"}},
        {"at most two line feeds",
         "Line one  <br>Line two<br/><br><br />Line three",
         {"P: Line one\nLine two\n\nLine three"}},
        {"break at the start of a block", "<p><br>Start</p>", {"P: Start"}},
        {"break after a link",
         "<a href='https://a.com/'>A</a><br>next",
         {"P: [A](https://a.com/)\nnext"}},
        {"break before the end of a block", "<li>Item<br></li>", {"L: Item"}},
    };
    for (const NotesCase& c : cases)
        expect_blocks(c, true);
}

TEST(Notes, SplitsASentenceAroundALinkIntoThreeRuns) {
    const auto blocks = parse("Read <a href=\"https://e.com/a\">the notes</a> here.", false);
    ASSERT_EQ(blocks.size(), 1u);
    // Compares the runs directly, since the split itself is the point. The spaces around the link
    // belong to the plain runs, "Read " and " here.", so the link text carries none.
    EXPECT_EQ(blocks[0].runs, (std::vector<NoteRun>{NoteRun::plain("Read "),
                                                    NoteRun::link("the notes", "https://e.com/a"),
                                                    NoteRun::plain(" here.")}));
}

// Seeded random edits of messy notes: every result keeps the reader's promises.
TEST(Notes, KeepsItsPromisesOnMutatedInput) {
    const std::string seeds[] = {
        "<p>In this <b>episode</b> we talk&nbsp;to <a href=\"https://e.com/x?a=1&amp;b\">Jane</a>."
        "</p><ul><li>One<br/>Two</li><li><a href='mailto:x@y'>mail</a></li></ul>",
        "<script>if (a<b) {}</script><style>p{}</style><!-- c --><div>&#8220;q&#x201D; "
        "&copy;</div>",
        "Text <a href=https://e.com/a>link <a "
        "href=\"https://e.com/b\">inner</a></a><br><br><br>end",
    };
    // Favours characters that open, close or quote markup. The last four are single bytes of
    // multi-byte UTF-8 sequences, so an edit can leave the text invalid as UTF-8.
    const std::string alphabet = "<>/&;#\"'= !-abprlihx\n\t\xC3\xA9\xE2\x80";
    std::mt19937 random(20240611);
    for (int round = 0; round < 3000; ++round) {
        // The rounds take the three seeds in turn, so each is mutated 1000 times, always starting
        // from a fresh copy.
        std::string text = seeds[round % std::size(seeds)];
        const int edits = 1 + static_cast<int>(random() % 8);
        // Erasing could use up the text, and the modulo by text.size() below would then divide by
        // zero.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            // Plain modulo is used on the generator, whose sequence the standard fixes; library
            // distributions may differ between platforms and would give other mutants for the same
            // seed.
            const std::size_t at = random() % text.size();
            const char c = alphabet[random() % alphabet.size()];
            switch (random() % 3) {
                case 0:
                    text.insert(at, 1, c);
                    break;
                case 1:
                    text.erase(at, 1);
                    break;
                default:
                    text[at] = c;
                    break;
            }
        }
        // Both settings read the same mutant, so a failure in only one of them points at the
        // handling of line breaks.
        for (bool keep : {false, true}) {
            for (const NoteBlock& block : parse(text, keep)) {
                ASSERT_FALSE(block.runs.empty()) << text;
                for (const NoteRun& run : block.runs) {
                    ASSERT_FALSE(run.text.empty()) << text;
                    if (run.is_link()) {
                        // Whatever the edits did to an address, a run may be a link only if
                        // http_url accepts its target. The mailto seed starts out on the wrong
                        // side of this rule, and must show as plain text.
                        ASSERT_TRUE(http_url(run.href)) << text;
                    }
                }
            }
        }
    }
}

// Whole feed documents are far messier than any notes field: the reader must get through every
// file of the corpus without failing.
TEST(Notes, GetsThroughEveryCorpusFeed) {
    for (const auto& path : base::testing::corpus_files("feeds", 263, true)) {
        // The whole file goes in as if it were notes, feed markup included. A failure prints the
        // path, not the text as in the test above, because a whole document would swamp the
        // output.
        const std::string text = base::testing::corpus_text(path);
        for (bool keep : {false, true}) {
            for (const NoteBlock& block : parse(text, keep)) {
                ASSERT_FALSE(block.runs.empty()) << path;
            }
        }
    }
}

}  // namespace
}  // namespace quillora::feed::notes
