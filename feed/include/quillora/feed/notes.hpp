#pragma once

// Show notes (HTML fragments from feeds) read as a short list of text blocks: paragraphs and
// list items made of plain text and links. A forgiving reader, not an HTML parser: it never
// fails, knows a handful of tags and entities, and collapses white space.

#include <string>
#include <string_view>
#include <vector>

namespace quillora::feed::notes {

enum class NoteBlockKind { Paragraph, ListItem };
enum class NoteRunKind { Text, Link };

struct NoteRun {
    NoteRunKind kind = NoteRunKind::Text;
    // Plain text (which may hold line feeds when line breaks are kept), or a link's visible text.
    std::string text;
    // A link's target as `http_url` returns it; empty for text.
    std::string href;

    static NoteRun plain(std::string text) { return {NoteRunKind::Text, std::move(text), {}}; }
    static NoteRun link(std::string text, std::string href) {
        return {NoteRunKind::Link, std::move(text), std::move(href)};
    }
    bool is_link() const { return kind == NoteRunKind::Link; }
    bool operator==(const NoteRun&) const = default;
};

struct NoteBlock {
    NoteBlockKind kind = NoteBlockKind::Paragraph;
    std::vector<NoteRun> runs;  // never empty; no run has empty text

    bool operator==(const NoteBlock&) const = default;
};

// The blocks of `notes`, in order; empty when the notes hold no visible text. Line breaks (br)
// become line feeds when `keep_line_breaks` is set, spaces otherwise. Script and style content,
// comments, and every tag other than links, list items, breaks and block tags are dropped.
std::vector<NoteBlock> parse(std::string_view notes, bool keep_line_breaks);

}  // namespace quillora::feed::notes
