// The order of the sidebar's show rows, which the sidebar draws and the keyboard positions and
// the reveal of the active show follow.

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "library/library_room.hpp"
#include "quillora/base/files.hpp"
#include "quillora/base/unicode.hpp"
#include "quillora/desktop/sidebar_rows.hpp"

namespace quillora::desktop {

namespace {

// A show with its lower-cased title, worked out once per sort rather than once per comparison.
struct ShowKey {
    const core::SubscriptionSummary* show;
    std::string lower_title;
};

// Lower-cased titles, then titles as stored, then ids, all byte-wise: a total order.
bool compare_shows(const ShowKey& a, const ShowKey& b) {
    if (a.lower_title != b.lower_title) return a.lower_title < b.lower_title;
    if (a.show->title != b.show->title) return a.show->title < b.show->title;
    return a.show->id < b.show->id;
}

// The shows with unplayed episodes: pinned first, then those with a publication time, the newest
// first, then by title.
bool compare_shows_by_newest(const std::map<std::string, std::string>& newest, const ShowKey& a,
                             const ShowKey& b) {
    if (a.show->pinned != b.show->pinned) return a.show->pinned;
    const auto na = newest.find(a.show->id);
    const auto nb = newest.find(b.show->id);
    const bool ha = na != newest.end();
    const bool hb = nb != newest.end();
    if (ha != hb) return ha;
    if (ha && na->second != nb->second) return na->second > nb->second;
    return compare_shows(a, b);
}

std::vector<const core::SubscriptionSummary*> shows_of(const std::vector<ShowKey>& keys) {
    std::vector<const core::SubscriptionSummary*> shows;
    shows.reserve(keys.size());
    for (const auto& key : keys)
        shows.push_back(key.show);
    return shows;
}

}  // namespace

ShowGroups LibraryRoom::show_groups() const {
    const auto& kept = lists_.sidebar_order();
    if (!kept || kept->version != lists_.lists_version()) return sort_show_groups();
    const auto& shows = lists_.subscriptions();
    ShowGroups groups;
    groups.unplayed.reserve(kept->unplayed.size());
    groups.caught_up.reserve(kept->caught_up.size());
    for (const std::size_t i : kept->unplayed)
        groups.unplayed.push_back(&shows[i]);
    for (const std::size_t i : kept->caught_up)
        groups.caught_up.push_back(&shows[i]);
    return groups;
}

ShowGroups LibraryRoom::sort_show_groups() const {
    std::vector<ShowKey> unplayed;
    std::vector<ShowKey> caught_up;
    for (const auto& show : lists_.subscriptions()) {
        const auto known = lists_.lower_titles().find(show.title);
        (show.unplayed_count > 0 ? unplayed : caught_up)
            .push_back(ShowKey{&show, known != lists_.lower_titles().end()
                                          ? known->second
                                          : base::to_lower(show.title)});
    }
    std::sort(unplayed.begin(), unplayed.end(), [&](const ShowKey& a, const ShowKey& b) {
        return compare_shows_by_newest(lists_.show_newest(), a, b);
    });
    std::sort(caught_up.begin(), caught_up.end(), [](const ShowKey& a, const ShowKey& b) {
        if (a.show->pinned != b.show->pinned) return a.show->pinned;
        return compare_shows(a, b);
    });
    return ShowGroups{shows_of(unplayed), shows_of(caught_up)};
}

std::vector<SidebarRow> sidebar_rows(const ShowGroups& groups, bool collapsed) {
    std::vector<SidebarRow> rows;
    rows.reserve(groups.unplayed.size() + groups.caught_up.size() + 2);
    if (!groups.unplayed.empty()) {
        rows.push_back({SidebarRow::Kind::ShowsHeader, nullptr});
        for (const auto* show : groups.unplayed)
            rows.push_back({SidebarRow::Kind::Show, show});
    }
    if (!groups.caught_up.empty()) {
        rows.push_back({SidebarRow::Kind::CaughtUpHeader, nullptr});
        // With every show caught up the group is the whole list, so it is never folded away.
        if (!collapsed || groups.unplayed.empty()) {
            for (const auto* show : groups.caught_up)
                rows.push_back({SidebarRow::Kind::Show, show});
        }
    }
    return rows;
}

}  // namespace quillora::desktop
