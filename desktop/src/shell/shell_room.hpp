#pragma once

// The shell as a room of its own: which pane has the keyboard, the window's text inputs, the
// root's focus handle and the scroll handles of every scrolling pane, with the moves a person
// makes between the panes and along their lists (the keys, the sidebar's clicks, the reveal of
// the active show). Other rooms give a pane the keyboard through `give_keyboard_to` and read the
// record through a const reference they are given (the views and tests through
// `Desktop::focus_state()`).
//
// Only this class writes the record. A line elsewhere that tries, such as
//     d.focus_state().focus_pane(Pane::Detail);
// does not compile: `Desktop::focus_state()` and `state()` hand out a const reference, and the
// record is a private member (desktop/tests/room_guards checks both).

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quillora/desktop/background.hpp"
#include "quillora/desktop/commands.hpp"
#include "quillora/desktop/context_menu.hpp"
#include "quillora/desktop/focus_record.hpp"
#include "quillora/desktop/library_lists_record.hpp"
#include "quillora/desktop/list_motion.hpp"
#include "quillora/desktop/overlays_record.hpp"
#include "quillora/desktop/playback_record.hpp"
#include "quillora/desktop/search_record.hpp"
#include "quillora/desktop/text_input.hpp"
#include "quillora/desktop/url_opener.hpp"
#include "quillora/ui/element.hpp"
#include "quillora/ui/window.hpp"

namespace quillora::desktop {

class Desktop;

class ShellRoom {
  public:
    // `desktop` asks for frames and reaches the rooms a move changes (the lists' selection, the
    // search results, Browse); the records are the ones the moves read: the lists (view, rows,
    // selection, layout) and the overlays; `url_opener` hands addresses to the browser. The
    // search, playback and detail records, of rooms made after this one, come by read_records.
    ShellRoom(Desktop& desktop, UrlOpener url_opener, const LibraryListsRecord& lists,
              const OverlaysRecord& overlays);
    ShellRoom(const ShellRoom&) = delete;
    ShellRoom& operator=(const ShellRoom&) = delete;

    const FocusRecord& state() const { return focus_; }
    // The records of the rooms made after this one that the moves and menus read: the search
    // results and the palette, the player's state, the detail's chapters. The window hands them
    // over as soon as those rooms are made, before anything is shown or run.
    void read_records(const SearchRecord& search, const PlaybackRecord& playback,
                      const DetailState& detail);

    // Puts a newly made text input in its place, as the window's construction does.
    void install_input(InputField field, std::shared_ptr<TextInput> input) {
        focus_.install_input(field, std::move(input));
    }

    // ---- the pane that has the keyboard ----
    // A press or a step of another room gives a pane the keyboard, as it is (no selection made).
    void give_keyboard_to(Pane pane) { focus_.focus_pane(pane); }
    // A press in a pane: it takes the keyboard (a frame is asked for when that changed it), and
    // the root takes the window's.
    void press_in_pane(Pane pane, ui::Window& window);
    // Moves the keyboard pane forward or backward, wrapping around when `cycle`.
    void move_pane_focus(bool forward, bool cycle);
    // Whether the window shows an episode detail that can take the keyboard.
    bool detail_pane_shown() const;
    // Gives the keyboard to the list when it sits on a detail that is not shown, so that the
    // next keys act on what a person sees.
    void keep_keys_on_shown_pane();
    // The detail's Back in a narrow window: the list shows again, with the keyboard.
    void close_narrow_detail();
    // A click in the detail gives it the keyboard.
    void focus_detail_pane();

    // ---- the selection ----
    // Applies a list motion to the focused pane.
    void move_selection(ListMotion motion, std::size_t page_size);
    // The show rows of the sidebar as (row index, show id), header rows counted.
    std::vector<std::pair<std::size_t, std::string>> sidebar_show_rows() const;
    // Scrolls the sidebar to the active show's row.
    void reveal_active_show();
    // A click on what plays selects its episode in the lists.
    void select_playing_episode();

    // ---- the sidebar's clicks ----
    // A view's row and a show's row (a right click opens its menu). The sidebar takes the
    // keyboard, which goes back to the root.
    void click_sidebar_view(View view, ui::Window& window);
    void click_sidebar_show(const std::string& show_id, ui::Window& window);
    void right_click_sidebar_show(std::string show_id, ui::Point anchor, ui::Window& window);

    // Closes the add-show row and puts the sources grid back at its first row of cards.
    void close_add_show();

    // ---- keys and commands ----
    // The root element's key-down and left-button mouse-up listeners.
    void on_key_down(const ui::KeyDownEvent& event, ui::EventContext& context);
    void on_mouse_up(const ui::MouseUpEvent& event, ui::EventContext& context);
    // What the root render attaches: a pane's press gives it the keyboard, unless an inner
    // element (a text field) took it; the root element's keys, button release and pointer moves
    // (which carry a seek-bar drag).
    ui::MouseDownListener focus_pane_on_press(Pane pane) const;
    void add_root_listeners(ui::Element& root) const;
    // Attaches the listeners of the application menu's actions to the root element.
    ui::Element add_action_listeners(ui::Element root) const;
    // Closes an overlay and gives the keyboard back to the root.
    void close_overlay(Overlay overlay);
    // The command that opens and closes the shortcuts overlay.
    void toggle_shortcuts();
    // Escape with no overlay open: closes the innermost of preview, show settings, search,
    // add-show row and narrow detail, else goes up a Browse category; then gives the keyboard
    // back to the root.
    void go_back();
    // A menu action's command: closes the context menu and the palette first.
    void dispatch_action(Command command);

    // ---- the context menu and the palette ----
    // Opens the context menu of the active or keyboard-selected show.
    void open_context_menu();
    // Opens the context menu of `show_id` at `anchor` (a right click on its row).
    void open_context_menu_at(std::string show_id, ui::Point anchor);
    // Closes an open context menu.
    void close_popup();
    // The items of the open context menu; empty when none is open.
    std::vector<ContextMenuItem> context_menu_items() const;
    // Runs the chosen item of the open context menu: the player sets the sleep timer, the
    // library acts on the show.
    void run_context_menu_item(const ContextMenuItem& item);
    // Closes the menus and the other overlays, and gives the palette's field the keyboard.
    void open_palette();
    // Closes the palette; the keyboard goes back to the root on the next frame.
    void close_palette();

  private:
    // Gives the keyboard to a pane and prepares the selection it acts on.
    void enter_pane(Pane next);
    // The steps of on_key_down: the keys of an open context menu and of the open palette, of a
    // focused text field, and the list motions; the last two say whether they used the key.
    void key_in_context_menu(const ui::Keystroke& keystroke);
    void key_in_palette(const ui::Keystroke& keystroke, ui::EventContext& context);
    bool key_in_text_field(const ui::Keystroke& keystroke, ui::EventContext& context);
    bool key_for_list_motion(const ui::Keystroke& keystroke, ui::EventContext& context);

    // The records read_records handed over.
    const SearchRecord& search_palette() const { return *search_; }
    const PlaybackRecord& playback_state() const { return *playback_; }
    const DetailState& detail() const { return *detail_; }

    Desktop& desktop_;
    const LibraryListsRecord& lists_;
    const OverlaysRecord& overlays_;
    const SearchRecord* search_ = nullptr;
    const PlaybackRecord* playback_ = nullptr;
    const DetailState* detail_ = nullptr;
    FocusRecord focus_;
};

}  // namespace quillora::desktop
