// The chapters of an episode as the library holds them, read without any download.

#include "quillora/core/store/store.hpp"

namespace quillora::core {

Result<std::vector<chapters::Chapter>> Store::stored_chapters(std::string_view episode_id) {
    // The stored list of the feed's current chapters file, then the list read from the audio
    // file, each only when stored; then the notes with the episode's duration.
    QUILLORA_TRY(
        auto statement,
        connection_.prepare("SELECT (SELECT c.chapters_json FROM episode_chapters c "
                            "JOIN episode_chapter_links l ON l.episode_id = c.episode_id "
                            "AND l.url = c.origin WHERE c.episode_id = ?1 AND c.source = 'feed'), "
                            "(SELECT chapters_json FROM episode_chapters "
                            "WHERE episode_id = ?1 AND source = 'file'), "
                            "show_notes, COALESCE(measured_duration_ms, duration_ms) "
                            "FROM episodes WHERE id = ?1"));
    QUILLORA_CHECK(statement.bind(1, episode_id));
    QUILLORA_TRY(const bool found, statement.step());
    if (!found) return Error("episode not found");
    for (int column : {0, 1}) {
        QUILLORA_TRY(const auto stored, statement.get<std::optional<std::string>>(column));
        if (!stored) continue;
        QUILLORA_TRY(auto listed, chapters::chapters_from_json(*stored));
        if (!listed.empty()) return listed;
    }
    QUILLORA_TRY(const auto notes, statement.get<std::optional<std::string>>(2));
    QUILLORA_TRY(const auto duration_ms, statement.get<std::optional<std::int64_t>>(3));
    return chapters::chapters_from_notes(chapters::notes_lines(notes.value_or("")), duration_ms);
}

}  // namespace quillora::core
