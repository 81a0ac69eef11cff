// The one-line bar at the bottom of the window: what runs in the background, the latest notice or
// error, a sync warning when sync needs the user, and the palette and shortcuts buttons.

#include <fmt/format.h>

#include <cmath>

#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/display_text.hpp"
#include "quillora/desktop/elements.hpp"
#include "quillora/desktop/icons.hpp"
#include "quillora/desktop/overlays.hpp"
#include "settings/settings_room.hpp"
#include "shell/shell_room.hpp"
#include "status_room.hpp"

namespace quillora::desktop {

namespace {

using ui::div;
using ui::px;

constexpr float kIconSize = 12;
// How long the network must have been failing before the bar says so. Compared in whole seconds,
// so 179.9 s counts as 179 and stays quiet, while 180 s warns.
constexpr auto kUnreachableAfter = std::chrono::seconds(180);

// The last line of a text, without a carriage return before its line feed; none for a text
// without a line.
std::optional<std::string> last_line(std::string_view text) {
    // Only an empty text gives none. A text that is a single line feed has one line, an empty one,
    // and gives an empty string.
    if (text.empty()) return std::nullopt;
    // Drops just one closing line feed, so that "a\nb\r\n" gives "b" and not the empty rest after
    // it. With two at the end, as in "a\n\n", the last line is the empty one.
    if (text.ends_with('\n')) text.remove_suffix(1);
    const std::size_t start = text.rfind('\n');
    std::string_view line = start == std::string_view::npos ? text : text.substr(start + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return std::string(line);
}

// The zero minimum width on the row and on the text's box lets both shrink below the length of the
// text, which is what gives truncate something to cut when the bar is tight.
ui::Element icon_and_text(Icon icon, Rgba icon_color, std::string text, Rgba text_color) {
    return div()
        .flex_row()
        .items_center()
        .gap(4)
        .min_w_0()
        .child(icon_svg(icon, icon_color, kIconSize))
        .child(div().min_w_0().text_color(text_color).child(ui::text(std::move(text)).truncate()));
}

}  // namespace

// Steps at 1024 and 1024 * 1024, with MB as the largest unit: 1023 gives "1023 B", 1536 gives "2
// KB", 5242880 gives "5.0 MB", and 1073741824 gives "1024.0 MB". KB are rounded to whole numbers,
// so one byte short of a megabyte reads "1024 KB".
std::string byte_size_text(std::uint64_t bytes) {
    if (bytes < 1024) return fmt::format("{} B", bytes);
    if (bytes < 1024 * 1024) {
        return fmt::format("{} KB", static_cast<std::uint64_t>(
                                        std::nearbyint(static_cast<double>(bytes) / 1024.0)));
    }
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0);
}

// The records passed in are const to this room, which only reads them. The one it changes is
// status_, with the notice and the error line, and that is not passed in.
StatusRoom::StatusRoom(Desktop& desktop, const SettingsRecord& settings,
                       const WorkersRecord& workers, const SearchRecord& search,
                       const PlaybackRecord& playback, const SyncRecord& sync)
    : desktop_(desktop),
      settings_(settings),
      workers_(workers),
      search_(search),
      playback_(playback),
      sync_(sync) {}

// The left of the bar: what runs in the background (feed fetches, downloads).
ui::Element StatusRoom::render_activity() const {
    ui::Element left = div().flex_row().items_center().gap(12).flex_1().min_w_0().overflow_hidden();
    // One text at a time, the first that applies. A notice therefore waits behind running work:
    // with a notice set and 3 feeds being fetched, the bar reads "Refreshing 3 feeds…", and the
    // notice shows once fetches, artwork and directory search are over.
    if (workers_.feed_fetches_in_flight() > 0) {
        left.child(
            icon_and_text(Icon::Refresh, settings_.theme().dark_foreground,
                          fmt::format("Refreshing {} {}\u2026", workers_.feed_fetches_in_flight(),
                                      workers_.feed_fetches_in_flight() == 1 ? "feed" : "feeds"),
                          settings_.theme().light_foreground));
    } else if (workers_.artwork_fetching()) {
        left.child(icon_and_text(Icon::Artwork, settings_.theme().dark_foreground,
                                 "Caching artwork\u2026", settings_.theme().light_foreground));
    } else if (search_.search() && search_.search()->directory_search_running) {
        left.child(icon_and_text(Icon::Search, settings_.theme().dark_foreground,
                                 "Searching podcast directory\u2026",
                                 settings_.theme().light_foreground));
    } else if (status_.notice()) {
        left.child(div()
                       .min_w_0()
                       .text_color(settings_.theme().dark_foreground)
                       .child(ui::text(*status_.notice()).truncate()));
    } else {
        left.child(div().text_color(settings_.theme().muted).child(ui::text("Ready")));
    }
    // What the left of the bar tells, save "Ready", is read out once as it changes.
    if (ui::accessibility_active() && left.text_content() != "Ready") {
        // Decided before the download segment is added below, so the comparison sees the chosen
        // text alone. A bar where nothing but a download runs still reads "Ready" here and does
        // not take the role.
        left.accessible_role(ui::AccessibleRole::Status);
    }

    // Outside the chain above, so downloads show beside whichever text was chosen, "Ready"
    // included.
    if (!workers_.downloading_ids().empty()) {
        // The number is left out for a single download: one reads "Downloading", three read
        // "Downloading 3".
        const std::string label =
            workers_.downloading_ids().size() == 1
                ? std::string("Downloading")
                : fmt::format("Downloading {}", workers_.downloading_ids().size());
        ui::Element segment =
            div()
                .id("status-downloads")
                .flex_row()
                .items_center()
                .gap(4)
                .child(icon_and_text(Icon::Download, settings_.theme().dark_foreground, label,
                                     settings_.theme().light_foreground));
        // Read once, so the bar's fill and the figures next to it come from the same moment.
        const auto sum = workers_.download_progress()->summary();
        auto bytes = [&](std::string text) {
            return div()
                .font_family(settings_.theme().mono_font_family)
                .text_color(settings_.theme().dark_foreground)
                .child(ui::text(std::move(text)));
        };
        // With a known total the segment has a track and both sizes. Without one it shows just the
        // bytes so far, and nothing until the first have arrived.
        if (sum.total) {
            // The share of the track that is filled: 3 MB of 12 MB is 0.25, or 22 of its 88 px.
            // The cap keeps the fill within the track when more arrives than the total announced.
            const float fraction =
                std::min(static_cast<float>(sum.downloaded) / static_cast<float>(*sum.total), 1.0f);
            segment.child(div()
                              .id("status-download-track")
                              .w(px(88))
                              .h(px(4))
                              .rounded_full()
                              .bg(settings_.theme().foreground_tint)
                              .overflow_hidden()
                              .child(div()
                                         .id("status-download-fill")
                                         .h_full()
                                         .w(ui::frac(fraction))
                                         .bg(settings_.theme().accent)));
            segment.child(bytes(fmt::format("{} / {}", byte_size_text(sum.downloaded),
                                            byte_size_text(*sum.total))));
        } else if (sum.downloaded > 0) {
            segment.child(bytes(byte_size_text(sum.downloaded)));
        }
        left.child(std::move(segment));
    }
    return left;
}

// The right of the bar's message: the last line of the error line (or of the player's error),
// else the notice.
ui::Element StatusRoom::render_message() const {
    std::weak_ptr<Desktop> weak = desktop_.weak_self();
    ui::Element right = div().flex_row().items_center().gap(8).min_w_0().overflow_hidden();
    // The error line goes before the player's error, which shows only while there is no error
    // line. Which of the two it was also decides below whether Dismiss is offered.
    const bool from_error_line = status_.error_line().has_value();
    const std::optional<std::string>& source =
        from_error_line ? status_.error_line() : playback_.playback().error;
    if (source) {
        // An empty error text has no last line, and then neither the alert nor Dismiss is drawn.
        if (auto line = last_line(*source)) {
            right.child(icon_and_text(Icon::Alert, settings_.theme().red, std::move(*line),
                                      settings_.theme().red)
                            .id("status-error")
                            .accessible_role(ui::AccessibleRole::Alert));
            // Dismiss acts on the error line alone. The player's error belongs to the playback
            // record, which this room does not change, so it gets no button.
            if (from_error_line) {
                right.child(div()
                                .id("dismiss-status-error")
                                .flex_none()
                                .p_y(2)
                                .p_x(4)
                                .rounded(3)
                                .text_color(settings_.theme().dark_foreground)
                                .cursor_pointer()
                                .hover(ui::StyleRefinement()
                                           .bg(settings_.theme().foreground_05)
                                           .text_color(settings_.theme().foreground))
                                .on_click([weak](const ui::ClickEvent&, ui::EventContext&) {
                                    // The handler holds the root view weakly, so a click that
                                    // comes after the view is gone does nothing.
                                    if (const auto desktop = weak.lock())
                                        desktop->status_room().dismiss_error();
                                })
                                .child(ui::text("Dismiss")));
            }
        }
    }
    return right;
}

// Sync: a warning when the failure needs the user, else "Syncing…" while a pass runs.
std::optional<ui::Element> StatusRoom::render_sync_status() const {
    std::weak_ptr<Desktop> weak = desktop_.weak_self();
    std::optional<std::string> warning;
    // A pass that runs while nobody is signed in is not shown.
    bool syncing = sync_.sync_running() && sync_.sync_status().signed_in;
    if (sync_.last_sync_error()) {
        // Only these three kinds can set a warning. Any other failure leaves it unset, and the bar
        // goes on to "Syncing…" or nothing.
        switch (sync_.last_sync_error()->kind) {
            case SyncErrorKind::SignedOut:
                warning = "Signed out on the server. Sign in again.";
                break;
            case SyncErrorKind::UpdateRequired:
                warning = "Update Quillora to keep syncing.";
                break;
            case SyncErrorKind::Network: {
                // The executor's clock, the same one Desktop::now() reads, and not the system
                // clock directly.
                const auto now = desktop_.window().platform().executor().now();
                const bool long_failing =
                    sync_.sync_network_failing_since() &&
                    std::chrono::duration_cast<std::chrono::seconds>(
                        now - *sync_.sync_network_failing_since()) >= kUnreachableAfter;
                // A short network failure passes without a word, and so does a long one while
                // signed out. The failure must also have a recorded start, or its length is
                // unknown and it counts as short.
                if (sync_.sync_status().signed_in && long_failing)
                    warning = "Sync server unreachable.";
                break;
            }
            default:
                break;
        }
    }
    // The warning wins over a running pass, so it does not flicker away each time sync tries
    // again; it stays until the recorded error changes.
    if (warning) {
        return icon_and_text(Icon::Alert, settings_.theme().red, *warning, settings_.theme().red)
            .id("sync-status-warning")
            .flex_none()
            .cursor_pointer()
            .on_click([weak](const ui::ClickEvent&, ui::EventContext&) {
                if (const auto desktop = weak.lock()) desktop->settings_room().open_settings();
            });
    } else if (syncing) {
        return icon_and_text(Icon::Refresh, settings_.theme().dark_foreground, "Syncing\u2026",
                             settings_.theme().dark_foreground)
            .id("status-syncing")
            .flex_none();
    }
    return std::nullopt;
}

ui::Element StatusRoom::render() const {
    std::weak_ptr<Desktop> weak = desktop_.weak_self();

    ui::Element left = render_activity();
    ui::Element right = render_message();
    // Children are laid out in the order they are added: the error, then sync, then the two
    // buttons at the far right.
    if (auto sync = render_sync_status()) right.child(std::move(*sync));

    // One look for both buttons, so that they cannot drift apart.
    ButtonStyle look;
    look.padding_y = 3;
    look.padding_x = 8;
    look.gap = 4;
    look.radius = 4;
    look.border_width = 1;
    look.border_color = settings_.theme().border;
    look.fill = settings_.theme().foreground_04;
    look.text_size = 11;
    look.text_color = settings_.theme().light_foreground;
    look.hover = ui::StyleRefinement()
                     .bg(settings_.theme().foreground_09)
                     .text_color(settings_.theme().foreground);
    // The key label is looked up from the command and not written out here, so it follows the
    // shortcut table and the platform's way of naming keys.
    const auto button = [&](std::string id, std::string label, Command command) {
        return desktop::button(settings_.theme(), look, std::move(id), std::nullopt,
                               std::move(label),
                               platform_key_label(core::shortcuts::shortcut_hint(command)));
    };
    right.child(button("status-palette", "Palette", Command::CommandPalette)
                    .on_click([weak](const ui::ClickEvent&, ui::EventContext& context) {
                        // Keeps the click from going on to handlers of the elements around the
                        // button.
                        context.stop_propagation();
                        if (const auto desktop = weak.lock()) desktop->shell_room().open_palette();
                    }));
    right.child(button("status-shortcuts", "Shortcuts", Command::KeyboardShortcuts)
                    .on_click([weak](const ui::ClickEvent&, ui::EventContext& context) {
                        context.stop_propagation();
                        const auto desktop = weak.lock();
                        if (!desktop) return;
                        desktop->shell_room().toggle_shortcuts();
                        // Gives the keyboard to the root element, which tracks this handle in
                        // render_root, whether the toggle opened the shortcuts or closed them.
                        desktop->focus_state().focus_handle().focus(context.window());
                    }));

    // Takes a fixed height and does not shrink, while the body row above it takes up what is left
    // of the window. The left part grows and pushes the right part to the edge.
    return div()
        .id("status-bar")
        .flex_row()
        .flex_none()
        .h(px(32))
        .p_x(12)
        .items_center()
        .justify_between()
        .gap(12)
        .text_size(11)
        .bg(settings_.theme().darker_background)
        .border_t(1)
        .border_color(settings_.theme().border)
        .child(std::move(left))
        .child(std::move(right));
}

// If the player has an error too, it takes the place of the dismissed line in the next frame. The
// notify is what brings that frame: the poll asks for one only when it finds a change itself, and
// would not notice this one.
void StatusRoom::dismiss_error() {
    status_.clear_error();
    desktop_.notify();
}

}  // namespace quillora::desktop
