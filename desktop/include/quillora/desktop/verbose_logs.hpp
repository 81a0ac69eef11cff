#pragma once

// Verbose logs: what the libraries underneath the application (Qt, the audio system) say, and
// the notes of services a session lacks (no session bus), go to standard error only when the
// person asks for them with QUILLORA_VERBOSE (any value but empty or "0").

#include <cstdlib>
#include <string_view>

namespace quillora::desktop {

// The session bus address start-up sets when there is no bus to use, so that the D-Bus libraries
// start none of their own: nothing is connected to it.
inline constexpr const char* kNoSessionBus = "disabled:";

inline bool verbose_logs() {
    const char* value = std::getenv("QUILLORA_VERBOSE");
    return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

}  // namespace quillora::desktop
