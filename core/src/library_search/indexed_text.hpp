#pragma once

// The one text that the text indexes take in for an episode: its title, notes text and what of
// its summary the notes text does not hold, joined by line breaks.
//
// A summary made from the notes text (feed::summary::from_plain_text) is words of that text
// joined by spaces, maybe cut with an ellipsis after the last. Search terms hold no white space,
// so a term found in such a summary lies within one of its words, each of which the notes text
// holds, or ends in the ellipsis: of such a summary only the last word and the ellipsis need
// indexing. Any other summary is taken in whole.

#include <string>
#include <string_view>

#include "quillora/core/sqlite/sqlite.hpp"

namespace quillora::core::library_search {

std::string indexed_text(std::string_view title, std::string_view summary,
                         std::string_view notes_text);

// Makes indexed_text known to `db` as the SQL function indexed_text(title, summary, notes_text),
// which the index writers call.
base::Status register_indexed_text(sqlite::Connection& db);

}  // namespace quillora::core::library_search
