#include <string>
#include <utility>
#include <vector>

#include "quillora/feed/summary.hpp"
#include "store/backfills.hpp"

namespace quillora::core {

using base::Ok;
using base::Status;

namespace {

// Sets one text column of every episode to a text derived from its show notes. The derived texts
// are computed while the notes are read, so only they are held in memory until the updates run.
Status rewrite_from_notes(sqlite::Connection& connection, std::string_view update_sql,
                          std::string (*derive)(std::string_view notes)) {
    std::vector<std::pair<std::string, std::string>> derived;  // episode id, text
    {
        QUILLORA_TRY(auto query, connection.prepare("SELECT id, show_notes FROM episodes"));
        while (true) {
            QUILLORA_TRY(bool row, query.step());
            if (!row) break;
            QUILLORA_TRY(auto id, query.get<std::string>(0));
            QUILLORA_TRY(auto notes, query.get<std::string>(1));
            derived.emplace_back(std::move(id), derive(notes));
        }
    }
    QUILLORA_TRY(auto update, connection.prepare(update_sql));
    for (const auto& [id, text] : derived) {
        QUILLORA_CHECK(update.bind_all(text, id));
        QUILLORA_CHECK(update.run());
    }
    return Ok{};
}

}  // namespace

namespace summary {

Status backfill(sqlite::Connection& connection) {
    return rewrite_from_notes(connection, "UPDATE episodes SET summary = ?1 WHERE id = ?2",
                              &feed::summary::from_notes);
}

Status backfill_notes_text(sqlite::Connection& connection) {
    return rewrite_from_notes(connection, "UPDATE episodes SET notes_text = ?1 WHERE id = ?2",
                              &feed::summary::plain_text);
}

}  // namespace summary
}  // namespace quillora::core
