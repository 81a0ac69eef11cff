#include "search/candidates.hpp"

#include <algorithm>
#include <iterator>

#include "quillora/base/unicode.hpp"
#include "search/search_index.hpp"
#include "search/search_text.hpp"
#include "store/query.hpp"

namespace quillora::core::search {
namespace {

using RowIds = std::vector<std::int64_t>;  // sorted

constexpr std::string_view kHead =
    "SELECT e.id, e.title, s.title, e.summary, e.notes_text, e.published_at, e.rowid "
    "FROM episodes e JOIN subscriptions s ON s.id = e.subscription_id WHERE ";
constexpr std::string_view kTermCondition =
    "(LOWER(e.title) LIKE ? ESCAPE '\\' OR LOWER(s.title) LIKE ? ESCAPE '\\' "
    "OR LOWER(e.summary) LIKE ? ESCAPE '\\' OR LOWER(e.notes_text) LIKE ? ESCAPE '\\')";
constexpr int kFieldsPerTerm = 4;

// Sets up to this size are put in order by looking up each row's date; larger ones by walking
// the date index.
constexpr std::size_t kLookUpDatesUpTo = 1000;

// One condition per term, joined by " AND ".
std::string term_conditions(std::size_t count) {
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
    if (a.field != b.field) return a.field < b.field;
    if (a.published_at.has_value() != b.published_at.has_value()) {
        return a.published_at.has_value();
    }
    if (a.published_at && *a.published_at != *b.published_at) {
        return *a.published_at > *b.published_at;
    }
    return a.rowid > b.rowid;
}

std::vector<Candidate> first_in_order(std::vector<Candidate> candidates, std::size_t limit) {
    std::stable_sort(candidates.begin(), candidates.end(), comes_before);
    if (candidates.size() > limit) candidates.resize(limit);
    return candidates;
}

std::vector<std::string> patterns_of(const std::vector<std::string>& terms) {
    std::vector<std::string> patterns;
    for (const auto& term : terms)
        patterns.push_back(like_pattern(term));
    return patterns;
}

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

bool contains(const RowIds& rows, std::int64_t rowid) {
    return std::binary_search(rows.begin(), rows.end(), rowid);
}

RowIds intersection(const RowIds& a, const RowIds& b) {
    RowIds both;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
    return both;
}

// The exact test of one episode: the candidate when it holds every term.
class CandidateCheck {
  public:
    static base::Result<CandidateCheck> prepare(sqlite::Connection& db,
                                                const std::vector<std::string>& terms) {
        QUILLORA_TRY(auto query, db.prepare(std::string(kHead) + "e.rowid = ?1 AND " +
                                            term_conditions(terms.size())));
        QUILLORA_CHECK(bind_patterns(query, 2, patterns_of(terms)));
        return CandidateCheck(std::move(query), terms);
    }

    base::Result<std::optional<Candidate>> operator()(std::int64_t rowid) {
        query_.reset();
        QUILLORA_CHECK(query_.bind(1, rowid));
        QUILLORA_TRY(const bool row, query_.step());
        if (!row) return std::optional<Candidate>();
        QUILLORA_TRY(auto candidate, read_candidate(query_, terms_));
        return std::optional<Candidate>(std::move(candidate));
    }

  private:
    CandidateCheck(sqlite::Statement query, const std::vector<std::string>& terms)
        : query_(std::move(query)), terms_(terms) {}

    sqlite::Statement query_;
    const std::vector<std::string>& terms_;
};

// Calls `visit(rowid)` for the rows in search date order (latest first, undated last, then
// latest row first) until it answers false.
template <typename Visit>
base::Status walk_by_date(sqlite::Connection& db, const RowIds& rows, Visit&& visit) {
    if (rows.size() <= kLookUpDatesUpTo) {
        std::vector<std::pair<std::optional<std::string>, std::int64_t>> dated;
        QUILLORA_TRY(auto query, db.prepare("SELECT published_at FROM episodes WHERE rowid = ?1"));
        for (const auto rowid : rows) {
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
        if (!contains(rows, rowid)) continue;
        QUILLORA_TRY(const bool more, visit(rowid));
        if (!more) return base::Ok{};
    }
}

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The title index query that finds every title whose lower-cased form holds the ASCII `term`.
// A capital I with dot above lower-cases to "i" and a combining dot, but the index folds it to
// another letter: a term ending in "i" is looked up without that letter. None when what is left
// is too short to look up.
std::optional<std::string> title_query(std::string_view term) {
    if (!term.empty() && term.back() == 'i') term.remove_suffix(1);
    if (term.size() < kMinIndexedChars) return std::nullopt;
    return trigram_query(term);
}

// The rows whose title may hold any of the terms; none when some term cannot be looked up.
base::Result<std::optional<RowIds>> title_rows(sqlite::Connection& db,
                                               const std::vector<std::string>& terms) {
    RowIds rows;
    for (const auto& term : terms) {
        const auto query = title_query(term);
        if (!query) return std::optional<RowIds>();
        QUILLORA_TRY(const auto found, rows_whose_title_may_match(db, *query));
        RowIds merged;
        std::set_union(rows.begin(), rows.end(), found.begin(), found.end(),
                       std::back_inserter(merged));
        rows = std::move(merged);
    }
    return std::optional<RowIds>(std::move(rows));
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

// The candidates among `rows`, best first: walks the rows that may match the title, then those
// of matching shows, then all, each in date order, keeping the candidates of that rank, until
// `limit` are found. Gives none when the terms cannot be looked up in the title index.
base::Result<std::optional<std::vector<Candidate>>> walk_by_rank(
    sqlite::Connection& db, const std::vector<std::string>& terms, const RowIds& rows,
    std::size_t limit) {
    QUILLORA_TRY(const auto titled, title_rows(db, terms));
    if (!titled) return std::optional<std::vector<Candidate>>();
    QUILLORA_TRY(const auto of_shows, show_rows(db, terms));
    QUILLORA_TRY(auto check, CandidateCheck::prepare(db, terms));

    std::vector<Candidate> best;
    auto keep = [&](const RowIds& walked, MatchedField field) -> base::Status {
        if (best.size() >= limit) return base::Ok{};
        return walk_by_date(db, walked, [&](std::int64_t rowid) -> base::Result<bool> {
            QUILLORA_TRY(auto candidate, check(rowid));
            if (candidate && candidate->field == field) best.push_back(std::move(*candidate));
            return best.size() < limit;
        });
    };
    QUILLORA_CHECK(keep(intersection(rows, *titled), MatchedField::Title));
    QUILLORA_CHECK(keep(intersection(rows, of_shows), MatchedField::Show));
    QUILLORA_CHECK(keep(rows, MatchedField::Notes));
    return std::optional<std::vector<Candidate>>(std::move(best));
}

// Every candidate among `rows`, in search order.
base::Result<std::vector<Candidate>> check_all(sqlite::Connection& db,
                                               const std::vector<std::string>& terms,
                                               const RowIds& rows, std::size_t limit) {
    QUILLORA_TRY(auto check, CandidateCheck::prepare(db, terms));
    std::vector<Candidate> candidates;
    for (const auto rowid : rows) {
        QUILLORA_TRY(auto candidate, check(rowid));
        if (candidate) candidates.push_back(std::move(*candidate));
    }
    return first_in_order(std::move(candidates), limit);
}

bool all_indexable(const std::vector<std::string>& terms) {
    return std::all_of(terms.begin(), terms.end(), [](const std::string& term) {
        return base::count_chars(base::to_lower(term)) >= kMinIndexedChars;
    });
}

}  // namespace

base::Result<std::vector<Candidate>> best_candidates(sqlite::Connection& db,
                                                     const std::vector<std::string>& terms,
                                                     std::size_t limit) {
    QUILLORA_TRY(const bool indexed, has_search_index(db));
    if (!indexed || !all_indexable(terms)) return scan_all(db, terms, limit);

    // The rows that may hold every term; the exact test runs on these alone.
    std::optional<RowIds> rows;
    for (const auto& term : terms) {
        const auto lowered = base::to_lower(term);
        QUILLORA_TRY(const auto found, rows_that_may_hold(db, lowered, like_pattern(term)));
        rows = rows ? intersection(*rows, found) : found;
        if (rows->empty()) return std::vector<Candidate>();
    }
    if (std::all_of(terms.begin(), terms.end(), is_ascii)) {
        QUILLORA_TRY(auto ranked, walk_by_rank(db, terms, *rows, limit));
        if (ranked) return std::move(*ranked);
    }
    return check_all(db, terms, *rows, limit);
}

}  // namespace quillora::core::search
