#pragma once

// Focus and the window's input handles: the text inputs, the root's focus handle, the scroll
// handles of every scrolling pane and the opener that hands addresses to the browser. The shell
// (src/shell) changes it.

#include <memory>
#include <utility>

#include "quillora/desktop/text_input.hpp"
#include "quillora/desktop/url_opener.hpp"
#include "quillora/ui/focus.hpp"
#include "quillora/ui/scroll.hpp"

namespace quillora::desktop {

struct FocusRecord {
    explicit FocusRecord(UrlOpener url_opener) : url_opener(std::move(url_opener)) {}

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
};

}  // namespace quillora::desktop
