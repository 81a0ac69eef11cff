// The sync summary of the open library, as the root view shows and schedules it.

#include "quillora/core/outbox/outbox.hpp"
#include "quillora/desktop/desktop.hpp"

namespace quillora::desktop {

// Reads the store first and the token store after it, and returns at the first read that fails, so
// a caller gets a whole status or the error, not a half-filled one. A value that is merely absent
// is no failure: its field stays unset.
base::Result<SyncStatus> read_sync_status(core::Store& store,
                                          const core::sync_client::TokenStore& tokens,
                                          const std::filesystem::path& database) {
    namespace meta = core::sync_meta;
    SyncStatus status;
    // The two arrays are walked in step: texts[i] takes the value of keys[i], so a new entry needs
    // the same place in both.
    std::optional<std::string>* const texts[] = {&status.device_id, &status.server_url,
                                                 &status.library_id, &status.library_name};
    const std::string_view keys[] = {meta::device_id, meta::server_url, meta::library_id,
                                     meta::library_name};
    for (std::size_t i = 0; i < std::size(keys); ++i) {
        auto value = store.sync_meta_value(keys[i]);
        if (!value) return std::move(value).error();
        *texts[i] = std::move(*value);
    }
    auto cursor = store.sync_cursor();
    if (!cursor) return std::move(cursor).error();
    status.cursor = *cursor;
    auto pending = store.pending_operation_count();
    if (!pending) return std::move(pending).error();
    status.pending = *pending;
    auto token = tokens.get(database);
    if (!token) return std::move(token).error();
    // Having no token is not an error here; it means signed out.
    status.signed_in = token->has_value();
    auto last_error = store.sync_meta_value(meta::sync_last_error);
    if (!last_error) return std::move(last_error).error();
    // An empty stored text counts as no error.
    if (*last_error && !(*last_error)->empty()) status.last_error = std::move(*last_error);
    return status;
}

}  // namespace quillora::desktop
