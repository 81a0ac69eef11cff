// The sidebar's show rows as the keyboard moves along them, and the reveal of the active show.

#include "quillora/desktop/sidebar_rows.hpp"

#include <string>
#include <utility>
#include <vector>

#include "library/library_room.hpp"
#include "quillora/desktop/desktop.hpp"
#include "shell/shell_room.hpp"

namespace quillora::desktop {

// Links the sidebar's drawn rows to the shows the keyboard can reach. Each show keeps its index
// among all rows, headers included, because the scroll handle counts that way. Shows without a row
// are left out.
std::vector<std::pair<std::size_t, std::string>> ShellRoom::sidebar_show_rows() const {
    std::vector<std::pair<std::size_t, std::string>> shows;
    const auto rows =
        sidebar_rows(desktop_.library_room().show_groups(), lists_.caught_up_collapsed());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].kind == SidebarRow::Kind::Show) shows.emplace_back(i, rows[i].show->id);
    }
    return shows;
}

void ShellRoom::reveal_active_show() {
    if (!lists_.selected_show()) return;
    for (const auto& [index, id] : sidebar_show_rows()) {
        // A selected show that has no row leaves the scroll position unchanged.
        if (id == *lists_.selected_show()) {
            focus_.sidebar_scroll().scroll_to_item(index);
            return;
        }
    }
}

}  // namespace quillora::desktop
