// The keyboard model of the settings overlay: the rows of the sync section and the libraries
// panel as they stand now, one focus index over the settings rows, those rows and the footer,
// and what the activation key does on each row.

#include <algorithm>

#include "quillora/desktop/desktop.hpp"
#include "settings_room.hpp"
#include "shell/overlays_room.hpp"
#include "sync/sync_room.hpp"

namespace quillora::desktop {

namespace {

// The control the keyboard is on in a row of the sync section, as the section draws it.
std::string_view sync_row_control(SyncRow row) {
    // The names have to equal the ids the drawn controls carry, because move_settings_focus
    // scrolls to a child by this name. They are literals, so the returned view stays valid.
    switch (row) {
        case SyncRow::TurnOn:
            return "sync-turn-on";
        case SyncRow::PasteToggle:
            return "sync-paste-toggle";
        case SyncRow::DeviceIdField:
            return "sync-paste-device-wrap";
        case SyncRow::DeviceTokenField:
            return "sync-paste-wrap";
        case SyncRow::ConnectPasted:
            return "sync-paste-connect";
        case SyncRow::AdvancedToggle:
            return "sync-advanced-toggle";
        case SyncRow::OpenAgain:
            return "sync-open-again";
        case SyncRow::CancelConnect:
            return "sync-cancel-connect";
        case SyncRow::ManageAccount:
            return "sync-manage-account";
        case SyncRow::ServerField:
            return "sync-server-input-wrap";
        case SyncRow::CodeField:
            return "sync-code-input-wrap";
        case SyncRow::SignIn:
            return "sync-sign-in-button";
        case SyncRow::SyncNow:
            return "sync-now-button";
        case SyncRow::TurnOff:
            return "sync-turn-off";
    }
    // For a value outside the cases, the section as a whole stands in for the control.
    return kSyncSectionId;
}

// The control the keyboard is on in a row of the libraries panel, as the panel draws it.
std::string library_row_control(const LibraryRow& row) {
    using Kind = LibraryRow::Kind;
    // Rows that belong to a library carry its id in the name, which is why this returns a string
    // and not a view: Remove for the id "a1" gives "library-remove-a1".
    switch (row.kind) {
        case Kind::NameField:
            return "library-name-wrap";
        case Kind::Create:
            return "library-create";
        case Kind::Rename:
            return "library-rename-apply";
        case Kind::Open:
            return "library-switch-" + row.library_id;
        case Kind::BeginRename:
            return "library-rename-" + row.library_id;
        case Kind::Remove:
            return "library-remove-" + row.library_id;
        case Kind::OpenServer:
            return "library-open-" + row.library_id;
    }
    return std::string(kLibrariesPanelId);
}

}  // namespace

// Builds the rows from the settings record at each call, so an index is good only for the list it
// was taken from. Two libraries and one server-only library give 3 + 2 * 3 + 1 = 10 rows, with the
// second library's Open at index 6.
std::vector<LibraryRow> SettingsRoom::library_rows() const {
    using Kind = LibraryRow::Kind;
    // The name field has to stay first: activate_settings_row reaches it by the index of the first
    // library row.
    std::vector<LibraryRow> rows{{Kind::NameField, {}}, {Kind::Create, {}}, {Kind::Rename, {}}};
    for (const auto& library : settings_.libraries().libraries) {
        rows.push_back({Kind::Open, library.id});
        rows.push_back({Kind::BeginRename, library.id});
        rows.push_back({Kind::Remove, library.id});
    }
    for (const auto& server : settings_.libraries().server_only)
        rows.push_back({Kind::OpenServer, server.id});
    return rows;
}

// Starts with the first row in both the stored index and the scroll position, and gives the
// keyboard to the record's own focus handle, not to a text field.
void SettingsRoom::open_settings() {
    desktop_.overlays_room().open(Overlay::Settings);
    desktop_.sync_room().check_pairing();
    desktop_.overlays_room().focus_settings_row(0);
    focus_.settings_scroll().scroll_to_item(0, ui::ScrollStrategy::Top);
    focus_.focus_handle().focus(window_);
    desktop_.notify();
}

void SettingsRoom::open_about() {
    desktop_.overlays_room().close(Overlay::Settings);
    desktop_.overlays_room().open(Overlay::About);
    // Only the vertical offset is reset, so the credits start at the top even if they were
    // scrolled when last shown.
    focus_.about_scroll().set_offset({focus_.about_scroll().offset().x, 0});
    focus_.focus_handle().focus(window_);
    desktop_.notify();
}

// One index runs over everything: first the settings rows, then the sync rows, the library rows
// and last the footer. With N settings rows, 2 sync rows and 10 library rows, sync is N to N+1,
// the libraries N+2 to N+11 and the footer N+12. The stored index moves first; scrolling and
// keyboard focus then follow it.
void SettingsRoom::move_settings_focus(bool forward) {
    const auto syncs = desktop_.sync_room().sync_rows();
    const auto libs = library_rows();
    const std::size_t footer = kSettingsRowCount + syncs.size() + libs.size();
    const std::size_t row = overlays_.settings_row();
    if (forward) {
        // Stops at the footer instead of wrapping to the top.
        desktop_.overlays_room().focus_settings_row(std::min(row + 1, footer));
    } else if (row > 0) {
        desktop_.overlays_room().focus_settings_row(row - 1);
    }
    // Read back after the move and limited again, as rows may have gone since the index was stored
    // and a step up from there can still lie past the footer.
    const std::size_t focus = std::min(overlays_.settings_row(), footer);
    const TextInput* field = nullptr;
    // The control the keyboard comes to is brought into view, not only its section: a section
    // taller than the body would leave it past the body's edge.
    if (focus < kSettingsRowCount) {
        // The settings rows are scrolled to by position, so their index has to match that of the
        // item in the scrolled body.
        focus_.settings_scroll().scroll_to_item(focus);
    } else if (focus < kSettingsRowCount + syncs.size()) {
        focus_.settings_scroll().scroll_to_child(
            std::string(sync_row_control(syncs[focus - kSettingsRowCount])));
        // Rows with a text input set field; the others leave it null, and the keyboard then goes
        // to the shared handle below.
        switch (syncs[focus - kSettingsRowCount]) {
            case SyncRow::DeviceIdField:
                field = focus_.device_id_input().get();
                break;
            case SyncRow::DeviceTokenField:
                field = focus_.device_token_input().get();
                break;
            case SyncRow::ServerField:
                field = focus_.server_input().get();
                break;
            case SyncRow::CodeField:
                field = focus_.sign_in_code_input().get();
                break;
            default:
                break;
        }
    } else if (focus < footer) {
        // Both earlier groups are subtracted to get the position within libs.
        focus_.settings_scroll().scroll_to_child(
            library_row_control(libs[focus - kSettingsRowCount - syncs.size()]));
        if (libs[focus - kSettingsRowCount - syncs.size()].kind == LibraryRow::Kind::NameField) {
            field = focus_.library_name_input().get();
        }
    } else {
        focus_.settings_scroll().scroll_to_child(kSettingsFooterId);
    }
    // The keyboard follows the row, so typing reaches a field as soon as its row is chosen. The
    // other branch matters as much: without it the field just left would go on taking the keys.
    if (field) {
        field->focus_handle().focus(window_);
    } else {
        focus_.focus_handle().focus(window_);
    }
    desktop_.notify();
}

// Finds the group the stored index falls in, as move_settings_focus does, and runs that row's
// action. An index among the settings rows matches no group here, so the call only asks for a
// redraw.
void SettingsRoom::activate_settings_row() {
    const auto syncs = desktop_.sync_room().sync_rows();
    const std::size_t focus = overlays_.settings_row();
    if (focus >= kSettingsRowCount && focus < kSettingsRowCount + syncs.size()) {
        desktop_.sync_room().activate_sync_row(syncs[focus - kSettingsRowCount]);
    }
    const std::size_t first_library_row = kSettingsRowCount + syncs.size();
    const auto libs = library_rows();
    if (focus >= first_library_row && focus < first_library_row + libs.size()) {
        const LibraryRow row = libs[focus - first_library_row];
        // Moves the stored row and the keyboard together, so that the next arrow key starts from
        // the name field and not from the row that was pressed.
        const auto focus_name_field = [&] {
            desktop_.overlays_room().focus_settings_row(first_library_row);
            focus_.library_name_input()->focus_handle().focus(window_);
        };
        switch (row.kind) {
            // Activating the name field has no action of its own.
            case LibraryRow::Kind::NameField:
                break;
            case LibraryRow::Kind::Create:
                create_library();
                break;
            case LibraryRow::Kind::Rename:
                rename_library();
                break;
            case LibraryRow::Kind::Open:
            case LibraryRow::Kind::OpenServer:
                open_library(row.library_id);
                break;
            case LibraryRow::Kind::BeginRename:
                begin_library_rename(row.library_id);
                focus_name_field();
                break;
            case LibraryRow::Kind::Remove: {
                // Read before the call, since remove_library may change which removal is pending
                // and the first press could then pass for the second.
                const bool armed = settings_.library_remove_pending() == row.library_id;
                remove_library(row.library_id);
                // The first press asks for the name to be typed in the field.
                if (!armed) focus_name_field();
                break;
            }
        }
    }
    // Counted afresh, because the action above may have added or taken away sync or library rows.
    const std::size_t footer =
        kSettingsRowCount + desktop_.sync_room().sync_rows().size() + library_rows().size();
    if (focus == footer) {
        open_about();
        // open_about has already closed the settings and asked for a redraw, so the clamp below is
        // left out.
        return;
    }
    // The index is read again, as the action may have moved it to the name field, and is held to
    // the new count: if the footer drops from 20 to 17 while the index is 19, it becomes 17.
    desktop_.overlays_room().focus_settings_row(std::min(overlays_.settings_row(), footer));
    desktop_.notify();
}

}  // namespace quillora::desktop
