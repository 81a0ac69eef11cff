#pragma once

// The text side of library search: terms of a query, their LIKE patterns, where a candidate
// matched and the snippet of a notes match.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillora/core/library_search/library_search.hpp"

namespace quillora::core::library_search {

// The words of `query` split at Unicode white space, each lower-cased with full Unicode case
// mapping, in query order.
std::vector<std::string> search_terms(std::string_view query);

// The LIKE pattern (escape character "\") that finds `term` anywhere in a text.
std::string like_pattern(std::string_view term);

// Whether `lowered` contains at least one of the terms.
bool contains_any(std::string_view lowered, const std::vector<std::string>& terms);

// Title when the lower-cased episode title holds a term, else Show when the lower-cased show
// title does, else Notes.
MatchedField matched_field(std::string_view title, std::string_view show_title,
                           const std::vector<std::string>& terms);

// Up to 50 characters either side of the earliest term in the summary (when it holds a term)
// or else the notes text, white space collapsed, "…" where text was cut; none when no term
// occurs.
std::optional<std::string> notes_snippet(std::string_view summary, std::string_view notes_text,
                                         const std::vector<std::string>& terms);

}  // namespace quillora::core::library_search
