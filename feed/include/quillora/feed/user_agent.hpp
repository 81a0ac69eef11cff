#pragma once

#include <string>
#include <string_view>

namespace quillora::feed::user_agent {

// The release whose name requests carry, and the platform they name.
inline constexpr std::string_view version = "0.2.3";
inline constexpr std::string_view platform = "Linux";

// "Quillora/0.2.3 (Linux)": the User-Agent of feed, sidecar, directory, download and artwork
// requests, and the audio engine's user agent.
std::string app();

}  // namespace quillora::feed::user_agent
