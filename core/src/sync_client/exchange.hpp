#pragma once

// The framing of one sync server request, shared by sync_request and by readers that need the
// reply's text itself (the handoff state, whose reader refuses a key given twice).

#include <optional>
#include <string>
#include <string_view>

#include "quillora/core/sync_client/sync_client.hpp"

namespace quillora::core::sync_client {

// A reply whose status is 2xx, with its whole body (within max_reply_bytes).
struct SyncReply {
    int status = 0;
    std::string body;
};

// Sends the request as sync_request does and gives a 2xx reply's body unparsed; every other
// outcome is the same SyncError that sync_request gives.
SyncResult<SyncReply> sync_exchange(SyncHttpClient& client, std::string_view method,
                                    std::string_view path, const std::optional<std::string>& token,
                                    std::optional<base::json::Value> body);

}  // namespace quillora::core::sync_client
