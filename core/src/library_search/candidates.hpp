#pragma once

// The episodes that hold every term of a search, ranked, before their records are read.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillora/core/library_search/library_search.hpp"
#include "quillora/core/sqlite/sqlite.hpp"

namespace quillora::core::library_search {

struct Candidate {
    std::string id;
    std::string title;
    std::string show_title;
    std::string summary;
    std::string notes_text;
    std::optional<std::string> published_at;
    std::int64_t rowid = 0;
    MatchedField field = MatchedField::Notes;
};

// The first `limit` episodes that hold every term (lower-cased) in their title, show title,
// summary or notes text as LIKE finds it, in search order: by matched field, then latest
// publication first (undated last), then latest row first.
base::Result<std::vector<Candidate>> best_candidates(sqlite::Connection& db,
                                                     const std::vector<std::string>& terms,
                                                     std::size_t limit);

}  // namespace quillora::core::library_search
