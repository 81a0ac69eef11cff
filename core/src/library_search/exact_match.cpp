/*
 * Decides which episodes hold every search term, by SQL LIKE tests on episode title, show title,
 * summary and notes text. One route scans all episodes, then sorts and cuts the result; the other
 * prepares the same conditions once and runs them for one row id at a time, so a caller can walk
 * rows in its own order. Both build their SQL from the same pieces and read rows through the same
 * function, so they agree on what matches and on the matched field. A separate title test reads
 * one column to rule rows out before the fuller query runs.
 */
#include "library_search/exact_match.hpp"

#include <algorithm>

#include "library_search/search_text.hpp"
#include "quillora/base/unicode.hpp"

namespace quillora::core::library_search {
namespace {

// read_candidate reads these columns by position, so the two must change together. The inner join
// drops an episode that has no subscription row.
constexpr std::string_view kHead =
    "SELECT e.id, e.title, s.title, e.summary, e.notes_text, e.published_at, e.rowid "
    "FROM episodes e JOIN subscriptions s ON s.id = e.subscription_id WHERE ";
constexpr std::string_view kTermCondition =
    "(LOWER(e.title) LIKE ? ESCAPE '\\' OR LOWER(s.title) LIKE ? ESCAPE '\\' "
    "OR LOWER(e.summary) LIKE ? ESCAPE '\\' OR LOWER(e.notes_text) LIKE ? ESCAPE '\\')";
// Must equal the number of placeholders in kTermCondition, or later terms' patterns land on the
// wrong parameters.
constexpr int kFieldsPerTerm = 4;

// One condition per term, joined by " AND ".
std::string term_conditions(std::size_t count) {
    // Needs at least one term: a count of 0 gives an empty string and leaves the WHERE clause
    // unfinished.
    std::string conditions;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) conditions += " AND ";
        conditions += kTermCondition;
    }
    return conditions;
}

// Binds each term's pattern four times, from parameter `first` on.
base::Status bind_patterns(sqlite::Statement& statement, int first,
                           const std::vector<std::string>& patterns) {
    // Bare placeholders are numbered on from the highest one before them. Two terms take
    // parameters 1 to 8 in scan_all, but 2 to 9 in CandidateCheck, where ?1 is the row id.
    int index = first;
    for (const auto& pattern : patterns) {
        for (int field = 0; field < kFieldsPerTerm; ++field) {
            QUILLORA_CHECK(statement.bind(index++, pattern));
        }
    }
    return base::Ok{};
}

base::Result<Candidate> read_candidate(const sqlite::Statement& row,
                                       const std::vector<std::string>& terms) {
    Candidate candidate;
    QUILLORA_TRY(candidate.id, row.get<std::string>(0));
    QUILLORA_TRY(candidate.title, row.get<std::string>(1));
    QUILLORA_TRY(candidate.show_title, row.get<std::string>(2));
    QUILLORA_TRY(candidate.summary, row.get<std::string>(3));
    QUILLORA_TRY(candidate.notes_text, row.get<std::string>(4));
    QUILLORA_TRY(candidate.published_at, row.get<std::optional<std::string>>(5));
    QUILLORA_TRY(candidate.rowid, row.get<std::int64_t>(6));
    candidate.field = matched_field(candidate.title, candidate.show_title, terms);
    return candidate;
}

// Search order: matched field, then publication time, latest first and undated last (times
// compare as bytes), then row id, latest first.
bool comes_before(const Candidate& a, const Candidate& b) {
    // Ranks follow the numeric order of the MatchedField values, so reordering that enum changes
    // the search order.
    if (a.field != b.field) return a.field < b.field;
    if (a.published_at.has_value() != b.published_at.has_value()) {
        return a.published_at.has_value();
    }
    // Both dates are present or both absent here; two undated episodes go on to the row id.
    if (a.published_at && *a.published_at != *b.published_at) {
        return *a.published_at > *b.published_at;
    }
    return a.rowid > b.rowid;
}

std::vector<std::string> patterns_of(const std::vector<std::string>& terms) {
    std::vector<std::string> patterns;
    for (const auto& term : terms)
        patterns.push_back(like_pattern(term));
    return patterns;
}

// The candidates in search order, cut to `limit`.
std::vector<Candidate> first_in_order(std::vector<Candidate> candidates, std::size_t limit) {
    // The scan has no ORDER BY, so the cut to the limit can only come after sorting all matches.
    std::stable_sort(candidates.begin(), candidates.end(), comes_before);
    if (candidates.size() > limit) candidates.resize(limit);
    return candidates;
}

}  // namespace

// Every episode holding every term, read by one scan of all episodes.
base::Result<std::vector<Candidate>> scan_all(sqlite::Connection& db,
                                              const std::vector<std::string>& terms,
                                              std::size_t limit) {
    QUILLORA_TRY(auto query, db.prepare(std::string(kHead) + term_conditions(terms.size())));
    QUILLORA_CHECK(bind_patterns(query, 1, patterns_of(terms)));
    std::vector<Candidate> candidates;
    while (true) {
        QUILLORA_TRY(const bool row, query.step());
        if (!row) break;
        QUILLORA_TRY(auto candidate, read_candidate(query, terms));
        candidates.push_back(std::move(candidate));
    }
    return first_in_order(std::move(candidates), limit);
}

base::Result<CandidateCheck> CandidateCheck::prepare(sqlite::Connection& db,
                                                     const std::vector<std::string>& terms) {
    // The row id condition comes first so that ?1 is taken before the bare placeholders are
    // numbered.
    QUILLORA_TRY(auto query, db.prepare(std::string(kHead) + "e.rowid = ?1 AND " +
                                        term_conditions(terms.size())));
    QUILLORA_CHECK(bind_patterns(query, 2, patterns_of(terms)));
    return CandidateCheck(std::move(query), terms);
}

base::Result<std::optional<Candidate>> CandidateCheck::operator()(std::int64_t rowid) {
    // A stepped statement must be reset before it is bound again. Resetting keeps the bound
    // patterns, so only the row id is replaced.
    query_.reset();
    QUILLORA_CHECK(query_.bind(1, rowid));
    QUILLORA_TRY(const bool row, query_.step());
    // No row means that the episode is gone or lacks a term.
    if (!row) return std::optional<Candidate>();
    QUILLORA_TRY(auto candidate, read_candidate(query_, terms_));
    return std::optional<Candidate>(std::move(candidate));
}

base::Result<TitleCheck> TitleCheck::prepare(sqlite::Connection& db,
                                             const std::vector<std::string>& terms) {
    QUILLORA_TRY(auto query, db.prepare("SELECT title FROM episodes WHERE rowid = ?1"));
    return TitleCheck(std::move(query), terms);
}

base::Result<bool> TitleCheck::operator()(std::int64_t rowid) {
    query_.reset();
    QUILLORA_CHECK(query_.bind(1, rowid));
    QUILLORA_TRY(const bool row, query_.step());
    if (!row) return false;
    QUILLORA_TRY(const auto title, query_.get<std::string>(0));
    // One term in the title is enough to pass; whether the episode holds all of them is left to
    // CandidateCheck. The terms must already be lower-cased, as only the title is folded here.
    return contains_any(base::to_lower(title), terms_);
}

}  // namespace quillora::core::library_search
