#pragma once

// The sync summary of a library and a failed sync pass, as the window keeps and shows them.

#include <string>

#include "quillora/core/sync_client/sync_client.hpp"
#include "quillora/core/sync_client/sync_pass.hpp"

namespace quillora::desktop {

// The sync summary of the open library (Store::sync_status), and the kinds of sync failure the
// status bar tells apart.
using SyncStatus = core::SyncStatus;
using SyncErrorKind = core::sync_client::SyncErrorKind;

struct SyncFailure {
    SyncErrorKind kind;
    std::string message;
};

}  // namespace quillora::desktop
