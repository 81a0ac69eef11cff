#pragma once

// System services that the headless harness shares with the on-screen application.

#include <memory>

#include "quillora/ui/platform.hpp"

namespace quillora::ui::detail {

// The system clipboard through Qt (in-process under the offscreen platform).
std::shared_ptr<Clipboard> system_clipboard();

}  // namespace quillora::ui::detail
