#include <algorithm>
#include <optional>

#include "episodes/episode_row.hpp"
#include "library_search/candidates.hpp"
#include "library_search/gram_tokenizer.hpp"
#include "library_search/indexed_text.hpp"
#include "library_search/search_index.hpp"
#include "library_search/search_text.hpp"
#include "quillora/core/store/store.hpp"
#include "sqlite/unsynced_commits.hpp"

namespace quillora::core {
namespace {

// Merges the indexes' segments as far as is due, on a background connection, whose writes of the
// rows leave the merges to this: each step is a transaction of its own, which a person's write that
// waits for the lock goes before. Inside a caller's transaction the merges wait for a later call.
// A person's connection's writes do their share of the merges as FTS5 sets them off, and so do a
// background connection's while no person writes: then the steps are not made either, and merges
// that steps left are taken up by the next writes. The steps' commits sync the log once the lock
// is let go (a lost step leaves the segments it would have merged).
Status merge_in_steps(sqlite::Connection& db) {
    if (!db.writes_as_background() || db.in_transaction() || !db.people_write_lately()) return Ok{};
    const sqlite::UnsyncedCommits unsynced(db);
    for (bool stepped = true; stepped;) {
        QUILLORA_TRY(const bool due, library_search::search_index_merge_is_due(db));
        if (!due) return Ok{};
        QUILLORA_TRY(auto transaction,
                     sqlite::Transaction::begin(db, sqlite::TransactionMode::Immediate));
        QUILLORA_TRY(stepped, library_search::merge_search_index_step(db));
        QUILLORA_CHECK(transaction.commit());
    }
    return Ok{};
}

// Writes what waits for the index in transactions of its own, then merges what is due. On a
// background connection each gives way to a person's write that waits for the lock (it commits
// what it took in and the next one starts once that write is done); without one waiting, one
// transaction takes every row. A background connection's commits sync the log once the lock is
// let go, before this returns (rows a lost commit took in stay noted as waiting).
Status write_waiting_rows(sqlite::Connection& db) {
    QUILLORA_TRY(const bool indexed, library_search::has_search_index(db));
    if (!indexed) return Ok{};
    std::optional<sqlite::UnsyncedCommits> unsynced;
    if (db.writes_as_background()) unsynced.emplace(db);
    for (;;) {
        QUILLORA_TRY(const bool behind, library_search::search_index_is_behind(db));
        if (!behind) break;
        QUILLORA_TRY(auto transaction,
                     sqlite::Transaction::begin(db, sqlite::TransactionMode::Immediate));
        QUILLORA_TRY(const bool left, library_search::update_search_index_giving_way(db));
        QUILLORA_CHECK(transaction.commit());
        if (!left) break;
    }
    return merge_in_steps(db);
}

}  // namespace

Status register_search_functions(sqlite::Connection& db) {
    QUILLORA_CHECK(library_search::register_gram_tokenizer(db));
    QUILLORA_CHECK(library_search::register_index_write_function(db));
    return library_search::register_indexed_text(db);
}

Status Store::write_search_index() {
    QUILLORA_CHECK(write_waiting_rows(connection_));
    search_index_left_ = false;
    return Ok{};
}

Status Store::write_search_index_when_due() {
    QUILLORA_TRY(const bool due, library_search::search_index_write_is_due(connection_));
    if (due) return write_search_index();
    // The merges that the imports' own writes of the index left.
    return merge_in_steps(connection_);
}

std::string_view matched_field_label(MatchedField field) {
    switch (field) {
        case MatchedField::Title:
            return "Title match";
        case MatchedField::Show:
            return "Show match";
        case MatchedField::Notes:
            return "Notes match";
    }
    return {};
}

Result<std::vector<LibraryHit>> Store::search_library(std::string_view query, std::size_t limit) {
    const auto terms = library_search::search_terms(query);
    if (terms.empty() || limit == 0) return std::vector<LibraryHit>();
    // Search writes nothing, whatever waits for the index: it answers as the window types, and
    // bringing the index up to date is a worker's (write_search_index).

    // The candidates and their records are read in one transaction, so that they agree with
    // each other, and the many small queries of the search share one read lock instead of taking
    // one each. It writes nothing and is rolled back when the guard goes.
    QUILLORA_TRY(const auto reading,
                 sqlite::Transaction::begin(connection_, sqlite::TransactionMode::Deferred));
    QUILLORA_TRY(const auto best, library_search::best_candidates(connection_, terms, limit));
    // One statement and one artwork chooser serve every hit: preparing the episode query once
    // per hit cost more than reading the records.
    QUILLORA_TRY(auto record, connection_.prepare(episodes::select_episodes("WHERE e.id = ?1")));
    episodes::ArtworkChooser artwork;
    std::vector<LibraryHit> hits;
    hits.reserve(best.size());
    for (const auto& candidate : best) {
        LibraryHit hit;
        hit.matched_field = candidate.field;
        if (candidate.field == MatchedField::Notes) {
            hit.snippet =
                library_search::notes_snippet(candidate.summary, candidate.notes_text, terms);
        }
        record.reset();
        QUILLORA_CHECK(record.bind(1, candidate.id));
        QUILLORA_TRY(const bool found, record.step());
        if (!found) return Error::format("episode {} not found", candidate.id);
        QUILLORA_TRY(const auto candidates, episodes::artwork_candidates(record, 0));
        QUILLORA_TRY(hit.episode, episodes::episode_row(record, 0, artwork.choose(candidates)));
        hits.push_back(std::move(hit));
    }
    return hits;
}

}  // namespace quillora::core
