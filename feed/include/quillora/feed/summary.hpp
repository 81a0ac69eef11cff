#pragma once

// Texts derived from show notes and stored beside them: a one-paragraph summary for listings
// and search, and a plain text with one line per notes block.

#include <string>
#include <string_view>
#include <vector>

namespace quillora::feed::summary {

// The longest summary in characters, its trailing "…" included.
inline constexpr std::size_t max_chars = 240;

// One text per notes block (line breaks read as spaces): its runs' texts concatenated, links
// contributing their visible text. None is empty and none holds a line feed.
std::vector<std::string> note_block_texts(std::string_view notes);

// The block texts joined by line feeds; empty when the notes hold no text.
std::string plain_text(std::string_view notes);

// The block texts as words joined by single spaces, cut between words so that the result,
// with the "…" added when something was cut, holds at most 240 characters.
std::string from_notes(std::string_view notes);

// The summary of the notes whose plain_text is `plain`: from_notes without reading the notes a
// second time (the line feeds between blocks separate words as block ends do).
std::string from_plain_text(std::string_view plain);

// Whether `summary` is from_plain_text(plain), told without making it: the words are compared as
// they are walked.
bool is_summary_of(std::string_view summary, std::string_view plain);

}  // namespace quillora::feed::summary
