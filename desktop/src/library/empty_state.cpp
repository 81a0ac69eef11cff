// The panel of a view without episodes: a title, a hint and the buttons that lead somewhere
// useful. It depends on the view, on whether any show is subscribed and, on a show page filtered
// to Current, on whether the show has episodes at all.

#include <algorithm>

#include "library/library_room.hpp"
#include "library/library_view.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/elements.hpp"
#include "quillora/desktop/icons.hpp"

namespace quillora::desktop {

namespace {

using ui::div;
using ui::px;

constexpr float kIconSize = 14;
// For the single icon above the title when no show is subscribed; kIconSize is for the icons
// inside buttons.
constexpr float kPanelIconSize = 24;

using PanelAction = std::function<void(Desktop&, ui::Window&)>;

// The button holds only a weak pointer, so an element still around does not keep the desktop
// alive, and a click after the desktop is gone runs no action. Without an icon, pass std::nullopt.
ui::Element panel_button(const Theme& theme, std::weak_ptr<Desktop> weak, std::string id,
                         std::optional<Icon> icon, std::string label, PanelAction action) {
    ButtonStyle style;
    style.padding_y = 6;
    style.padding_x = 12;
    style.radius = 6;
    style.border_width = 1;
    style.border_color = theme.border;
    style.text_size = 12.5f;
    style.text_color = theme.foreground;
    style.hover = ui::hovered().bg(theme.foreground_05);
    style.icon_color = theme.dark_foreground;
    style.icon_size = kIconSize;
    style.label = ButtonLabel::NoWrap;
    style.shrinks = true;
    return button(theme, style, std::move(id), icon, std::move(label))
        .on_click([weak = std::move(weak), action = std::move(action)](const ui::ClickEvent&,
                                                                       ui::EventContext& context) {
            // Done before the desktop is looked up, so the click stays with the button even when
            // there is no desktop left to act on.
            context.stop_propagation();
            if (const auto desktop = weak.lock()) {
                action(*desktop, context.window());
                // Comes after the action, so that what is drawn next includes its changes; the
                // actions passed in need not notify for themselves.
                desktop->notify();
            }
        });
}

}  // namespace

// Asks the listed episodes of the show rather than the rows in view, which is how a show with all
// its episodes filtered out is told from one with none. Without a selected show the answer is
// false.
bool LibraryView::show_has_listed_episodes() const {
    const auto& show = lists_.selected_show();
    return show && !lists_.episodes().of_show(*show).empty();
}

// The first matching case wins, in this order: the Continue view, a show page whose filter hides
// its episodes, any other view with at least one subscription, and last no subscriptions at all.
// So an empty queue reads "Queue is empty" only when a show is subscribed; with none it gets the
// "No podcasts subscribed" panel, while Continue reads the same either way. Each case moves the
// panel out and returns, so it is used once.
ui::Element LibraryView::render_empty_state() const {
    std::weak_ptr<Desktop> weak = desktop_.weak_self();
    ui::Element panel = div()
                            .id("empty-state")
                            .flex_col()
                            .items_center()
                            .justify_center()
                            .gap(12)
                            .p(24)
                            .size_full()
                            .text_size(13.5f);
    auto title = [&](std::string text) {
        return ui::text(std::move(text))
            .id("empty-title")
            .text_color(settings_.theme().foreground)
            .text_size(15);
    };
    auto hint = [&](std::string text) {
        return ui::text(std::move(text))
            .id("empty-hint")
            .text_color(settings_.theme().dark_foreground);
    };
    // Captures nothing, so the two panels that offer it can each take a copy.
    auto add_podcast = [](Desktop& desktop, ui::Window&) {
        desktop.library_room().open_add_show();
    };

    if (lists_.view() == View::Continue) {
        return std::move(panel)
            .child(hint("Nothing in progress"))
            .child(panel_button(settings_.theme(), weak, "empty-continue-sources", std::nullopt,
                                "Go to Sources", [](Desktop& desktop, ui::Window& window) {
                                    // No show is passed, so Sources opens on its list of shows
                                    // rather than on one show's page.
                                    desktop.library_room().open_view(View::Sources, std::nullopt);
                                    desktop.focus_state().focus_handle().focus(window);
                                }));
    }
    // All four conditions are needed: a show with 0 listed episodes falls through to the text
    // about a feed without playable episodes, even when filtered to Current.
    if (lists_.view() == View::Sources && lists_.selected_show() && lists_.current_filter() &&
        show_has_listed_episodes()) {
        // The show has episodes, none of them current: say where they are rather than that the
        // feed published none.
        return std::move(panel)
            .child(title("No current episodes"))
            .child(hint("Every episode of this show is archived or played. Choose All (c) to "
                        "see them."))
            .child(panel_button(settings_.theme(), weak, "empty-show-all", std::nullopt,
                                "Show all episodes", [](Desktop& desktop, ui::Window&) {
                                    // The command is a toggle; it leads to All because this panel
                                    // is built only while the Current filter is on.
                                    desktop.run_command(Command::ToggleCurrentAll);
                                }));
    }
    if (!lists_.subscriptions().empty()) {
        // These defaults stand for the views not named below and for Sources without a selected
        // show. Queue and Saved replace both strings, a show page only the hint, so its heading
        // stays "No episodes".
        std::string heading = "No episodes";
        std::string text = "Refresh your feeds or subscribe to another podcast.";
        if (lists_.view() == View::Queue) {
            heading = "Queue is empty";
            text = "Select an episode and add it to your queue.";
        } else if (lists_.view() == View::Saved) {
            heading = "No saved episodes";
            text = "Save episodes you want to revisit later.";
        } else if (lists_.view() == View::Sources && lists_.selected_show()) {
            text = "This feed has not published any playable episodes.";
        }
        return std::move(panel)
            .child(title(std::move(heading)))
            .child(hint(std::move(text)))
            .child(panel_button(settings_.theme(), weak, "empty-secondary-add-podcast", Icon::Plus,
                                "Add a podcast", add_podcast));
    }
    return std::move(panel)
        .child(icon_svg(Icon::Podcast, settings_.theme().dark_foreground, kPanelIconSize))
        .child(title("No podcasts subscribed"))
        .child(hint("Subscribe to an RSS feed or import an OPML file to start listening."))
        .child(div()
                   .flex_row()
                   .gap(8)
                   .child(panel_button(settings_.theme(), weak, "empty-add-podcast", Icon::Plus,
                                       "Add a podcast", add_podcast))
                   .child(panel_button(settings_.theme(), weak, "empty-import-opml", Icon::Import,
                                       "Import OPML", [](Desktop& desktop, ui::Window&) {
                                           // The import runs as its command does, with its file
                                           // prompt.
                                           desktop.run_command(Command::ImportOpml);
                                       })));
}

}  // namespace quillora::desktop
