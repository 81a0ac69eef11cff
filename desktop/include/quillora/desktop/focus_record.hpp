#pragma once

// Focus and the window's input handles: the pane that has the keyboard, the text inputs, the
// root's focus handle, the scroll handles of every scrolling pane and the opener that hands
// addresses to the browser. The shell (src/shell) changes it. The handles are made once, with
// the window; what they point at (an input's text, a pane's scroll position) is the state of
// the element it drives, and copies of a handle share it.

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "quillora/desktop/text_input.hpp"
#include "quillora/desktop/url_opener.hpp"
#include "quillora/ui/focus.hpp"
#include "quillora/ui/scroll.hpp"

namespace quillora::desktop {

// The panes that keyboard movement acts on.
enum class Pane : std::uint8_t { Sidebar = 0, List = 1, Detail = 2 };

// The text inputs of the window.
enum class InputField : std::uint8_t {
    AddFeed,
    Search,
    Palette,
    LibraryName,
    Server,
    SignInCode,
    DeviceToken,
    DeviceId,
};

class FocusRecord {
  public:
    explicit FocusRecord(UrlOpener url_opener) : url_opener_(std::move(url_opener)) {}

    // ---- the pane that has the keyboard ----
    Pane focused_pane() const { return focused_pane_; }
    void focus_pane(Pane pane) { focused_pane_ = pane; }

    // ---- text inputs ----
    const std::shared_ptr<TextInput>& add_feed_input() const { return add_feed_input_; }
    const std::shared_ptr<TextInput>& search_input() const { return search_input_; }
    const std::shared_ptr<TextInput>& palette_input() const { return palette_input_; }
    const std::shared_ptr<TextInput>& library_name_input() const { return library_name_input_; }
    const std::shared_ptr<TextInput>& server_input() const { return server_input_; }
    const std::shared_ptr<TextInput>& sign_in_code_input() const { return sign_in_code_input_; }
    const std::shared_ptr<TextInput>& device_token_input() const { return device_token_input_; }
    const std::shared_ptr<TextInput>& device_id_input() const { return device_id_input_; }
    // Puts a newly made input in its place, as the window's construction does.
    void install_input(InputField field, std::shared_ptr<TextInput> input) {
        switch (field) {
            case InputField::AddFeed:
                add_feed_input_ = std::move(input);
                return;
            case InputField::Search:
                search_input_ = std::move(input);
                return;
            case InputField::Palette:
                palette_input_ = std::move(input);
                return;
            case InputField::LibraryName:
                library_name_input_ = std::move(input);
                return;
            case InputField::Server:
                server_input_ = std::move(input);
                return;
            case InputField::SignInCode:
                sign_in_code_input_ = std::move(input);
                return;
            case InputField::DeviceToken:
                device_token_input_ = std::move(input);
                return;
            case InputField::DeviceId:
                device_id_input_ = std::move(input);
                return;
        }
    }

    // ---- the root's focus handle ----
    const ui::FocusHandle& focus_handle() const { return focus_handle_; }

    // ---- scroll handles ----
    ui::ScrollHandle episode_list_scroll() const { return episode_list_scroll_; }
    ui::ScrollHandle sidebar_scroll() const { return sidebar_scroll_; }
    ui::ScrollHandle sources_grid_scroll() const { return sources_grid_scroll_; }
    ui::ScrollHandle preview_scroll() const { return preview_scroll_; }
    ui::ScrollHandle preview_list_scroll() const { return preview_list_scroll_; }
    ui::ScrollHandle settings_scroll() const { return settings_scroll_; }
    ui::ScrollHandle about_scroll() const { return about_scroll_; }
    ui::ScrollHandle shortcuts_scroll() const { return shortcuts_scroll_; }
    ui::ScrollHandle search_results_scroll() const { return search_results_scroll_; }
    ui::ScrollHandle detail_scroll() const { return detail_scroll_; }
    ui::ScrollHandle browse_scroll() const { return browse_scroll_; }
    // The palette's list, kept on its highlighted row.
    ui::ScrollHandle palette_scroll() const { return palette_scroll_; }

    // Hands an address to the browser.
    void open_url(std::string_view url) const { url_opener_(url); }

  private:
    Pane focused_pane_ = Pane::List;

    std::shared_ptr<TextInput> add_feed_input_;
    std::shared_ptr<TextInput> search_input_;
    std::shared_ptr<TextInput> palette_input_;
    std::shared_ptr<TextInput> library_name_input_;
    std::shared_ptr<TextInput> server_input_;
    std::shared_ptr<TextInput> sign_in_code_input_;
    std::shared_ptr<TextInput> device_token_input_;
    std::shared_ptr<TextInput> device_id_input_;

    ui::FocusHandle focus_handle_;

    ui::ScrollHandle episode_list_scroll_;
    ui::ScrollHandle sidebar_scroll_;
    ui::ScrollHandle sources_grid_scroll_;
    ui::ScrollHandle preview_scroll_;
    ui::ScrollHandle preview_list_scroll_;
    ui::ScrollHandle settings_scroll_;
    ui::ScrollHandle about_scroll_;
    ui::ScrollHandle shortcuts_scroll_;
    ui::ScrollHandle search_results_scroll_;
    ui::ScrollHandle detail_scroll_;
    ui::ScrollHandle browse_scroll_;
    ui::ScrollHandle palette_scroll_;

    UrlOpener url_opener_;
};

}  // namespace quillora::desktop
