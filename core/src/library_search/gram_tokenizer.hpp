#pragma once

// The tokenizer of the search indexes. It cuts a text into every character it holds, each once,
// and at every position but the last the string of three characters that starts there (at the
// last but one, its two characters and a mark), so that a term of one character is looked up as
// itself, one of two as the start of a three-character string, and a longer one as the
// three-character strings it holds. Search terms hold no white space: it is left out, and each
// run of characters between it is cut as a text of its own. Its argument says how a text is folded
// first, to match the test the index serves:
// - "like": characters read and ASCII letters folded as SQLite's LOWER and LIKE do (the
//   search's match test), so that every text that LIKE finds a term in holds the term's strings;
// - "lower": the text lower-cased with full Unicode case mapping (the search's ranking test), so
//   that every text whose lower-cased form holds a term holds the term's strings.
// A query string is one string as it stands.

#include <cstddef>
#include <string>
#include <string_view>

#include "quillora/core/sqlite/sqlite.hpp"

namespace quillora::core::library_search {

// The tokenizer's name in FTS5 table definitions.
inline constexpr std::string_view kGramTokenizer = "quillora_grams";

// Makes the tokenizer known to the connection; every connection that writes or reads the
// search indexes needs it.
base::Status register_gram_tokenizer(sqlite::Connection& db);

// The index query that every text holding `term` (folded as the index folds it) answers: the
// term itself when it is one character, the strings that start with it when it is two, else
// three-character strings of it; each quoted. Empty for an empty term.
std::string gram_query(std::string_view term);

// The index query that every text holding `term` answers by its characters alone, each quoted.
// It finds more texts than gram_query, but where gram_query reads many strings (a term of two
// characters) it reads few.
std::string chars_query(std::string_view term);

}  // namespace quillora::core::library_search
