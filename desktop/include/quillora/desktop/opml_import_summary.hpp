#pragma once

// The outcome of an OPML import, as its notice tells it.

#include <cstddef>

namespace quillora::desktop {

// What an OPML import did, in whole feeds, and the outlines the reader left out.
struct OpmlImportSummary {
    std::size_t added = 0;
    std::size_t already_subscribed = 0;
    std::size_t failed = 0;
    std::size_t skipped = 0;
};

}  // namespace quillora::desktop
