// The order of the sidebar's show rows, which keyboard positions and the reveal of the active
// show follow, and the caught-up group's collapsed flag with its file.

#include <fmt/format.h>

#include <algorithm>

#include "quillora/base/files.hpp"
#include "quillora/base/unicode.hpp"
#include "quillora/desktop/desktop.hpp"

namespace quillora::desktop {

namespace {

struct ShowKey {
    const core::SubscriptionSummary* show;
    std::string lower_title;
};

// Lower-cased titles, then titles as stored, then ids: a total order.
bool title_before(const ShowKey& a, const ShowKey& b) {
    if (a.lower_title != b.lower_title) return a.lower_title < b.lower_title;
    if (a.show->title != b.show->title) return a.show->title < b.show->title;
    return a.show->id < b.show->id;
}

}  // namespace

std::vector<std::pair<std::size_t, std::string>> Desktop::sidebar_show_rows() const {
    std::vector<ShowKey> unplayed;
    std::vector<ShowKey> caught_up;
    for (const auto& show : subscriptions) {
        (show.unplayed_count > 0 ? unplayed : caught_up)
            .push_back(ShowKey{&show, base::to_lower(show.title)});
    }
    std::sort(unplayed.begin(), unplayed.end(), [&](const ShowKey& a, const ShowKey& b) {
        if (a.show->pinned != b.show->pinned) return a.show->pinned;
        const auto na = show_newest.find(a.show->id);
        const auto nb = show_newest.find(b.show->id);
        const bool ha = na != show_newest.end();
        const bool hb = nb != show_newest.end();
        if (ha != hb) return ha;
        if (ha && na->second != nb->second) return na->second > nb->second;
        return title_before(a, b);
    });
    std::sort(caught_up.begin(), caught_up.end(), [](const ShowKey& a, const ShowKey& b) {
        if (a.show->pinned != b.show->pinned) return a.show->pinned;
        return title_before(a, b);
    });
    std::vector<std::pair<std::size_t, std::string>> rows;
    std::size_t index = 0;
    if (!unplayed.empty()) {
        ++index;  // the "Shows" header
        for (const auto& key : unplayed)
            rows.emplace_back(index++, key.show->id);
    }
    if (!caught_up.empty()) {
        ++index;  // the "Caught up" header
        if (!caught_up_collapsed || unplayed.empty()) {
            for (const auto& key : caught_up)
                rows.emplace_back(index++, key.show->id);
        }
    }
    return rows;
}

void Desktop::set_caught_up_collapsed(bool collapsed) {
    caught_up_collapsed = collapsed;
    const auto path = theme_path.parent_path() / "sidebar-caught-up";
    if (auto written = base::replace_file(path, collapsed ? "collapsed\n" : "expanded\n");
        !written) {
        report_error(fmt::format("Save sidebar setting: {}", written.error().to_string()));
    }
}

void Desktop::reveal_active_show() {
    if (!selected_show) return;
    for (const auto& [index, id] : sidebar_show_rows()) {
        if (id == *selected_show) {
            sidebar_scroll.scroll_to_item(index);
            return;
        }
    }
}

}  // namespace quillora::desktop
