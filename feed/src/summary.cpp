#include "quillora/feed/summary.hpp"

#include "quillora/base/unicode.hpp"
#include "quillora/feed/notes.hpp"

namespace quillora::feed::summary {

std::vector<std::string> note_block_texts(std::string_view notes) {
    std::vector<std::string> texts;
    for (notes::NoteBlock& block : notes::parse(notes, false)) {
        std::string text = std::move(block.runs.front().text);
        for (std::size_t i = 1; i < block.runs.size(); ++i)
            text += block.runs[i].text;
        texts.push_back(std::move(text));
    }
    return texts;
}

std::string plain_text(std::string_view notes) {
    std::string text;
    for (const std::string& block : note_block_texts(notes)) {
        if (!text.empty()) text += '\n';
        text += block;
    }
    return text;
}

std::string from_notes(std::string_view notes) {
    std::string summary;
    std::size_t length = 0;  // in characters
    bool cut = false;
    // Words never span blocks, so walking each block's words is walking the joined text's.
    for (const std::string& block : note_block_texts(notes)) {
        base::for_each_word(block, [&](std::string_view word) {
            const std::size_t grown = length + (summary.empty() ? 0 : 1) + base::count_chars(word);
            if (grown <= max_chars) {
                if (!summary.empty()) summary += ' ';
                summary.append(word);
                length = grown;
                return true;
            }
            if (length == max_chars) {
                const std::size_t space = summary.rfind(' ');
                summary.resize(space == std::string::npos ? 0 : space);
            }
            summary += "\u2026";
            cut = true;
            return false;
        });
        if (cut) break;
    }
    return summary;
}

}  // namespace quillora::feed::summary
