// The about view: the product's name and version and the credits of the built-in themes, read
// from a small document in a Markdown-like form.

#include <fmt/format.h>

#include <algorithm>

#include "quillora/base/unicode.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/elements.hpp"
#include "quillora/desktop/settings_widgets.hpp"
#include "settings/settings_room.hpp"

namespace quillora::desktop {

// Holds the credits as text and turns them into the elements of a modal. parse_credits walks the
// document line by line into a flat list of blocks, render_credits_line draws one block with the
// theme's colours, and render_about stacks the drawn blocks in a scrolling body under the title.
// The text has to keep to the few forms the parser knows, told apart by a line's first character.
// Literals without a closing \n run on into the next one, which is how a table row spread over two
// literals stays a single line.
const std::string_view kThemeCredits =
    "# Built-in theme credits\n"
    "\n"
    "Quillora embeds colour palettes from the projects below, each used under its licence.\n"
    "Only their published colour values are used: Quillora derives its own surfaces, borders\n"
    "and text roles from them (see `desktop/src/theme`) and adjusts derived colours where\n"
    "needed to meet its contrast checks.\n"
    "\n"
    "| Theme | Project | Licence | Rights notice |\n"
    "| --- | --- | --- | --- |\n"
    "| Catppuccin Mocha, Catppuccin Latte | https://github.com/catppuccin/catppuccin | MIT | "
    "Copyright (c) 2021 Catppuccin |\n"
    "| Tokyo Night | https://github.com/enkia/tokyo-night-vscode-theme | MIT | "
    "Copyright (c) 2018-present Enkia |\n"
    "| Gruvbox (dark) | https://github.com/morhetz/gruvbox | MIT/X11 | "
    "Copyright (c) 2017 Pavel Pertsev |\n"
    "| Nord | https://github.com/nordtheme/nord | MIT | Copyright (c) 2016-present Sven Greb |\n"
    "\n"
    "The MIT licence text, which applies to each of the above:\n"
    "\n"
    "> Permission is hereby granted, free of charge, to any person obtaining a copy\n"
    "> of this software and associated documentation files (the \"Software\"), to deal\n"
    "> in the Software without restriction, including without limitation the rights\n"
    "> to use, copy, modify, merge, publish, distribute, sublicense, and/or sell\n"
    "> copies of the Software, and to permit persons to whom the Software is\n"
    "> furnished to do so, subject to the following conditions:\n"
    ">\n"
    "> The above copyright notice and this permission notice shall be included in all\n"
    "> copies or substantial portions of the Software.\n"
    ">\n"
    "> THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED,\n"
    "> INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR\n"
    "> PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE\n"
    "> FOR ANY CLAIM, DAMAGES OR OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR "
    "OTHERWISE, ARISING FROM, OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER "
    "DEALINGS IN THE SOFTWARE.\n";

namespace {

namespace style = settings_style;
using ui::div;

// Undoes the line wrapping of the source text: "a" and "b" become "a b". The space depends on what
// is joined so far, so empty lines at the front add none.
std::string join_lines(const std::vector<std::string>& lines) {
    std::string joined;
    for (const auto& line : lines) {
        if (!joined.empty()) joined += ' ';
        joined += line;
    }
    return joined;
}

// Whether every cell consists of "-" and ":" only: a table's separator row.
bool is_separator_row(const std::vector<std::string>& cells) {
    // An empty cell passes too, since it has no character outside the set. A row of blank cells
    // therefore counts as a separator and is skipped by parse_credits.
    return std::all_of(cells.begin(), cells.end(), [](const std::string& cell) {
        return cell.find_first_not_of("-:") == std::string::npos;
    });
}

}  // namespace

// A line-by-line scan with two open collections, paragraph lines and quote lines. A quote line
// closes the paragraph and any other line closes the quote, so at most one of the two is open and
// the blocks come out in document order. The built-in text gives eight blocks: a heading, a
// paragraph, four table rows, a paragraph and a quote of three texts.
std::vector<CreditsBlock> parse_credits(std::string_view document) {
    using Kind = CreditsBlock::Kind;
    std::vector<CreditsBlock> blocks;
    std::vector<std::string> paragraph;
    std::vector<std::string> quote_lines;
    std::vector<std::string> quote_paragraphs;
    // Set once for the whole document and not reset between tables, so one header row is dropped
    // in all.
    bool header_row_seen = false;

    // Does nothing without collected lines, so it can be called at every block boundary without
    // leaving empty blocks.
    const auto end_paragraph = [&] {
        if (paragraph.empty()) return;
        blocks.push_back({Kind::Paragraph, {join_lines(paragraph)}});
        paragraph.clear();
    };
    const auto end_quote_paragraph = [&] {
        if (quote_lines.empty()) return;
        quote_paragraphs.push_back(join_lines(quote_lines));
        quote_lines.clear();
    };
    // The last quote paragraph has no blank quote line after it, so it is closed here before the
    // block is built. The clear after the move gives the vector a known empty state for the next
    // quote.
    const auto end_quote = [&] {
        end_quote_paragraph();
        if (quote_paragraphs.empty()) return;
        blocks.push_back({Kind::Quote, std::move(quote_paragraphs)});
        quote_paragraphs.clear();
    };

    std::size_t start = 0;
    // The bound includes the size itself so that an empty document or one ending in a newline
    // reaches the break below; substr accepts a start equal to the size.
    while (start <= document.size()) {
        const std::size_t newline = document.find('\n', start);
        const std::size_t stop = newline == std::string_view::npos ? document.size() : newline;
        const std::string_view line = document.substr(start, stop - start);
        // Advanced before the line is looked at, because the branches below use continue and would
        // otherwise read the same line for ever.
        start = stop + 1;
        // What follows a final newline is no line. An empty line inside the document has a newline
        // of its own and goes on to end the paragraph.
        if (newline == std::string_view::npos && line.empty()) break;

        if (line.starts_with('>')) {
            end_paragraph();
            // The marker is cut off and the rest trimmed, so "> text" gives "text" and a bare ">"
            // separates two paragraphs of the same quote.
            const std::string_view rest = base::trim_white_space(line.substr(1));
            if (rest.empty()) {
                end_quote_paragraph();
            } else {
                quote_lines.emplace_back(rest);
            }
            continue;
        }
        end_quote();
        if (line.empty()) {
            end_paragraph();
        } else if (line.starts_with('|')) {
            end_paragraph();
            std::string_view inner = line;
            // The outer bars go first, or the split would yield an empty cell at each end. "| Nord
            // | MIT |" becomes " Nord | MIT ", then the cells "Nord" and "MIT".
            while (inner.starts_with('|'))
                inner.remove_prefix(1);
            while (inner.ends_with('|'))
                inner.remove_suffix(1);
            std::vector<std::string> cells;
            std::size_t from = 0;
            while (true) {
                const std::size_t bar = inner.find('|', from);
                const std::size_t to = bar == std::string_view::npos ? inner.size() : bar;
                // Added before the test for the last bar, so the text after it becomes a cell too
                // and cells is never empty.
                cells.emplace_back(base::trim_white_space(inner.substr(from, to - from)));
                if (bar == std::string_view::npos) break;
                from = bar + 1;
            }
            // Tested before the header check, so that a separator row is never taken for the
            // header.
            if (is_separator_row(cells)) continue;
            if (!header_row_seen) {
                header_row_seen = true;
                continue;
            }
            // Blank cells are dropped rather than kept as gaps, so the cells after one move a
            // column to the left.
            std::erase_if(cells, [](const std::string& cell) { return cell.empty(); });
            blocks.push_back({Kind::TableRow, std::move(cells)});
        } else if (line.starts_with('#')) {
            end_paragraph();
            // All leading # signs are removed and their number is not kept, so headings of every
            // level look alike. A line of # signs alone gives a heading with empty text.
            const std::size_t text_start = line.find_first_not_of('#');
            const std::string_view text =
                text_start == std::string_view::npos ? std::string_view() : line.substr(text_start);
            blocks.push_back({Kind::Heading, {std::string(base::trim_white_space(text))}});
        } else {
            std::string_view text = line;
            // Only backticks at the very ends of a line are removed; those around a word inside
            // the line stay in the text.
            while (text.starts_with('`'))
                text.remove_prefix(1);
            while (text.ends_with('`'))
                text.remove_suffix(1);
            paragraph.emplace_back(text);
        }
    }
    // The last block has no following line to close it. One of these two calls has nothing to do,
    // so their order does not matter.
    end_paragraph();
    end_quote();
    return blocks;
}

// Maps one block to one element. Headings and paragraphs use only their first text and fall back
// to an empty string, since front() on an empty vector is undefined.
ui::Element render_credits_line(const CreditsBlock& block, const Theme& theme) {
    using Kind = CreditsBlock::Kind;
    const auto text_block = [](const std::string& text, Rgba color, float size) {
        return div().text_size(size).text_color(color).child(ui::text(text));
    };
    switch (block.kind) {
        case Kind::Heading:
            return text_block(block.texts.empty() ? std::string() : block.texts.front(),
                              theme.foreground, style::heading_size)
                .mt(style::small_gap);
        case Kind::Paragraph:
            return text_block(block.texts.empty() ? std::string() : block.texts.front(),
                              theme.light_foreground, style::text_size);
        case Kind::TableRow: {
            ui::Element row =
                div().flex_row().border_b(style::border_width).border_color(theme.border);
            // Each row is a flex container of its own, so the columns line up only because the
            // cells share the width equally and rows have the same number of them. The zero
            // minimum width lets a cell with a long address shrink below its content instead of
            // pushing the others aside.
            for (const auto& cell : block.texts) {
                row.child(text_block(cell, theme.light_foreground, style::text_size)
                              .flex_1()
                              .min_w_0()
                              .p(style::small_padding));
            }
            return row;
        }
        case Kind::Quote: {
            ui::Element quote = div()
                                    .flex_col()
                                    .gap(style::small_gap)
                                    .rounded(style::corner_radius)
                                    .p(style::small_padding)
                                    .bg(settings_style::raised_surface(theme));
            // One child for each paragraph, so the container's gap separates them.
            for (const auto& paragraph : block.texts)
                quote.child(text_block(paragraph, theme.dark_foreground, style::text_size));
            return quote;
        }
    }
    // Reached only if the kind matches none of the cases above; the result is an empty element.
    return div();
}

// Parses the credits afresh at each call and keeps nothing between calls; only the scroll position
// lives on, in the focus record.
ui::Element SettingsRoom::render_about(float window_height) const {
    const Theme& t = settings_.theme();
    ui::Element body = div().id("about-body").gap(style::medium_gap);
    // The same handle that open_about sets back to the top, so the body has to be tied to it for
    // that to show.
    body.track_scroll(focus_.about_scroll());
    for (const auto& block : parse_credits(kThemeCredits))
        body.child(render_credits_line(block, t));

    // The name and version are fixed text in this function, not read from anywhere.
    ui::Element title = div()
                            .flex_row()
                            .items_center()
                            .gap(style::medium_gap)
                            .child(div()
                                       .text_size(style::title_size)
                                       .text_color(t.foreground)
                                       .child(ui::text("Quillora")))
                            .child(div()
                                       .text_size(style::heading_size)
                                       .text_color(t.dark_foreground)
                                       .child(ui::text("Version 0.2.3")));
    ui::Element hints = div()
                            .flex_row()
                            .items_center()
                            .gap(style::small_gap * 3)
                            .child(key_hint_row(t, "\u2191 \u2193", "Scroll"))
                            .child(key_hint_row(t, "Esc", "Close"));
    // The elements are moved into the parts and must not be used afterwards.
    ModalParts parts{
        .backdrop_id = "about-backdrop",
        .modal_id = "about-modal",
        .close_id = "close-about",
        .title = std::move(title),
        .body = std::move(body),
        .hints = std::move(hints),
        .overlay = Overlay::About,
        .window_height = window_height,
    };
    return modal_frame(std::move(parts), desktop_);
}

}  // namespace quillora::desktop
