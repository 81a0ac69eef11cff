#include <charconv>

#include "quillora/base/uuid.hpp"
#include "quillora/core/outbox/outbox.hpp"
#include "quillora/core/store/store.hpp"
#include "store/query.hpp"

namespace quillora::core {
namespace {

// Decimal digits with an optional leading "+"; anything else, or a value beyond 64 bits, is 0.
std::uint64_t parse_cursor(std::string_view text) {
    const char* first = text.data();
    const char* last = first + text.size();
    if (first != last && *first == '+') ++first;
    if (first == last || *first < '0' || *first > '9') return 0;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    return error == std::errc() && end == last ? value : 0;
}

}  // namespace

Result<std::optional<std::string>> Store::sync_meta_value(std::string_view key) {
    return query_first<std::string>(connection_, "SELECT value FROM sync_meta WHERE key = ?1", key);
}

Status Store::set_sync_meta_value(std::string_view key, std::string_view value) {
    // A write past the state's own writers would also leave the copy this connection keeps of it
    // stale.
    if (key == sync_meta::state || key == sync_meta::state_fold) {
        return Error("the sync state is written only by save_sync_state");
    }
    return write_sync_meta(key, value);
}

Status Store::write_sync_meta(std::string_view key, std::string_view value) {
    constexpr std::string_view upsert =
        "INSERT INTO sync_meta (key, value) VALUES (?1, ?2) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value";
    {
        // The state's row runs to megabytes, which SQLite need not copy before writing them.
        QUILLORA_TRY(auto statement, connection_.prepare(upsert));
        QUILLORA_CHECK(statement.bind(1, key));
        QUILLORA_CHECK(statement.bind_in_place(2, value));
        QUILLORA_CHECK(statement.run());
    }
    if (key != sync_meta::state) return Ok{};
    // Every reader of the state, this connection's included, has to read the new row.
    forget_sync_state();
    return connection_.execute(upsert, sync_meta::state_generation, base::new_uuid_v4());
}

Result<std::optional<std::string>> Store::sync_device_id() {
    return sync_meta_value(sync_meta::device_id);
}

Result<std::uint64_t> Store::sync_cursor() {
    QUILLORA_TRY(auto text, sync_meta_value(sync_meta::cursor));
    return text ? parse_cursor(*text) : std::uint64_t{0};
}

Status Store::next_playback_selection_rank(const sync::State& state) {
    return set_sync_meta_value(sync_meta::local_playback_selection_rank,
                               std::to_string(state.version.total()));
}

}  // namespace quillora::core
