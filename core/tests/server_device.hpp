#pragma once

// A library that syncs through the loopback sync server with real sync passes, as the sync worker
// runs them, and the backup and restore of a library file. As in the application, the person's
// changes go through one connection (store()) and the passes through another of their own
// (sync_store()).

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>

#include "quillora/core/sync_client/sync_pass.hpp"
#include "quillora/sync/testing/sync_server.hpp"
#include "sync_harness.hpp"

namespace quillora::core::testing {

struct ServerDevice : SyncPeer {
    ServerDevice(const FeedCatalogue& catalogue, std::string name)
        : SyncPeer(std::move(name), catalogue, /*enrolled=*/false), feeds(catalogue) {}

    void sign_in(sync::testing::SyncServer& server) {
        must(store().sync_sign_in(server.url(), server.issue_code(), tokens, path(), device()));
    }
    // The sync worker's connection, opened at the first pass.
    Store& sync_store() {
        if (!sync_connection) sync_connection = must(Store::open_existing(path()));
        return *sync_connection;
    }
    // One pass, and the shows it reports imported, as the sync worker does.
    SyncReport pass() {
        Store& worker = sync_store();
        SyncReport report = worker.sync_once(std::nullopt, tokens, path());
        for (const outbox::ShowToFetch& show : report.shows_to_fetch)
            must(worker.import_feed(show.show, feeds.document_of(show.show)));
        return report;
    }
    // Both connections closed and opened again, as a new start of the application.
    void restart() {
        sync_connection.reset();
        reopen();
    }
    bool settle() {
        for (int round = 0; round < 30; ++round) {
            const SyncReport report = pass();
            if (!report.error && report.shows_to_fetch.empty() && !report.played_backfill_pending &&
                must(store().pending_operation_count()) == 0) {
                return true;
            }
        }
        return false;
    }
    // Imports the feed of every subscribed show again, as a refresh of all feeds does.
    void refresh() {
        for (const auto& row : rows("SELECT sync_id FROM subscriptions ORDER BY sync_id"))
            must(store().import_feed(row[0], feeds.document_of(row[0])));
    }

    const FeedCatalogue& feeds;
    sync_client::FileTokenStore tokens;
    std::optional<Store> sync_connection;
};

// A copy of the library as it stands, as a backup keeps it.
inline void back_up(SyncPeer& device, const std::filesystem::path& copy) {
    std::filesystem::remove(copy);
    must(device.db().execute("VACUUM INTO ?1", copy.string()));
}

// Puts a copy back in place of the library, as restoring a backup does.
inline void restore(SyncPeer& device, const std::filesystem::path& copy) {
    sqlite3* source = nullptr;
    ASSERT_EQ(sqlite3_open_v2(copy.c_str(), &source, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_backup* backup = sqlite3_backup_init(device.db().handle(), "main", source, "main");
    ASSERT_NE(backup, nullptr);
    EXPECT_EQ(sqlite3_backup_step(backup, -1), SQLITE_DONE);
    EXPECT_EQ(sqlite3_backup_finish(backup), SQLITE_OK);
    sqlite3_close(source);
}

}  // namespace quillora::core::testing
