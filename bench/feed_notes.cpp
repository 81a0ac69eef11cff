// Show notes to blocks and summary over 1 MB of messy HTML, as the store's import and migrations
// do for every episode.

#include <benchmark/benchmark.h>

#include <string>

#include "quillora/feed/notes.hpp"
#include "quillora/feed/summary.hpp"

namespace {

// About 1 MB of notes built from the kinds of markup podcast hosts publish.
std::string messy_notes() {
    // The pieces cover named, decimal and hexadecimal entities, both quote styles around
    // attributes, a relative link, a comment, a script holding bare < and quoted tags, and a
    // closing tag that was never opened.
    const std::string pieces[] = {
        "<p>In this episode we talk to <strong>Jane Doe</strong> about&nbsp;gardening, "
        "composting&hellip; and &ldquo;the long game&rdquo; of soil.</p>\n",
        "<ul><li><a href=\"https://example.com/book?id=42&amp;ref=pod\">Her book</a></li>"
        "<li>Tickets &amp; dates: <a href='https://tickets.example.org/tour'>tour page</a></li>"
        "<li><a href=\"/relative/link\">a relative link</a> &mdash; 2019</li></ul>\n",
        "<div class=\"sponsor\"><p>Sponsored by <b>Acme</b><br/>Use code <i>PODCAST</i> at "
        "checkout.<br><br>Terms apply.</p></div>\n",
        "<script type=\"text/javascript\">var a = 1 < 2 && 3 > 2; document.write('<p>x</p>');"
        "</script><style>p { margin: 0 }</style>\n",
        "<p>Caf\u00e9 \u2014 na\u00efve r\u00e9sum\u00e9 &#8220;quoted&#8221; &copy; 2024 "
        "<!-- editor note: remove later --> &lt;tags&gt; &#x1F600;</p>\n",
        "<table><tr><td>00:00</td><td>Intro</td></tr><tr><td>12:34</td><td>Main topic</td></tr>"
        "</table><h2>Credits</h2><blockquote>Music by someone, used with "
        "permission.</blockquote>\n",
        "Plain text with   extra   spaces and a < sign, an AT&T mention and a stray </span> tag.\n",
    };
    std::string notes;
    // The size is checked between full rounds, so the text ends on a whole piece, never inside a
    // tag, and overshoots 1,000,000 bytes by less than one round.
    while (notes.size() < 1'000'000) {
        for (const std::string& piece : pieces)
            notes += piece;
    }
    return notes;
}

void NotesParseAndSummary(benchmark::State& state) {
    const std::string notes = messy_notes();
    for (auto _ : state) {
        auto blocks = quillora::feed::notes::parse(notes, true);
        // The summary starts again from the raw notes instead of the blocks above, so the time is
        // the sum of two independent passes.
        auto summary = quillora::feed::summary::from_notes(notes);
        benchmark::DoNotOptimize(blocks);
        benchmark::DoNotOptimize(summary);
    }
    // The notes count once per iteration although two calls take them, so the throughput is that
    // of the pair.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * notes.size()));
}
BENCHMARK(NotesParseAndSummary)->Unit(benchmark::kMillisecond);

void PlainText(benchmark::State& state) {
    const std::string notes = messy_notes();
    // Runs on the same text as the benchmark above, which lets the two byte rates be compared.
    for (auto _ : state)
        benchmark::DoNotOptimize(quillora::feed::summary::plain_text(notes));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * notes.size()));
}
BENCHMARK(PlainText)->Unit(benchmark::kMillisecond);

}  // namespace
