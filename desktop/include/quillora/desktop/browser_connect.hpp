#pragma once

// A browser sign-in in progress, as the sync section shows and cancels it.

#include <atomic>
#include <memory>
#include <string>

namespace quillora::desktop {

// A browser sign-in that waits for the user: the page it opened and the flag that cancels it.
struct BrowserConnect {
    std::string page_url;
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace quillora::desktop
