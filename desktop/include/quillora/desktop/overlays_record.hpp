#pragma once

// The state of the overlays above the window's content.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "quillora/desktop/context_menu.hpp"

namespace quillora::desktop {

// The overlays that open and close as a whole.
enum class Overlay : std::uint8_t { Shortcuts, Settings, About, AddShow };

// Overlays and focus: which overlay is open (shortcuts, settings, about, a context menu, the
// add-show row), the settings overlay's focused row, an unsubscribe that waits for its second
// press, the first press of "g g" and a focus that returns to the root on the next frame. It is a
// private member of the class OverlaysRoom (src/shell/overlays_room.hpp), the only code that
// calls the writers below; everything else reads it through `Desktop::overlays()`.
class OverlaysRecord {
  public:
    using Clock = std::chrono::steady_clock;

    // ---- reads ----
    // The keyboard goes back to the root on the next frame.
    bool focus_root_pending() const { return focus_root_pending_; }
    bool shortcuts_open() const { return shortcuts_open_; }
    bool settings_open() const { return settings_open_; }
    std::size_t settings_row() const { return settings_row_; }
    bool about_open() const { return about_open_; }
    bool add_show_open() const { return add_show_open_; }
    bool is_open(Overlay overlay) const { return flag_of(*this, overlay); }
    const std::optional<ContextMenu>& context_menu() const { return context_menu_; }
    // The show whose Unsubscribe was pressed once.
    const std::optional<std::string>& pending_unsubscribe() const { return pending_unsubscribe_; }
    const std::optional<Clock::time_point>& last_g_press_at() const { return last_g_press_at_; }

    // ---- writers ----
    void open_overlay(Overlay overlay) { flag(overlay) = true; }
    void close_overlay(Overlay overlay) { flag(overlay) = false; }
    void toggle_overlay(Overlay overlay) { flag(overlay) = !flag(overlay); }
    // Gives the keyboard back to the root on the next frame, or takes that back.
    void return_focus_to_root(bool pending) { focus_root_pending_ = pending; }
    void focus_settings_row(std::size_t row) { settings_row_ = row; }
    void open_context_menu(ContextMenu menu) { context_menu_ = std::move(menu); }
    void close_context_menu() { context_menu_.reset(); }
    void highlight_menu_item(std::size_t index) {
        if (context_menu_) context_menu_->highlighted = index;
    }
    void ask_unsubscribe(std::string show_id) { pending_unsubscribe_ = std::move(show_id); }
    void forget_unsubscribe() { pending_unsubscribe_.reset(); }
    // The first press of "g g", and its end.
    void note_g_press(Clock::time_point at) { last_g_press_at_ = at; }
    void forget_g_press() { last_g_press_at_.reset(); }

  private:
    bool& flag(Overlay overlay) { return flag_of(*this, overlay); }
    // The field that says whether `overlay` is open, const or not as the record is.
    template <typename Self>
    static auto flag_of(Self& self, Overlay overlay) -> decltype((self.shortcuts_open_)) {
        switch (overlay) {
            case Overlay::Shortcuts:
                return self.shortcuts_open_;
            case Overlay::Settings:
                return self.settings_open_;
            case Overlay::About:
                return self.about_open_;
            case Overlay::AddShow:
                break;
        }
        return self.add_show_open_;
    }

    bool focus_root_pending_ = false;
    bool shortcuts_open_ = false;
    bool settings_open_ = false;
    std::size_t settings_row_ = 0;
    bool about_open_ = false;
    std::optional<ContextMenu> context_menu_;
    std::optional<std::string> pending_unsubscribe_;
    bool add_show_open_ = false;
    std::optional<Clock::time_point> last_g_press_at_;
};

}  // namespace quillora::desktop
