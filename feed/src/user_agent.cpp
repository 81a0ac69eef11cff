/*
 * Builds the application's user agent string from its version and platform.
 */
#include "quillora/feed/user_agent.hpp"

#include <fmt/format.h>

namespace quillora::feed::user_agent {

std::string app() {
    return fmt::format("Quillora/{} ({})", version, platform);
}

}  // namespace quillora::feed::user_agent
