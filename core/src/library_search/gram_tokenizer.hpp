#pragma once

// The tokenizer of the short-term indexes: it cuts a text into every string of one and of two
// characters it holds, each once, so that terms too short for a trigram index can be looked up.
// Its argument says how a text is folded first, to match the test the index serves:
// - "like": characters read and ASCII letters folded as SQLite's LOWER and LIKE do (the
//   search's match test), so that every text that LIKE finds a term in holds the term as a gram;
// - "lower": the text lower-cased with full Unicode case mapping (the search's ranking test), so
//   that every text whose lower-cased form holds a term holds it as a gram.
// A query string is one gram as it stands.

#include <cstddef>
#include <string>
#include <string_view>

#include "quillora/core/sqlite/sqlite.hpp"

namespace quillora::core::library_search {

// The tokenizer's name in FTS5 table definitions.
inline constexpr std::string_view kGramTokenizer = "quillora_grams";

// Terms of up to this many characters are grams themselves.
inline constexpr std::size_t kMaxGramChars = 2;

// Makes the tokenizer known to the connection; every connection that writes or reads the
// short-term indexes needs it.
base::Status register_gram_tokenizer(sqlite::Connection& db);

// The index query that every text holding `term` answers: the term itself when it has at most
// kMaxGramChars characters, else all of its two-character strings, each quoted.
std::string gram_query(std::string_view term);

}  // namespace quillora::core::library_search
