#pragma once

// The framing of one sync server request, shared by sync_request and by readers that need the
// reply's text itself (the handoff state, whose reader refuses a key given twice).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillora/core/sync_client/sync_client.hpp"

namespace quillora::core::sync_client {

// How the time of one exchange is bounded.
enum class ExchangeLimit : std::uint8_t {
    Whole,     // the whole request within the client's request limit
    Download,  // the head within the request limit, the body until it stalls
};

// Sends the request as sync_request does and gives the whole body of a 2xx reply (within
// `max_bytes`) unparsed; every other outcome is the same SyncError that sync_request gives.
SyncResult<std::string> sync_exchange(SyncHttpClient& client, std::string_view method,
                                      std::string_view path,
                                      const std::optional<std::string>& token,
                                      std::optional<base::json::Value> body,
                                      std::uint64_t max_bytes = max_reply_bytes,
                                      ExchangeLimit limit = ExchangeLimit::Whole);

}  // namespace quillora::core::sync_client
