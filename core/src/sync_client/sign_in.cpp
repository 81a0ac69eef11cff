// Signing a library in: the sign-in exchange at the server, the adoption of a device identity with
// what a new identity resets, the sign-in thread and the browser callback's key check.

#include "quillora/core/sync_client/sign_in.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "quillora/base/json_value.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/core/sync_client/sync_client.hpp"
#include "quillora/core/sync_client/sync_pass.hpp"
#include "quillora/sync/state_json.hpp"

namespace quillora::core {

namespace fs = std::filesystem;
namespace json = base::json;
using sync_client::DeviceCredentials;
using sync_client::TokenStore;

namespace {

std::optional<std::string> string_member(const base::json::Value& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// True when `token` is printable header text (bytes 32 to 126): it goes into the Authorization
// header of every later request, where a line break would let whoever chose it add headers of
// their own.
bool is_printable_header_text(std::string_view token) {
    return std::all_of(token.begin(), token.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 32 && byte <= 126;
    });
}

}  // namespace

Result<std::string> Store::sync_sign_in(std::string_view server_url, std::string_view code,
                                        TokenStore& tokens, const fs::path& database,
                                        std::string_view device_name) {
    QUILLORA_TRY(const std::string address, sync_client::validate_server_url(server_url));
    base::json::Value body = base::json::Value::object();
    body["code"] = std::string(code);
    body["name"] = std::string(device_name);
    sync_client::SyncHttpClient client = sync_client::sync_http_client(address);
    auto reply =
        sync_client::sync_request(client, "POST", "/v1/devices", std::nullopt, std::move(body));
    if (!reply) {
        return Error::format("sign-in failed ({}): {}",
                             sync_client::sync_error_kind_name(reply.error().kind),
                             reply.error().message);
    }
    DeviceCredentials credentials;
    auto device_id = string_member(*reply, "device_id");
    if (!device_id) return Error("server sign-in response has no device id");
    auto token = string_member(*reply, "token");
    if (!token) return Error("server sign-in response has no token");
    if (!is_printable_header_text(*token)) {
        return Error("server sign-in response has a token that is not printable text");
    }
    credentials.device_id = std::move(*device_id);
    credentials.token = std::move(*token);
    credentials.library_id = string_member(*reply, "library_id");
    // The library's name is stored and shown.
    if (auto name = string_member(*reply, "library_name")) {
        credentials.library_name = sync_client::server_text(*name, credentials.token);
    }
    QUILLORA_CHECK(sync_adopt_credentials(address, credentials, tokens, database));
    return std::move(credentials.device_id);
}

Status Store::sync_adopt_credentials(std::string_view server_url,
                                     const DeviceCredentials& credentials, TokenStore& tokens,
                                     const fs::path& database) {
    QUILLORA_TRY(const std::string address, sync_client::validate_server_url(server_url));
    if (credentials.device_id.empty() || credentials.token.empty()) {
        return Error("missing device credential");
    }
    if (!is_printable_header_text(credentials.token)) {
        return Error("the device token is not printable text");
    }

    {
        QUILLORA_TRY(auto transaction, this->transaction(sqlite::TransactionMode::Immediate));
        QUILLORA_TRY(const auto old_device, sync_device_id());
        if (old_device != credentials.device_id) {
            QUILLORA_TRY(const auto old_server, sync_meta_value(sync_meta::server_url));
            QUILLORA_TRY(const auto old_library, sync_meta_value(sync_meta::library_id));
            QUILLORA_TRY(const std::uint64_t unsent, pending_operation_count());
            // The merged state and the cursor may be kept only when they describe the same
            // server library and hold nothing that the server lacks. Otherwise this is a new
            // enrolment: the state starts empty, the whole stream is pulled again, and the
            // library's own data is recorded anew under the new identity by the backfills.
            const bool other_library =
                (old_server && *old_server != address) ||
                (old_library && credentials.library_id && *old_library != *credentials.library_id);
            const bool fresh = old_device && (unsent > 0 || other_library);

            if (old_device && !fresh) {
                // Keeps every operation of the old identity that the state counts in its row
                // before the outbox goes.
                QUILLORA_TRY(const sync::State state, load_sync_state());
                QUILLORA_CHECK(save_sync_state(state));
            }
            if (old_device) QUILLORA_CHECK(connection_.execute("DELETE FROM sync_outbox"));
            // Operations of other devices waiting for their predecessors are still due on the
            // same server stream; on a new enrolment they come again from the start.
            if (fresh) QUILLORA_CHECK(connection_.execute("DELETE FROM sync_pending"));
            QUILLORA_CHECK(set_sync_meta_value(sync_meta::device_id, credentials.device_id));

            if (fresh) {
                QUILLORA_CHECK(save_sync_state(sync::State{}));
                QUILLORA_CHECK(set_sync_meta_value(sync_meta::cursor, "0"));
                QUILLORA_CHECK(connection_.execute("UPDATE queue_entries SET sync_entry = NULL"));
                for (const std::string_view mark :
                     {sync_meta::structural_backfill, sync_meta::structural_backfill_step,
                      sync_meta::outbox_handed, sync_meta::local_playback_selection_rank,
                      sync_meta::pending_count, sync_meta::snapshot_wanted}) {
                    QUILLORA_CHECK(
                        connection_.execute("DELETE FROM sync_meta WHERE key = ?1", mark));
                }
            } else {
                QUILLORA_TRY(const auto state_text, sync_meta_value(sync_meta::state));
                if (!state_text) QUILLORA_CHECK(save_sync_state(sync::State{}));
                QUILLORA_TRY(const auto cursor, sync_meta_value(sync_meta::cursor));
                if (!cursor) QUILLORA_CHECK(set_sync_meta_value(sync_meta::cursor, "0"));
            }
            // Only the structural backfill's first step, the subscriptions and the queue, which
            // no change of the person's may come between. The listening positions and current
            // flags follow in steps of their own at the start of the sync pass that follows, each
            // holding the write lock briefly: this transaction reads no episode.
            QUILLORA_CHECK(structural_backfill_step(sync_pass::structural_backfill_step_rows));
            QUILLORA_CHECK(connection_.execute("DELETE FROM sync_meta WHERE key = ?1",
                                               sync_meta::show_settings_backfill));
            QUILLORA_CHECK(backfill_show_settings());
            QUILLORA_CHECK(set_sync_meta_value(sync_meta::played_rowid, "0"));
            QUILLORA_CHECK(transaction.commit());
        }
    }

    {
        QUILLORA_TRY(auto transaction, this->transaction(sqlite::TransactionMode::Immediate));
        QUILLORA_CHECK(set_sync_meta_value(sync_meta::server_url, address));
        const std::pair<std::string_view, const std::optional<std::string>*> optional_keys[] = {
            {sync_meta::library_id, &credentials.library_id},
            {sync_meta::library_name, &credentials.library_name}};
        for (const auto& [key, value] : optional_keys) {
            if (*value) {
                QUILLORA_CHECK(set_sync_meta_value(key, **value));
            } else {
                QUILLORA_CHECK(connection_.execute("DELETE FROM sync_meta WHERE key = ?1", key));
            }
        }
        QUILLORA_CHECK(transaction.commit());
    }

    // The database keeps no copy of the token.
    return tokens.set(database, credentials.token);
}

void sign_in_worker(base::Sender<Result<std::string>> result, fs::path database,
                    std::string server_url, std::string code, std::string device_name,
                    std::shared_ptr<sync_client::TokenStore> tokens) {
    auto device_id = [&]() -> Result<std::string> {
        QUILLORA_TRY(Store store, Store::open_existing(database));
        return store.sync_sign_in(server_url, code, *tokens, database, device_name);
    }();
    (void)result.send(std::move(device_id));
}

namespace connect {

bool has_callback_keys(const std::vector<std::string>& keys) {
    return keys == std::vector<std::string>{"device_id", "state", "token"};
}

}  // namespace connect

}  // namespace quillora::core
