#pragma once

// The two status lines of the window: a notice of what just happened and the error line, to
// which failures are appended. The root room (src/root) changes them and the status bar shows
// them.

#include <optional>
#include <string>

namespace quillora::desktop {

struct StatusRecord {
    std::optional<std::string> notice;
    std::optional<std::string> error_line;
};

}  // namespace quillora::desktop
