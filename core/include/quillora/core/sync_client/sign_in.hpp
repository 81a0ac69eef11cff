#pragma once

// Joining a sync account: the sign-in thread, and the check of the query keys of the browser
// sign-in callback. The exchange itself and the adoption of credentials are Store methods
// (Store::sync_sign_in, Store::sync_adopt_credentials).

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "quillora/base/channel.hpp"
#include "quillora/base/result.hpp"
#include "quillora/core/sync_client/token_store.hpp"

namespace quillora::core {

// The sign-in thread's body: opens its own Store on `database`, signs in, keeping the token in
// `tokens`, and sends the new device id, or the error, over `result`. A closed channel drops it.
void sign_in_worker(base::Sender<base::Result<std::string>> result, std::filesystem::path database,
                    std::string server_url, std::string code, std::string device_name,
                    std::shared_ptr<sync_client::TokenStore> tokens);

namespace connect {
// Whether the callback's query keys, sorted and exactly three, are "device_id", "state" and
// "token".
bool has_callback_keys(const std::vector<std::string>& keys);
}  // namespace connect

}  // namespace quillora::core
