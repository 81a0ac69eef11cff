/*
 * Queues the show settings already in the library as sync operations, once per library. Rows are
 * collected into memory, then each set value goes through record_operation, and a marker in the
 * sync metadata ends later calls early.
 */
#include "quillora/core/outbox/outbox.hpp"
#include "quillora/core/store/store.hpp"
#include "settings/show_setting_rows.hpp"
#include "store/query.hpp"

namespace quillora::core {

Status Store::backfill_show_settings() {
    QUILLORA_TRY(const auto device, sync_device_id());
    // With sync off the marker stays unwritten, so a call made after a device id exists still does
    // the work.
    if (!device) return Ok{};
    QUILLORA_TRY(const auto marker, sync_meta_value(sync_meta::show_settings_backfill));
    if (marker) return Ok{};

    // Read first, then record: recording writes the stored state and the outbox.
    std::vector<std::pair<sync::ShowKey, ShowSettings>> shows;
    QUILLORA_CHECK(for_each_row(connection_,
                                fmt::format("SELECT s.sync_id, {} FROM subscription_settings ss "
                                            "JOIN subscriptions s ON s.id = ss.subscription_id "
                                            "WHERE s.sync_id IS NOT NULL ORDER BY s.rowid",
                                            settings::kShowSettingColumns),
                                [&](const sqlite::Statement& row) -> Status {
                                    QUILLORA_TRY(auto show, row.get<std::string>(0));
                                    // Column 0 is the sync id, so the settings columns start at 1.
                                    QUILLORA_TRY(auto settings,
                                                 settings::read_show_settings(row, 1));
                                    shows.emplace_back(std::move(show), std::move(settings));
                                    return Ok{};
                                }));
    for (const auto& [show, settings] : shows) {
        for (const auto& setting : settings::replicated_settings(settings)) {
            // A show with two values set yields two operations; unset ones yield none.
            if (!setting.has_value()) continue;
            QUILLORA_CHECK(
                record_operation(sync::OpKind{sync::OpKind::SetShowSetting{show, setting}}));
        }
    }
    // Written last, even when no show had settings: an earlier error returns without the marker,
    // and the next call starts over.
    return set_sync_meta_value(sync_meta::show_settings_backfill, "done");
}

}  // namespace quillora::core
