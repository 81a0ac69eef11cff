#pragma once

// The indexes that narrow library search down before its LIKE test: one over the text fields
// of every episode (indexed_text.hpp) and one over episode titles alone, each holding the
// characters and three-character strings of its texts (gram_tokenizer.hpp). They live beside
// the numbered schema: the store creates them when they are missing or of another layout
// (filling them from the rows already there). Triggers on `episodes` note every change for every
// writer; update_search_index writes the noted changes into the indexes. Feed imports do so once
// enough rows wait (update_search_index_when_due), unless a person's write waits, and a refresh
// between its groups of imports (Store::write_search_index_when_due), each giving way to a person's
// write that waits (update_search_index_giving_way); the store's other episode writers before they
// commit. Search tries the rows that wait beside the indexes, and every row when there are too
// many: it never writes them itself. A background connection's writes leave FTS5's merges of the
// indexes to short steps of their own (merge_search_index_step), which Store::write_search_index
// and Store::write_search_index_when_due make after the rows.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillora/core/sqlite/sqlite.hpp"

namespace quillora::core::library_search {

// Creates the indexes and their triggers unless they exist, in one transaction.
base::Status ensure_search_index(sqlite::Connection& db);

// Whether the indexes exist on this database (all of them).
base::Result<bool> has_search_index(sqlite::Connection& db);

// Whether changes of episodes wait to be written into the indexes.
base::Result<bool> search_index_is_behind(sqlite::Connection& db);

// Writes the noted changes of episodes into the indexes, inside the caller's transaction if there
// is one. Does nothing when nothing waits or the indexes do not exist.
base::Status update_search_index(sqlite::Connection& db);

// How many rows wait to be written into the indexes, or to be taken out of them: rows noted as
// changed or removed, and the span of row ids above those the indexes have taken in (which may
// count ids that no row has).
base::Result<std::int64_t> rows_waiting_for_search_index(sqlite::Connection& db);

// Whether enough rows wait for the indexes to make one large write of them.
base::Result<bool> search_index_write_is_due(sqlite::Connection& db);

// update_search_index_giving_way once enough rows wait to make a large write, unless a person's
// write waits already; otherwise nothing. Whether rows were left waiting.
base::Result<bool> update_search_index_when_due(sqlite::Connection& db);

// update_search_index for a background connection's long write: it stops taking the noted rows
// (changed and removed ones) in once a person's write has waited a short while for the write lock,
// once it has taken rows for a few tens of milliseconds, or at a few thousand rows (each after a
// few rows, so that a write asked again and again goes on), and leaves the rest waiting,
// so that the caller can commit and let the write in; the rows above the indexed ones (new
// episodes) it writes whole. A connection of a person's writes it all. Whether rows were left
// waiting.
base::Result<bool> update_search_index_giving_way(sqlite::Connection& db);

// Whether a level of either index holds enough segments to be merged, or a merge of one is under
// way (merge_search_index_step).
base::Result<bool> search_index_merge_is_due(sqlite::Connection& db);

// One short step of the merging that is due (a few tens of pages of merged segments written), in
// the caller's transaction: a background connection's writes of the indexes leave their share of
// FTS5's merges to these. Whether it did one; false once no merge is due.
base::Result<bool> merge_search_index_step(sqlite::Connection& db);

// Makes the SQL function the index write asks whether to go on known to the connection; every
// connection that writes the indexes needs it.
base::Status register_index_write_function(sqlite::Connection& db);

// Row ids in ascending order.
using RowIds = std::vector<std::int64_t>;

// The most rows that search tries beside what the indexes give (rows_waiting_for_search); when
// more wait, search tries every row.
inline constexpr std::size_t kMostRowsTriedUnindexed = 400;

// The rows whose text the indexes may not hold as it is now: those noted as changed and those
// above the indexed ones (ids that no row has among them); none when there are more than `most`.
// Search tries them beside what the indexes give, so that it finds every row as it is.
base::Result<std::optional<RowIds>> rows_waiting_for_search(sqlite::Connection& db,
                                                            std::size_t most);

// The episodes whose title, summary or notes text may hold what `query` (built with gram_query
// from terms folded as LIKE's pattern holds them) looks for; none when there are more than
// `most`.
base::Result<std::optional<RowIds>> rows_whose_text_may_hold(sqlite::Connection& db,
                                                             std::string_view query,
                                                             std::size_t most);

// The episodes whose lower-cased title may hold what `query` (built with gram_query) looks for;
// none when there are more than `most`.
base::Result<std::optional<RowIds>> rows_whose_title_may_hold(sqlite::Connection& db,
                                                              std::string_view query,
                                                              std::size_t most);

}  // namespace quillora::core::library_search
