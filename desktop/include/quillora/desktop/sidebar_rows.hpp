#pragma once

// The rows of the sidebar's show list, as the sidebar draws them and the keyboard moves through
// them.

#include <cstdint>
#include <vector>

#include "quillora/core/store/subscriptions.hpp"

namespace quillora::desktop {

// The sidebar's shows in two groups, each in its listing order: the shows with current unplayed
// episodes, and the caught-up ones. They point into the lists' subscriptions.
struct ShowGroups {
    std::vector<const core::SubscriptionSummary*> unplayed;
    std::vector<const core::SubscriptionSummary*> caught_up;
};

// One row of the sidebar's show list: a group header or a show.
struct SidebarRow {
    enum class Kind : std::uint8_t { ShowsHeader, CaughtUpHeader, Show };
    Kind kind = Kind::Show;
    const core::SubscriptionSummary* show = nullptr;
};

// The rows of the show list; the caught-up shows are left out while the group is `collapsed`,
// unless every show is caught up.
std::vector<SidebarRow> sidebar_rows(const ShowGroups& groups, bool collapsed);

}  // namespace quillora::desktop
