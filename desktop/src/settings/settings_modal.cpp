// The settings overlay as drawn: one modal with the seven settings rows under their headings,
// the sync section, the libraries panel and the footer link to the about view.

#include <fmt/format.h>

#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/settings_widgets.hpp"
#include "settings_room.hpp"
#include "sync/sync_room.hpp"

namespace quillora::desktop {

namespace {

namespace style = settings_style;
using ui::div;
using ui::px;

// flex_none keeps the thin line from being squeezed away when the column is short of room.
ui::Element divider(const Theme& theme) {
    return div().flex_none().w_full().h(px(style::border_width)).bg(theme.border);
}

}  // namespace

// One focus index runs through the whole overlay: settings rows, then sync rows, library rows and
// the footer link. With 7 settings rows, 3 sync rows and 5 library rows, the sync section has 7 to
// 9, the libraries 10 to 14 and the footer 15. The counts are taken afresh on each drawing, so the
// boundaries move with the lists.
ui::Element SettingsRoom::render_settings(float window_height) const {
    const Theme& t = settings_.theme();
    const auto rows = settings_rows();
    const auto syncs = desktop_.sync_room().sync_rows();
    const auto libs = library_rows();
    const std::size_t focus = overlays_.settings_row();
    const std::size_t first_library = kSettingsRowCount + syncs.size();
    const std::size_t footer = first_library + libs.size();
    std::optional<LibraryRow> focused_library;
    // The range test also guards the unsigned subtraction; with the counts above, focus 12 gives
    // libs[2].
    if (focus >= first_library && focus < footer) focused_library = libs[focus - first_library];

    ui::Element body = div().id("global-settings-body").gap(style::medium_gap);
    body.track_scroll(focus_.settings_scroll());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ui::Element row =
            render_setting_row(rows[i], i == focus, t, desktop_, style::settings_label_width);
        // The headings hang on position: row 0 stands alone under Appearance, and the rows after
        // it follow the Playback heading added here. Reordering settings_rows() changes which row
        // falls under which heading.
        if (i == 0) {
            body.child(div()
                           .flex_col()
                           .gap(style::medium_gap)
                           .child(section_heading("Appearance", t))
                           .child(std::move(row))
                           .child(divider(t))
                           .child(section_heading("Playback", t)));
        } else {
            body.child(std::move(row));
        }
    }
    body.child(divider(t));
    // The sync section; its rows are walked by the keyboard like the others.
    std::optional<SyncRow> focused_sync;
    if (focus >= kSettingsRowCount && focus < first_library) {
        // Left empty when the focus is elsewhere, which tells the section to mark no row.
        focused_sync = syncs[focus - kSettingsRowCount];
    }
    body.child(desktop_.sync_room().render_sync_section(focused_sync));
    body.child(divider(t));
    body.child(render_libraries_panel(focused_library));
    body.child(divider(t));

    std::weak_ptr<Desktop> weak = desktop_.weak_self();
    OptionChip about{"settings-about", "About Quillora", false, [weak] {
                         if (const auto d = weak.lock()) d->settings_room().open_about();
                     }};
    // The footer is the last stop of the index, directly after the last library row, or after the
    // sync rows when there are no library rows.
    ui::Element about_chip = option_chip_element(about, focus == footer, t, desktop_, false);
    if (focus == footer) about_chip.border_color(style::focus_color(t));
    body.child(div()
                   .id(kSettingsFooterId)
                   .flex_row()
                   .items_center()
                   .gap(style::small_gap)
                   .child(std::move(about_chip))
                   .child(div()
                              .text_size(style::text_size)
                              .text_color(t.dark_foreground)
                              .child(ui::text("Version 0.2.3 \u00B7 licences and credits"))));

    // The body is moved into the parts, so its children must all have been added by now.
    // Designated initialisers have to follow the order in which ModalParts declares its members.
    ModalParts parts{
        .backdrop_id = "global-settings-backdrop",
        .modal_id = "global-settings-modal",
        .close_id = "close-global-settings",
        .title =
            div().text_size(style::title_size).text_color(t.foreground).child(ui::text("Settings")),
        .body = std::move(body),
        .hints = render_key_hints("Esc", t),
        .overlay = Overlay::Settings,
        .window_height = window_height,
    };
    return modal_frame(std::move(parts), desktop_);
}

}  // namespace quillora::desktop
