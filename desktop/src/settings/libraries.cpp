// Library management: opening (switching to) a library, creating, renaming and removing
// libraries, and the libraries panel of the settings.

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "detail/player_room.hpp"
#include "library/library_room.hpp"
#include "quillora/base/unicode.hpp"
#include "quillora/core/libraries/open_library.hpp"
#include "quillora/core/libraries/pairing.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/settings_widgets.hpp"
#include "root/status_room.hpp"
#include "settings_room.hpp"
#include "sync/sync_room.hpp"

namespace quillora::desktop {

namespace {

namespace fs = std::filesystem;
namespace style = settings_style;
using ui::div;

// The names under which a library remembers the view it was left on.
std::string_view page_name(View view) {
    // These strings are written into a library's entry by open_library and read back by
    // view_of_page, so the two functions must stay in step. A view named here but not tested there
    // would be reopened on Continue, and changing a string makes entries saved with the old one
    // fall back to Continue as well.
    switch (view) {
        case View::Continue:
            return "continue";
        case View::Queue:
            return "queue";
        case View::Saved:
            return "saved";
        case View::Sources:
            return "sources";
        case View::Browse:
            return "browse";
    }
    // Reached only by a value outside the enumerators above; it gives the same page that
    // view_of_page falls back to.
    return "continue";
}

// An absent page equals none of the literals, so it needs no test of its own and ends at Continue,
// as does text that is not recognised. The comparison is exact: "queue" gives View::Queue, while
// "Queue" gives View::Continue.
View view_of_page(const std::optional<std::string>& page) {
    if (page == "queue") return View::Queue;
    if (page == "saved") return View::Saved;
    if (page == "sources") return View::Sources;
    if (page == "browse") return View::Browse;
    return View::Continue;
}

// Used on both sides when remove_library compares the typed name with the entry's, so case and
// surrounding blanks don't matter: " My Shows " and "my shows" fold to the same text.
std::string folded_name(std::string_view name) {
    return base::to_lower(base::trim_white_space(name));
}

// Resolves symbolic links and relative parts as far as the path exists and keeps the rest as
// written, so a database file that is missing can still be compared. The error_code overloads
// report failure without throwing a filesystem error. When either path can't be resolved, both are
// compared by spelling alone, so that a resolved path is never set against an unresolved one.
bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ea;
    std::error_code eb;
    const fs::path ca = fs::weakly_canonical(a, ea);
    const fs::path cb = fs::weakly_canonical(b, eb);
    if (ea || eb) return a.lexically_normal() == b.lexically_normal();
    return ca == cb;
}

}  // namespace

// Everything that can refuse comes before settings_.open_library; up to that call an early return
// leaves the current library as it was. Nothing is returned to the caller, so one that must know
// whether the switch happened compares current_library_id() afterwards, as remove_library does.
void SettingsRoom::open_library(const std::string& id) {
    // Choosing the library already in view asks for no second lock or connection; it only closes
    // the switcher.
    if (id == settings_.current_library_id()) {
        desktop_.library_room().close_library_switcher();
        desktop_.notify();
        return;
    }
    // A copy rather than a pointer into the registry: the registry is edited further down, and the
    // entry is still needed after that for its path, media directory and page state.
    std::optional<core::LibraryEntry> entry;
    for (const auto& local : settings_.libraries().libraries) {
        if (local.id == id) entry = local;
    }
    // An id without a local entry may still name a library that exists only on the account. That
    // one gets a local entry first and then opens by the same path as the others. An id found in
    // neither list returns silently.
    if (!entry) {
        const auto server = std::find_if(
            settings_.libraries().server_only.begin(), settings_.libraries().server_only.end(),
            [&](const core::ServerLibraryRef& ref) { return ref.id == id; });
        if (server == settings_.libraries().server_only.end()) return;
        auto created = settings_.edit_libraries().create_from_server(*server);
        if (!created) {
            desktop_.report_error(fmt::format("Create library: {}", created.error().to_string()));
            desktop_.notify();
            return;
        }
        entry = std::move(*created);
    }

    // The new library's lock and connection come first: when either fails, the library in view
    // stays open and usable. Only a library that is there opens: one whose folder or database
    // has gone is named with its path, and nothing is made in its place.
    auto opened = core::open_existing_library(*entry, core::LibraryLock::kDesktopOwner);
    // For the kind Failed the message is put together here from the library's name and the detail;
    // the other kinds bring their full wording from to_string().
    if (!opened) {
        const core::LibraryOpenError& refused = opened.error();
        if (refused.kind == core::LibraryOpenError::Kind::Failed) {
            desktop_.report_error(fmt::format("Open library {}: {}", entry->name, refused.detail));
        } else {
            desktop_.report_error(refused.to_string());
        }
        desktop_.notify();
        return;
    }

    // The page state of the library being left goes into its entry.
    for (auto& local : settings_.edit_libraries().libraries) {
        // This has to run before the switch below: current_library_id() still names the library
        // being left, and lists_ still holds its view, show and episode. After the switch the same
        // loop would write that state into the wrong entry.
        if (local.id != settings_.current_library_id()) continue;
        local.last_page = std::string(page_name(lists_.view()));
        local.last_source = lists_.selected_show();
        local.last_selected = lists_.selected_episode();
    }
    (void)settings_.edit_libraries().save();

    // This is the switch itself. The store and its lock are handed over together, and `opened`
    // must not be used for either of them afterwards.
    settings_.open_library(entry->id, entry->path, std::move(opened->store),
                           std::move(opened->lock));
    (void)settings_.edit_libraries().set_last_used(entry->id);

    // The lookup may give no directory, and then none is set here. A failure to create the folder
    // is ignored on purpose of the unused error code, so opening the library doesn't depend on it.
    auto media = resolve_media_dir(*entry);
    if (media) {
        std::error_code ignored;
        fs::create_directories(*media, ignored);
        settings_.use_media_dir(std::move(*media));
    }
    if (settings_.media_dir())
        (void)settings_.store().recover_interrupted_downloads(settings_.media_dir());

    // The window shows the library opened, on the page it was left on.
    desktop_.library_room().show_opened_library(view_of_page(entry->last_page), entry->last_source,
                                                entry->last_selected);
    // An entry that already carries a server id is paired, so only one without it asks for
    // pairing.
    if (!entry->server_library_id) desktop_.sync_room().pair_libraries();
    desktop_.notify();
}

// Steps through the local libraries in registry order and leaves the opening, with its error
// reports, to open_library. With fewer than two there is nothing to switch to.
void SettingsRoom::switch_library() {
    const auto& local = settings_.libraries().libraries;
    if (local.size() < 2) return;
    const auto open = std::find_if(local.begin(), local.end(), [&](const core::LibraryEntry& e) {
        return e.id == settings_.current_library_id();
    });
    // Wraps around: with A, B and C, C is followed by A. The test for end() stands first because
    // std::next must not be applied to it; if the current library is not in the list, the first
    // one is taken.
    const auto next =
        open == local.end() || std::next(open) == local.end() ? local.begin() : std::next(open);
    open_library(next->id);
}

// Only registers the library; the one in view stays open. The name comes from the text box that
// renaming and confirming a removal also use. On failure the text is left in the box, so that it
// can be corrected and sent again.
void SettingsRoom::create_library() {
    auto created = settings_.edit_libraries().create(focus_.library_name_input()->text());
    if (!created) {
        desktop_.report_error(fmt::format("Create library: {}", created.error().to_string()));
        desktop_.notify();
        return;
    }
    focus_.library_name_input()->set_text("");
    desktop_.sync_room().refresh_sync_status();
    desktop_.status_room().set_notice(fmt::format("Library {} created.", created->name));
    // Without a signed-in account there is nothing to pair with, so the new library then stays
    // local for now.
    if (sync_state().sync_status().signed_in) desktop_.sync_room().pair_libraries();
    desktop_.notify();
}

// First half of a rename: it remembers the id and puts the current name in the box for editing.
// Nothing is stored until rename_library runs. An id that matches no local library leaves the box
// empty.
void SettingsRoom::begin_library_rename(const std::string& id) {
    settings_.ask_rename_library(id);
    std::string name;
    for (const auto& local : settings_.libraries().libraries) {
        if (local.id == id) name = local.name;
    }
    focus_.library_name_input()->set_text(name);
    desktop_.notify();
}

void SettingsRoom::rename_library() {
    // The "Rename selected" button can be pressed with no rename begun; that does nothing.
    if (!settings_.library_rename_id()) return;
    // A refused name keeps both the pending id and the typed text, so the next attempt still
    // renames the same library.
    if (auto renamed = settings_.edit_libraries().rename(*settings_.library_rename_id(),
                                                         focus_.library_name_input()->text());
        !renamed) {
        desktop_.report_error(fmt::format("Rename library: {}", renamed.error().to_string()));
        desktop_.notify();
        return;
    }
    // Ending the pending rename matters beyond the display: while it is set, submit_library_name
    // sends the box's text here, and a name typed for a new library would rename this one again.
    settings_.ask_rename_library(std::nullopt);
    focus_.library_name_input()->set_text("");
    desktop_.status_room().set_notice("Library renamed.");
    desktop_.notify();
}

// Removal takes two calls with the same id. The first only arms it and asks for the name; the
// second compares the name, frees the library's files and lets the registry delete it.
void SettingsRoom::remove_library(const std::string& id) {
    // With nothing armed the optional differs from every id, so the first call lands here. It also
    // does when another library is armed: after Remove on A, Remove on B arms B and removes
    // neither.
    if (settings_.library_remove_pending() != id) {
        settings_.ask_remove_library(id);
        desktop_.status_room().set_notice(
            "Type the library name in the box and press Enter (or Remove again) to delete its file "
            "and downloads.");
        desktop_.notify();
        return;
    }
    // Disarmed before any check, so each confirmation counts once: after a wrong name or a refusal
    // below, the person has to start again with Remove.
    settings_.ask_remove_library(std::nullopt);
    const std::string typed = focus_.library_name_input()->text();
    // May be end() for an unknown id; the condition below tests that first, before it reads the
    // entry's name and path.
    const auto entry =
        std::find_if(settings_.libraries().libraries.begin(), settings_.libraries().libraries.end(),
                     [&](const core::LibraryEntry& local) { return local.id == id; });
    // A removal the registry is going to refuse (wrong name, last or original library, unknown
    // id) goes straight to it for its reason, with nothing switched or stopped first.
    const bool allowed = entry != settings_.libraries().libraries.end() &&
                         folded_name(typed) == folded_name(entry->name) &&
                         settings_.libraries().libraries.size() > 1 &&
                         !same_file(entry->path, settings_.libraries().base_database);
    // With a single library, for example, the size test fails, this block is skipped and the
    // player keeps running while the registry gives its refusal.
    if (allowed) {
        // The library's files may not go while downloads are still writing into them.
        if (!workers_.downloading_ids().empty()) {
            // The check is not limited to the library being removed: any download the workers
            // report holds the removal back.
            desktop_.report_error(
                "Remove library: downloads are still running; remove the library when they finish");
            desktop_.notify();
            return;
        }
        // The audio engine keeps the library's database open: it stops before the files go.
        if (playback_state().playback_library_id() == id) desktop_.player_room().stop_player();
        // The library in view is left first, so that its lock and connection are released; when
        // no other library opens, nothing is removed.
        if (id == settings_.current_library_id()) {
            // The size test above makes sure that another entry exists; the first one in registry
            // order is taken.
            const auto other = std::find_if(
                settings_.libraries().libraries.begin(), settings_.libraries().libraries.end(),
                [&](const core::LibraryEntry& local) { return local.id != id; });
            // open_library reports its own failure and returns nothing, so the next line looks at
            // the current id to learn whether the library was really left.
            if (other != settings_.libraries().libraries.end()) open_library(other->id);
            if (settings_.current_library_id() == id) {
                desktop_.notify();
                return;
            }
        }
    }
    // The typed name goes along unfolded, since the registry makes its own decision on it.
    const auto removed = settings_.edit_libraries().remove(id, typed, *sync_state().tokens());
    // Whether the entry is gone is looked up apart from the result, because a removal can report
    // an error after the entry has left the list. Success clears the box and shows the notice; an
    // error with the entry gone clears the box but shows only the error; an error with the entry
    // still listed keeps the typed text.
    const bool gone =
        std::none_of(settings_.libraries().libraries.begin(), settings_.libraries().libraries.end(),
                     [&](const core::LibraryEntry& local) { return local.id == id; });
    if (!removed)
        desktop_.report_error(fmt::format("Remove library: {}", removed.error().to_string()));
    if (gone) {
        focus_.library_name_input()->set_text("");
        if (removed) desktop_.status_room().set_notice("Library removed from this device.");
        // A rename still pending for this id would point at a library that is no longer listed.
        if (settings_.library_rename_id() == id) settings_.ask_rename_library(std::nullopt);
        desktop_.sync_room().refresh_sync_status();
    }
    desktop_.notify();
}

// One text box serves three actions, and the pending state decides which one Enter means. An armed
// removal goes before a begun rename, and creating is what remains when neither is pending.
void SettingsRoom::submit_library_name() {
    if (settings_.library_remove_pending()) {
        // The copy is needed: remove_library takes its id by reference and clears the pending
        // value before it has finished using the id.
        const std::string id = *settings_.library_remove_pending();
        remove_library(id);
    } else if (settings_.library_rename_id()) {
        rename_library();
    } else {
        create_library();
    }
}

// When loading fails, the registry in memory stays in use. On success the whole object is
// replaced, so references and iterators into the old lists must not be kept across this call.
void SettingsRoom::reread_registry() {
    if (auto reloaded = core::LibraryRegistry::load_or_create(settings_.libraries().base_database))
        settings_.replace_libraries(std::move(*reloaded));
}

ui::Element SettingsRoom::render_libraries_panel(const std::optional<LibraryRow>& focused) const {
    // The click handlers hold the desktop weakly: they don't keep it alive, and a click arriving
    // after it has gone does nothing.
    std::weak_ptr<Desktop> weak = desktop_.weak_self();
    const Theme& t = settings_.theme();
    using Kind = LibraryRow::Kind;
    // Rows that belong to no library are matched with an empty library_id, so the focused row must
    // carry an empty one for the name field, New library and Rename selected.
    const auto is_focused = [&](Kind kind, std::string_view library_id = {}) {
        return focused && focused->kind == kind && focused->library_id == library_id;
    };
    // A button of the panel: an option chip whose border shows the keyboard focus.
    const auto button = [&](std::string id, std::string label, bool selected, bool has_focus,
                            std::function<void(Desktop&)> action) {
        OptionChip chip{std::move(id), std::move(label), selected, [weak, action] {
                            if (const auto d = weak.lock()) action(*d);
                        }};
        ui::Element element = option_chip_element(chip, has_focus, t, desktop_);
        if (has_focus) element.border_color(style::focus_color(t));
        return element;
    };

    ui::Element panel = div()
                            .id(kLibrariesPanelId)
                            .flex_col()
                            .gap(style::medium_gap)
                            .accessible_role(ui::AccessibleRole::Group)
                            .accessible_name("Libraries");
    panel.child(section_heading("Libraries", t));

    ui::Element name_content = div();
    name_content.child(div()
                           .id("library-name-wrap")
                           .flex_1()
                           .min_w(ui::px(160))
                           .child(focus_.library_name_input()->render(window_)));
    name_content.child(button("library-create", "New library", false, is_focused(Kind::Create),
                              [](Desktop& d) { d.settings_room().create_library(); }));
    name_content.child(button("library-rename-apply", "Rename selected",
                              settings_.library_rename_id().has_value(), is_focused(Kind::Rename),
                              [](Desktop& d) { d.settings_room().rename_library(); }));
    panel.child(setting_row_frame("Name", is_focused(Kind::NameField), std::move(name_content), t,
                                  style::settings_label_width));

    for (const auto& local : settings_.libraries().libraries) {
        // The handlers below capture this copy by value, because they run long after the loop and
        // its reference into the registry have ended.
        const std::string id = local.id;
        const bool open = id == settings_.current_library_id();
        // The row is highlighted when any of its three buttons has the focus; the button itself is
        // marked separately.
        const bool row_focused = is_focused(Kind::Open, id) || is_focused(Kind::BeginRename, id) ||
                                 is_focused(Kind::Remove, id);
        const bool armed = settings_.library_remove_pending() == id;
        // The name stands in the label column, so that its buttons line up with the values of
        // the rows above rather than running on from the name.
        ui::Element content = div();
        // The width is chosen so that it and one chip gap add up to the label width plus one row
        // gap.
        content.child(
            div()
                .id(fmt::format("library-name-{}", id))
                .flex_none()
                .w(ui::px(style::settings_label_width + style::row_gap - style::chip_gap))
                .pr(style::row_gap - style::chip_gap)
                .text_size(style::text_size)
                .text_color(t.foreground)
                .child(ui::text(open ? fmt::format("{} (in view)", local.name) : local.name)));
        content.child(button(fmt::format("library-switch-{}", id), "Switch", open,
                             is_focused(Kind::Open, id),
                             [id](Desktop& d) { d.settings_room().open_library(id); }));
        content.child(button(fmt::format("library-rename-{}", id), "Rename", false,
                             is_focused(Kind::BeginRename, id),
                             [id](Desktop& d) { d.settings_room().begin_library_rename(id); }));
        content.child(button(fmt::format("library-remove-{}", id),
                             armed ? "Confirm remove" : "Remove", armed,
                             is_focused(Kind::Remove, id),
                             [id](Desktop& d) { d.settings_room().remove_library(id); }));
        // Stays empty when the library has no sync line; if several carry its id, the last one is
        // shown.
        std::string line;
        for (const auto& [line_id, text] : sync_state().library_sync_lines()) {
            if (line_id == id) line = text;
        }
        panel.child(div()
                        .flex_col()
                        .child(setting_row_frame(std::nullopt, row_focused, std::move(content), t,
                                                 style::settings_label_width)
                                   .accessible_name(local.name))
                        .child(div()
                                   .id(fmt::format("library-sync-{}", id))
                                   .pl(style::row_edge + style::small_padding)
                                   .text_size(style::text_size)
                                   .text_color(t.dark_foreground)
                                   .child(ui::text(std::move(line)))));
    }

    // These libraries have no local entry to rename or remove, so Open is their only button. It
    // goes through open_library, which creates the entry before opening.
    for (const auto& server : settings_.libraries().server_only) {
        const std::string id = server.id;
        ui::Element content = div();
        content.child(div()
                          .id(fmt::format("library-server-{}", id))
                          .flex_col()
                          .flex_none()
                          .w(ui::px(style::settings_label_width + style::row_gap - style::chip_gap))
                          .pr(style::row_gap - style::chip_gap)
                          .child(div()
                                     .text_size(style::text_size)
                                     .text_color(t.foreground)
                                     .child(ui::text(server.name)))
                          .child(div()
                                     .text_size(style::text_size)
                                     .text_color(t.dark_foreground)
                                     .child(ui::text("On your account, not on this device"))));
        // The accessible name adds the library's name, since the visible label is the same on all
        // these rows.
        content.child(button(fmt::format("library-open-{}", id), "Open", false,
                             is_focused(Kind::OpenServer, id),
                             [id](Desktop& d) { d.settings_room().open_library(id); })
                          .accessible_name(fmt::format("Open {}", server.name)));
        panel.child(setting_row_frame(std::nullopt, is_focused(Kind::OpenServer, id),
                                      std::move(content), t, style::settings_label_width)
                        .accessible_name(server.name));
    }
    return panel;
}

}  // namespace quillora::desktop
