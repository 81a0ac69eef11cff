#pragma once

// Focus and the window's input handles: the pane that has the keyboard, the text inputs, the
// root's focus handle, the scroll handles of every scrolling pane and the opener that hands
// addresses to the browser. The shell (src/shell) changes it.

#include <cstdint>
#include <memory>
#include <utility>

#include "quillora/desktop/text_input.hpp"
#include "quillora/desktop/url_opener.hpp"
#include "quillora/ui/focus.hpp"
#include "quillora/ui/scroll.hpp"

namespace quillora::desktop {

// The panes that keyboard movement acts on.
enum class Pane : std::uint8_t { Sidebar = 0, List = 1, Detail = 2 };

struct FocusRecord {
    explicit FocusRecord(UrlOpener url_opener) : url_opener(std::move(url_opener)) {}

    // ---- the pane that has the keyboard ----
    Pane focused_pane() const { return focused_pane_; }
    void focus_pane(Pane pane) { focused_pane_ = pane; }

    // ---- text inputs ----
    std::shared_ptr<TextInput> add_feed_input;
    std::shared_ptr<TextInput> search_input;
    std::shared_ptr<TextInput> palette_input;
    std::shared_ptr<TextInput> library_name_input;
    std::shared_ptr<TextInput> server_input;
    std::shared_ptr<TextInput> sign_in_code_input;
    std::shared_ptr<TextInput> device_token_input;
    std::shared_ptr<TextInput> device_id_input;

    ui::FocusHandle focus_handle;

    // ---- scroll handles ----
    ui::ScrollHandle episode_list_scroll;
    ui::ScrollHandle sidebar_scroll;
    ui::ScrollHandle sources_grid_scroll;
    ui::ScrollHandle preview_scroll;
    ui::ScrollHandle preview_list_scroll;
    ui::ScrollHandle settings_scroll;
    ui::ScrollHandle about_scroll;
    ui::ScrollHandle shortcuts_scroll;
    ui::ScrollHandle search_results_scroll;
    ui::ScrollHandle detail_scroll;
    ui::ScrollHandle browse_scroll;
    // The palette's list, kept on its highlighted row.
    ui::ScrollHandle palette_scroll;

    UrlOpener url_opener;

  private:
    Pane focused_pane_ = Pane::List;
};

}  // namespace quillora::desktop
