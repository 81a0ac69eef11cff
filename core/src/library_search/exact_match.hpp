#pragma once

// The exact test of library search: the LIKE conditions of every term over an episode's title,
// show title, summary and notes text, run over all episodes or one episode at a time, and the
// order of the search's results.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "library_search/candidates.hpp"
#include "quillora/core/sqlite/sqlite.hpp"

namespace quillora::core::library_search {

// The best `limit` episodes holding every term, read by one scan of all episodes.
base::Result<std::vector<Candidate>> scan_all(sqlite::Connection& db,
                                              const std::vector<std::string>& terms,
                                              std::size_t limit);

// The exact test of one episode, by row id: the candidate when it holds every term.
class CandidateCheck {
  public:
    static base::Result<CandidateCheck> prepare(sqlite::Connection& db,
                                                const std::vector<std::string>& terms);
    base::Result<std::optional<Candidate>> operator()(std::int64_t rowid);

  private:
    CandidateCheck(sqlite::Statement query, const std::vector<std::string>& terms)
        : query_(std::move(query)), terms_(terms) {}

    sqlite::Statement query_;
    const std::vector<std::string>& terms_;
};

// Whether an episode's lower-cased title holds a term: a cheap test before the whole one.
class TitleCheck {
  public:
    static base::Result<TitleCheck> prepare(sqlite::Connection& db,
                                            const std::vector<std::string>& terms);
    base::Result<bool> operator()(std::int64_t rowid);

  private:
    TitleCheck(sqlite::Statement query, const std::vector<std::string>& terms)
        : query_(std::move(query)), terms_(terms) {}

    sqlite::Statement query_;
    const std::vector<std::string>& terms_;
};

}  // namespace quillora::core::library_search
