#include "quillora/feed/summary.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "quillora/base/unicode.hpp"

namespace quillora::feed::summary {
namespace {

std::string words(std::size_t count, std::size_t length, std::string_view letter = "a") {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) text += ' ';
        for (std::size_t j = 0; j < length; ++j)
            text += letter;
    }
    return text;
}

TEST(Summary, DerivesPlainTextAndSummaryFromBlocks) {
    struct Case {
        std::string_view html;
        std::string_view plain;
        std::string_view summary;
    };
    const Case cases[] = {
        {"", "", ""},
        {"<p> </p><!-- x -->", "", ""},
        {"<p>First  paragraph.</p><p>Second.</p>", "First paragraph.\nSecond.",
         "First paragraph. Second."},
        {"<ul><li>One</li><li>Two</li><li>Three</li></ul>", "One\nTwo\nThree", "One Two Three"},
        {"<p>See <a href=\"https://e.com/x\">the site</a> now</p>", "See the site now",
         "See the site now"},
        {"<p>Line one<br>Line two</p>", "Line one Line two", "Line one Line two"},
        {"Tom &amp; Jerry", "Tom & Jerry", "Tom & Jerry"},
        // Text whose white space is single blanks beside text that needs collapsing.
        {"<p> lead <b>bold</b> tail </p>", "lead bold tail", "lead bold tail"},
        {"<p>x <b> y</b><i> </i> z</p>", "x y z", "x y z"},
        {"<p>a\tb \n c  d</p>", "a b c d", "a b c d"},
        {"<p>caf\u00e9\u00a0au lait</p>", "caf\u00e9 au lait", "caf\u00e9 au lait"},
        {"<p>one</p> <p> two\u2003 three</p>", "one\ntwo three", "one two three"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(plain_text(c.html), c.plain) << c.html;
        EXPECT_EQ(from_notes(c.html), c.summary) << c.html;
        EXPECT_EQ(from_plain_text(plain_text(c.html)), c.summary) << c.html;
    }
}

// White space to collapse, or a character beyond ASCII, at every place of a text a few words
// long: each is found wherever it lies, also where two blanks stand either side of an eight-byte
// boundary.
TEST(Summary, CollapsesWhiteSpaceWhereverItLies) {
    const std::string text = "abcdefghijklmnopqrstuvwxyz0123";
    const std::string_view inserts[] = {"  ", "\t", "\n", " \n", "\u00e9"};
    for (std::size_t at = 1; at < text.size(); ++at) {
        for (const std::string_view insert : inserts) {
            const std::string notes =
                "<p>" + text.substr(0, at) + std::string(insert) + text.substr(at) + " end</p>";
            const std::string expected = text.substr(0, at) +
                                         (insert == "\u00e9" ? "\u00e9" : " ") + text.substr(at) +
                                         " end";
            EXPECT_EQ(plain_text(notes), expected) << at << " " << insert;
        }
    }
}

TEST(Summary, CutsBetweenWordsAtTwoHundredFortyCharacters) {
    // Words of four letters with their spaces: 48 make 239 characters, 47 make 234.
    const std::string fits_239 = words(48, 4);
    const std::string exactly_240 = words(47, 4) + " bbbbb";
    const std::string accented_240 = words(39, 5, "\u00e9") + " " + words(1, 6, "\u00e9");
    struct Case {
        std::string name;
        std::string text;
        std::string summary;
    };
    const Case cases[] = {
        {"exactly 240", exactly_240, exactly_240},
        {"one word more than 240", exactly_240 + " c", words(47, 4) + "\u2026"},
        {"239 then a long word", fits_239 + " " + words(1, 10, "z"), fits_239 + "\u2026"},
        {"first word longer than 240", words(1, 241) + " tail", "\u2026"},
        {"first word of exactly 240 then another", words(1, 240) + " x", "\u2026"},
        {"a single word of exactly 240", words(1, 240), words(1, 240)},
        {"multi-byte characters count once", accented_240, accented_240},
        {"words across blocks", "<p>" + words(47, 4) + "</p><p>bbbbb c</p>",
         words(47, 4) + "\u2026"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string summary = from_notes(c.text);
        EXPECT_EQ(summary, c.summary);
        EXPECT_LE(base::count_chars(summary), max_chars);
        EXPECT_EQ(from_plain_text(plain_text(c.text)), c.summary);
        EXPECT_TRUE(is_summary_of(c.summary, plain_text(c.text)));
    }
}

// The block texts joined by line feeds, as the plain text is defined.
std::string joined_block_texts(std::string_view notes) {
    std::string text;
    for (const std::string& block : note_block_texts(notes)) {
        if (!text.empty()) text += '\n';
        text += block;
    }
    return text;
}

// The plain text, made as the notes are read, is the block texts joined by line feeds, and the
// summary made from it the one made from the notes, for random notes of tags, links, entities,
// white space, long words and broken UTF-8.
TEST(Summary, ThePlainTextAndItsSummaryAreThoseOfTheBlocks) {
    const std::vector<std::string> pieces = {
        "<p>",
        "</p>",
        "<li>",
        "</li>",
        "<br>",
        "<ul>",
        "</ul>",
        "<div>",
        "<a href=\"https://e.com/x\">",
        "<a href=\"nope\">",
        "<a href=https://e.com/y>",
        "<a>",
        "</a>",
        "<h2>",
        "</div>",
        "<br/>",
        "<script>x</script>",
        " ",
        "  ",
        "\n",
        "\t",
        "&amp;",
        "&nbsp;",
        "&#x2003;",
        "word",
        "Words",
        "été",
        "　",
        "\xC3",
        "\xE2\x82",
        "\xFF",
        words(1, 30),
        words(1, 241),
        words(3, 60, "x"),
        "<!-- c -->",
    };
    // Half of the notes are ASCII alone, as most are.
    std::vector<std::string> ascii_pieces;
    for (const std::string& piece : pieces) {
        if (std::all_of(piece.begin(), piece.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
            ascii_pieces.push_back(piece);
        }
    }
    std::mt19937 random(3);
    for (int n = 0; n < 3000; ++n) {
        const auto& from = n % 2 ? pieces : ascii_pieces;
        std::string notes;
        const int count = 1 + static_cast<int>(random() % 60);
        for (int i = 0; i < count; ++i)
            notes += from[random() % from.size()];
        const std::string plain = plain_text(notes);
        EXPECT_EQ(plain, joined_block_texts(notes)) << notes;
        EXPECT_EQ(from_plain_text(plain), from_notes(notes)) << notes;
    }
}

// is_summary_of says what comparing with from_plain_text says: for the summary itself, for
// summaries changed in one place, cut shorter or longer, and for the summaries of other texts.
TEST(Summary, TellsTheSummaryOfAPlainTextWithoutMakingIt) {
    const std::vector<std::string> pieces = {
        " ",           "\n",          "  ",          "\t",
        "\u3000",      "word",        "Words",       "\u00e9t\u00e9",
        "\u2026",      "a",           "bb",          words(1, 30),
        words(1, 239), words(1, 240), words(1, 241), words(3, 60, "x"),
        words(47, 4),
    };
    std::mt19937 random(5);
    const auto text = [&] {
        std::string plain;
        const int count = static_cast<int>(random() % 40);
        for (int i = 0; i < count; ++i)
            plain += pieces[random() % pieces.size()];
        return plain;
    };
    for (int n = 0; n < 4000; ++n) {
        const std::string plain = text();
        const std::string summary = from_plain_text(plain);
        std::vector<std::string> candidates = {summary, from_plain_text(text()), summary + " x",
                                               summary + "\u2026", summary + " "};
        if (!summary.empty()) {
            std::string changed = summary;
            changed[random() % changed.size()] ^= 1;
            candidates.push_back(changed);
            candidates.push_back(summary.substr(0, summary.size() - 1));
            candidates.push_back(summary.substr(0, random() % summary.size()) + "\u2026");
        }
        for (const std::string& candidate : candidates) {
            EXPECT_EQ(is_summary_of(candidate, plain), candidate == summary)
                << "summary \"" << candidate << "\" of \"" << plain << "\"";
        }
    }
}

// The summary as the word walk makes it: words joined by blanks while they fit in max_chars
// characters, then the ellipsis, a word that filled the summary exactly going again.
std::string walked_summary(std::string_view plain) {
    std::string summary;
    std::size_t length = 0;
    base::for_each_word(plain, [&](std::string_view word) {
        const std::size_t grown = length + (summary.empty() ? 0 : 1) + base::count_chars(word);
        if (grown <= max_chars) {
            if (!summary.empty()) summary += ' ';
            summary += word;
            length = grown;
            return true;
        }
        if (length == max_chars) {
            const std::size_t space = summary.rfind(' ');
            summary.resize(space == std::string::npos ? 0 : space);
        }
        summary += "\u2026";
        return false;
    });
    return summary;
}

// Plain texts of notes as most are, words with single blanks and line feeds between them, about
// as long as a summary, with now and then what the quicker reading of such texts must leave to
// the walk: white space in runs, at the start or of other kinds, bytes beyond ASCII, controls.
TEST(Summary, SingleSpacedTextsAroundTheCutGiveTheWalkedSummary) {
    const std::string_view odd[] = {"  ", " \n",    "\n\n", "\t",   "\r",
                                    "\f", "\u00e9", "\x7f", "\x01", "\u2026"};
    std::mt19937 random(11);
    for (int n = 0; n < 20000; ++n) {
        std::string plain;
        if (random() % 50 == 0) plain += ' ';
        const std::size_t length = 180 + random() % 120;
        while (plain.size() < length) {
            const std::size_t letters = 1 + random() % (random() % 8 == 0 ? 40 : 9);
            for (std::size_t i = 0; i < letters; ++i)
                plain += static_cast<char>('a' + random() % 26);
            const unsigned pick = random() % 100;
            plain += pick < 85   ? std::string_view(" ")
                     : pick < 95 ? std::string_view("\n")
                                 : odd[random() % std::size(odd)];
        }
        if (random() % 3 == 0) plain.pop_back();
        const std::string summary = walked_summary(plain);
        ASSERT_EQ(from_plain_text(plain), summary) << ::testing::PrintToString(plain);
        EXPECT_TRUE(is_summary_of(summary, plain)) << ::testing::PrintToString(plain);
        EXPECT_FALSE(is_summary_of(summary + "x", plain)) << ::testing::PrintToString(plain);
        if (!summary.empty()) {
            std::string changed = summary;
            changed[random() % changed.size()] ^= 1;
            EXPECT_FALSE(is_summary_of(changed, plain)) << ::testing::PrintToString(plain);
        }
    }
}

TEST(Summary, BlockTextsHoldNoLineFeeds) {
    const auto texts =
        note_block_texts("<p>a<br>b</p><li><a href='https://e.com/'>link</a> c</li>");
    EXPECT_EQ(texts, (std::vector<std::string>{"a b", "link c"}));
}

}  // namespace
}  // namespace quillora::feed::summary
