#include "library_search/candidates.hpp"

#include <algorithm>
#include <iterator>

#include "library_search/exact_match.hpp"
#include "library_search/gram_tokenizer.hpp"
#include "library_search/search_index.hpp"
#include "library_search/search_text.hpp"
#include "quillora/base/unicode.hpp"
#include "store/query.hpp"

namespace quillora::core::library_search {
namespace {

// Sets up to this size are put in order by looking up each row's date; larger ones by walking
// the date index.
constexpr std::size_t kLookUpDatesUpTo = 1000;

// Rows that may belong to a step of the search: a list in ascending order, or none when there
// are too many to list and every episode is tried instead.
using MaybeRows = std::optional<RowIds>;

// Lists longer than this are not kept: the rows are tried one by one in date order instead.
constexpr std::size_t kListUpTo = 4000;

MaybeRows both(const MaybeRows& a, const MaybeRows& b) {
    if (!a) return b;
    if (!b) return a;
    RowIds rows;
    std::set_intersection(a->begin(), a->end(), b->begin(), b->end(), std::back_inserter(rows));
    return rows;
}

MaybeRows either(const MaybeRows& a, const RowIds& b) {
    if (!a) return std::nullopt;
    RowIds rows;
    std::set_union(a->begin(), a->end(), b.begin(), b.end(), std::back_inserter(rows));
    return rows;
}

MaybeRows either(const MaybeRows& a, const MaybeRows& b) {
    if (!b) return std::nullopt;
    return either(a, *b);
}

// Calls `visit(rowid)` for the rows in search date order (latest first, undated last, then
// latest row first) until it answers false; with none, for every episode.
template <typename Visit>
base::Status walk_by_date(sqlite::Connection& db, const MaybeRows& rows, Visit&& visit) {
    if (rows && rows->size() <= kLookUpDatesUpTo) {
        std::vector<std::pair<std::optional<std::string>, std::int64_t>> dated;
        QUILLORA_TRY(auto query, db.prepare("SELECT published_at FROM episodes WHERE rowid = ?1"));
        for (const auto rowid : *rows) {
            query.reset();
            QUILLORA_CHECK(query.bind(1, rowid));
            QUILLORA_TRY(const bool row, query.step());
            if (!row) continue;
            QUILLORA_TRY(auto published_at, query.get<std::optional<std::string>>(0));
            dated.emplace_back(std::move(published_at), rowid);
        }
        std::sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) {
            if (a.first.has_value() != b.first.has_value()) return a.first.has_value();
            if (a.first != b.first) return *a.first > *b.first;
            return a.second > b.second;
        });
        for (const auto& entry : dated) {
            QUILLORA_TRY(const bool more, visit(entry.second));
            if (!more) break;
        }
        return base::Ok{};
    }
    QUILLORA_TRY(auto query,
                 db.prepare("SELECT rowid FROM episodes ORDER BY published_at DESC, rowid DESC"));
    while (true) {
        QUILLORA_TRY(const bool row, query.step());
        if (!row) return base::Ok{};
        QUILLORA_TRY(const auto rowid, query.get<std::int64_t>(0));
        if (rows && !std::binary_search(rows->begin(), rows->end(), rowid)) continue;
        QUILLORA_TRY(const bool more, visit(rowid));
        if (!more) return base::Ok{};
    }
}

// Looks an index query up in one of the indexes: the rows that answer it, none when there are
// more than kListUpTo.
using Lookup = base::Result<MaybeRows> (*)(sqlite::Connection&, std::string_view, std::size_t);

// The query of `term` for one index, in parentheses; none when the term is too common to narrow
// the rows. A term of two characters is looked up as the start of three-character strings, which
// reads every string it starts, for a common pair much of the index: its characters, which are
// cheap to look up, are looked up first and tell when the pair is common.
base::Result<std::optional<std::string>> term_query(sqlite::Connection& db, Lookup lookup,
                                                    std::string_view term) {
    if (base::count_chars(term) == 2) {
        QUILLORA_TRY(const auto by_chars, lookup(db, chars_query(term), kListUpTo));
        if (!by_chars) return std::optional<std::string>();
    }
    // Built by appending: GCC 12 at -O3 reports a false -Wrestrict overlap for "(" + string.
    std::string query(1, '(');
    query.append(gram_query(term)).append(1, ')');
    return std::optional<std::string>(std::move(query));
}

// The rows whose title may hold any of the terms; none when there are too many.
base::Result<MaybeRows> title_rows(sqlite::Connection& db, const std::vector<std::string>& terms) {
    std::string any;
    for (const auto& term : terms) {
        QUILLORA_TRY(const auto query, term_query(db, rows_whose_title_may_hold, term));
        if (!query) return MaybeRows();
        if (!any.empty()) any += " OR ";
        any += *query;
    }
    return rows_whose_title_may_hold(db, any, kListUpTo);
}

// The rows of the episodes of the shows, in ascending order.
base::Result<RowIds> episodes_of(sqlite::Connection& db, const std::vector<std::string>& shows) {
    RowIds rows;
    for (const auto& show : shows) {
        QUILLORA_CHECK(for_each_row(
            db, "SELECT rowid FROM episodes WHERE subscription_id = ?1",
            [&](const sqlite::Statement& row) -> base::Status {
                QUILLORA_TRY(const auto rowid, row.get<std::int64_t>(0));
                rows.push_back(rowid);
                return base::Ok{};
            },
            show));
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

// The shows whose title holds the text of a LIKE pattern, as the search's LIKE test finds it.
base::Result<std::vector<std::string>> shows_like(sqlite::Connection& db,
                                                  std::string_view pattern) {
    std::vector<std::string> shows;
    QUILLORA_CHECK(for_each_row(
        db, "SELECT id FROM subscriptions WHERE LOWER(title) LIKE ?1 ESCAPE '\\'",
        [&](const sqlite::Statement& row) -> base::Status {
            QUILLORA_TRY(auto id, row.get<std::string>(0));
            shows.push_back(std::move(id));
            return base::Ok{};
        },
        pattern));
    return shows;
}

// The rows of the shows whose lower-cased title holds any of the terms.
base::Result<RowIds> show_rows(sqlite::Connection& db, const std::vector<std::string>& terms) {
    std::vector<std::string> shows;
    QUILLORA_CHECK(for_each_row(db, "SELECT id, title FROM subscriptions",
                                [&](const sqlite::Statement& row) -> base::Status {
                                    QUILLORA_TRY(auto id, row.get<std::string>(0));
                                    QUILLORA_TRY(const auto title, row.get<std::string>(1));
                                    if (contains_any(base::to_lower(title), terms)) {
                                        shows.push_back(std::move(id));
                                    }
                                    return base::Ok{};
                                }));
    return episodes_of(db, shows);
}

// The rows that may hold every term: in their text, by the index, or in their show's title;
// none when there are too many to list. The terms that no show title holds are looked up
// together.
base::Result<MaybeRows> rows_that_may_hold_all(sqlite::Connection& db,
                                               const std::vector<std::string>& terms) {
    MaybeRows rows;
    std::string in_text_only;
    for (const auto& term : terms) {
        // The text that LIKE's pattern holds.
        QUILLORA_TRY(const auto text_query,
                     term_query(db, rows_whose_text_may_hold, base::to_lower(term)));
        if (!text_query) continue;  // too common: the term narrows nothing
        QUILLORA_TRY(const auto shows, shows_like(db, like_pattern(term)));
        if (shows.empty()) {
            if (!in_text_only.empty()) in_text_only += " AND ";
            in_text_only += *text_query;
            continue;
        }
        QUILLORA_TRY(const auto in_text, rows_whose_text_may_hold(db, *text_query, kListUpTo));
        if (!in_text) continue;  // too many already: the term narrows nothing
        QUILLORA_TRY(const auto of_shows, episodes_of(db, shows));
        rows = both(rows, either(in_text, of_shows));
    }
    if (!in_text_only.empty()) {
        QUILLORA_TRY(const auto in_text, rows_whose_text_may_hold(db, in_text_only, kListUpTo));
        rows = both(rows, in_text);
    }
    return rows;
}

// The candidates among `rows`, best first: walks the episodes whose title may hold a term, then
// those of shows whose title holds one, then all, each step in date order and keeping the
// candidates of its rank, until `limit` are found. Every episode is put to the exact test before
// it is kept, so the lists only save work.
base::Result<std::vector<Candidate>> walk_by_rank(sqlite::Connection& db,
                                                  const std::vector<std::string>& terms,
                                                  const MaybeRows& rows, const MaybeRows& waiting,
                                                  std::size_t limit) {
    QUILLORA_TRY(auto title_check, TitleCheck::prepare(db, terms));
    QUILLORA_TRY(auto check, CandidateCheck::prepare(db, terms));
    std::vector<Candidate> best;
    auto keep = [&](const MaybeRows& walked, MatchedField field) -> base::Status {
        if (best.size() >= limit || (walked && walked->empty())) return base::Ok{};
        return walk_by_date(db, walked, [&](std::int64_t rowid) -> base::Result<bool> {
            if (field == MatchedField::Title) {
                QUILLORA_TRY(const bool titled, title_check(rowid));
                if (!titled) return true;
            }
            QUILLORA_TRY(auto candidate, check(rowid));
            if (candidate && candidate->field == field) best.push_back(std::move(*candidate));
            return best.size() < limit;
        });
    };
    // With too many rows waiting every row is walked anyway: the title index could not narrow it.
    MaybeRows titled;
    if (waiting) {
        QUILLORA_TRY(titled, title_rows(db, terms));
    }
    QUILLORA_CHECK(keep(both(rows, either(titled, waiting)), MatchedField::Title));
    if (best.size() >= limit) return best;
    QUILLORA_TRY(const auto of_shows, show_rows(db, terms));
    QUILLORA_CHECK(keep(both(rows, of_shows), MatchedField::Show));
    QUILLORA_CHECK(keep(rows, MatchedField::Notes));
    return best;
}

}  // namespace

base::Result<std::vector<Candidate>> best_candidates(sqlite::Connection& db,
                                                     const std::vector<std::string>& terms,
                                                     std::size_t limit) {
    QUILLORA_TRY(const bool indexed, has_search_index(db));
    if (!indexed) return scan_all(db, terms, limit);

    // The exact test runs on the rows that may hold every term alone, and on those the indexes
    // may not hold as they are now.
    QUILLORA_TRY(const auto waiting, rows_waiting_for_search(db, kMostRowsTriedUnindexed));
    // When too many rows wait, every row is tried whatever the indexes give (a library whose
    // index is being caught up after a start): they are not read at all, which for a common term
    // of a show's title spared reading the row id of every episode of those shows.
    if (!waiting) return walk_by_rank(db, terms, std::nullopt, std::nullopt, limit);
    QUILLORA_TRY(const auto in_index, rows_that_may_hold_all(db, terms));
    const MaybeRows rows = either(in_index, waiting);
    if (rows && rows->empty()) return std::vector<Candidate>();
    return walk_by_rank(db, terms, rows, waiting, limit);
}

}  // namespace quillora::core::library_search
