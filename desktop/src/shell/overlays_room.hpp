#pragma once

// Which overlay is open, as a room of its own: the shortcuts, settings and about overlays and the
// add-show row, the context menu with its highlighted item, the settings overlay's focused row,
// an unsubscribe that waits for its second press, the first press of "g g", and a keyboard that
// goes back to the root on the next frame. The shell's commands and keys, the settings, the
// player bar's sleep-timer menu and the library's unsubscribe ask it for these changes through
// the functions below; everything reads it through `Desktop::overlays()`.
//
// Only this class writes the record. A line elsewhere that tries, such as
//     d.overlays().close_context_menu();
// does not compile: `Desktop::overlays()` and `state()` hand out a const reference, and the
// record is a private member (desktop/tests/room_guards checks both).

#include <cstddef>
#include <string>
#include <utility>

#include "quillora/desktop/context_menu.hpp"
#include "quillora/desktop/overlays_record.hpp"

namespace quillora::desktop {

namespace testing {
struct TestSeam;
}  // namespace testing

class OverlaysRoom {
  public:
    using Clock = OverlaysRecord::Clock;

    OverlaysRoom() = default;
    OverlaysRoom(const OverlaysRoom&) = delete;
    OverlaysRoom& operator=(const OverlaysRoom&) = delete;

    const OverlaysRecord& state() const { return overlays_; }

    // ---- the overlays that open and close as a whole ----
    void open(Overlay overlay) { overlays_.open_overlay(overlay); }
    void close(Overlay overlay) { overlays_.close_overlay(overlay); }
    void toggle(Overlay overlay) { overlays_.toggle_overlay(overlay); }
    // The settings overlay's keys and the sections it opens at move its focused row.
    void focus_settings_row(std::size_t row) { overlays_.focus_settings_row(row); }

    // ---- the keyboard ----
    // A field or an overlay that is done with the keyboard: the root takes it on the next frame.
    void return_keyboard_to_root() { overlays_.return_focus_to_root(true); }
    // A field that takes the keyboard itself (the add-show row) keeps it after all.
    void keep_keyboard_in_field() { overlays_.return_focus_to_root(false); }
    // The frame gave the root the keyboard.
    void root_took_keyboard() { overlays_.return_focus_to_root(false); }

    // ---- the context menu ----
    // Opens a menu with its first item highlighted; an Unsubscribe pressed once in another menu
    // is forgotten.
    void open_menu(ContextMenu menu) {
        overlays_.forget_unsubscribe();
        overlays_.open_context_menu(std::move(menu));
    }
    // Closes the menu, and with it an Unsubscribe that waits for its second press.
    void close_menu() {
        overlays_.close_context_menu();
        overlays_.forget_unsubscribe();
    }
    void highlight_menu_item(std::size_t index) { overlays_.highlight_menu_item(index); }

    // ---- Unsubscribe's two presses ----
    void ask_unsubscribe(std::string show_id) { overlays_.ask_unsubscribe(std::move(show_id)); }
    void forget_unsubscribe() { overlays_.forget_unsubscribe(); }

    // ---- the first press of "g g", and its end ----
    void note_g_press(Clock::time_point at) { overlays_.note_g_press(at); }
    void forget_g_press() { overlays_.forget_g_press(); }

  private:
    // The tests open overlays and menus as their keys leave them.
    friend struct testing::TestSeam;

    OverlaysRecord overlays_;
};

}  // namespace quillora::desktop
