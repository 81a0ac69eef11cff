// The "/v1/state" answer of the sync server as the handoff client reads it. A read state's shown
// texts (device names, episode titles) hold neither the device token nor a control character.

#include <string>

#include "quillora/core/sync_client/handoff.hpp"
#include "support.hpp"

namespace quillora::core::sync_client::handoff {
namespace {

using fuzz::require;

// The device token; the seeds hold it where servers echo texts.
constexpr std::string_view kToken = "fuzz-device-token-5b1e7c0d";

void check_shown(std::string_view text) {
    require(text.find(kToken) == std::string_view::npos, "no shown text holds the token", text);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        require(byte >= 0x20 && byte != 0x7F, "no shown text holds a control character", text);
    }
}

void read(std::string_view input) {
    auto state = read_state(input, kToken);
    if (!state) return;
    if (state->now_playing) {
        check_shown(state->now_playing->device.name);
        check_shown(state->now_playing->episode.title);
    }
    if (state->pause_request) {
        check_shown(state->pause_request->by_device.name);
        check_shown(state->pause_request->episode.title);
    }
}

}  // namespace
}  // namespace quillora::core::sync_client::handoff

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quillora::core::sync_client::handoff::read(quillora::fuzz::text_of(data, size));
    return 0;
}
