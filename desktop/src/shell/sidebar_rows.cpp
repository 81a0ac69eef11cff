// The order of the sidebar's show rows, which keyboard positions and the reveal of the active
// show follow, the caught-up group's collapsed flag with its file, and what a reload changes in
// the sidebar.

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "quillora/base/files.hpp"
#include "quillora/base/unicode.hpp"
#include "quillora/desktop/desktop.hpp"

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

std::optional<std::uint64_t> unplayed_of(const std::vector<core::SubscriptionSummary>& shows,
                                         const std::optional<std::string>& id) {
    if (!id) return std::nullopt;
    for (const auto& show : shows) {
        if (show.id == *id) return show.unplayed_count;
    }
    return std::nullopt;
}

}  // namespace

Desktop::ShowGroups Desktop::sidebar_show_groups() const {
    std::vector<ShowKey> unplayed;
    std::vector<ShowKey> caught_up;
    for (const auto& show : library_lists_.subscriptions()) {
        const auto known = library_lists_.lower_titles().find(show.title);
        (show.unplayed_count > 0 ? unplayed : caught_up)
            .push_back(ShowKey{&show, known != library_lists_.lower_titles().end()
                                          ? known->second
                                          : base::to_lower(show.title)});
    }
    std::sort(unplayed.begin(), unplayed.end(), [&](const ShowKey& a, const ShowKey& b) {
        return compare_shows_by_newest(library_lists_.show_newest(), a, b);
    });
    std::sort(caught_up.begin(), caught_up.end(), [](const ShowKey& a, const ShowKey& b) {
        if (a.show->pinned != b.show->pinned) return a.show->pinned;
        return compare_shows(a, b);
    });
    return ShowGroups{shows_of(unplayed), shows_of(caught_up)};
}

std::vector<Desktop::SidebarRow> Desktop::sidebar_rows(const ShowGroups& groups, bool collapsed) {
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

std::vector<std::pair<std::size_t, std::string>> Desktop::sidebar_show_rows() const {
    std::vector<std::pair<std::size_t, std::string>> shows;
    const auto rows = sidebar_rows(sidebar_show_groups(), library_lists_.caught_up_collapsed());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].kind == SidebarRow::Kind::Show) shows.emplace_back(i, rows[i].show->id);
    }
    return shows;
}

void Desktop::set_caught_up_collapsed(bool collapsed) {
    library_lists_.collapse_caught_up(collapsed);
    const auto path = settings_state_.theme_path().parent_path() / "sidebar-caught-up";
    if (auto written = base::replace_file(path, collapsed ? "collapsed\n" : "expanded\n");
        !written) {
        report_error(fmt::format("Save sidebar setting: {}", written.error().to_string()));
    }
}

void Desktop::reveal_active_show() {
    if (!library_lists_.selected_show()) return;
    for (const auto& [index, id] : sidebar_show_rows()) {
        if (id == *library_lists_.selected_show()) {
            focus_state_.sidebar_scroll().scroll_to_item(index);
            return;
        }
    }
}

void Desktop::update_sidebar_after_reload(bool listed_before, std::uint64_t unplayed_before) {
    // Titles lower-cased before are taken over: a refresh renames few shows.
    std::map<std::string, std::string> lower_titles;
    const auto& known = library_lists_.lower_titles();
    for (const auto& show : library_lists_.subscriptions()) {
        if (lower_titles.contains(show.title)) continue;
        const auto before = known.find(show.title);
        lower_titles.emplace(show.title,
                             before != known.end() ? before->second : base::to_lower(show.title));
    }
    library_lists_.replace_lower_titles(std::move(lower_titles));
    const auto unplayed_now =
        unplayed_of(library_lists_.subscriptions(), library_lists_.selected_show());
    const bool listed_now = unplayed_now.has_value();
    // The active show has just become caught up: its group opens so that it stays in view. The
    // group is never folded here.
    if (library_lists_.caught_up_collapsed() && listed_now && *unplayed_now == 0 && listed_before &&
        unplayed_before > 0) {
        set_caught_up_collapsed(false);
    }
    const bool changed_group =
        listed_before && listed_now && ((unplayed_before > 0) != (*unplayed_now > 0));
    if ((!listed_before && listed_now) || (listed_before && !listed_now) || changed_group) {
        reveal_active_show();
    }
}

}  // namespace quillora::desktop
