// The sync section of the settings body in its three states (signed in, waiting for the browser,
// not signed in), and the actions behind its controls: the three ways to sign in, the account
// page, opening the sign-in page again, turning sync off and the keyboard rows' actions.

#include <fmt/format.h>

#include <algorithm>

#include "library/library_room.hpp"
#include "quillora/base/unicode.hpp"
#include "quillora/core/device_name.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/core/sync_client/sync_client.hpp"
#include "quillora/core/sync_client/token_store.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/elements.hpp"
#include "quillora/desktop/icons.hpp"
#include "quillora/desktop/settings_widgets.hpp"
#include "quillora/desktop/sync_connect.hpp"
#include "settings/settings_room.hpp"
#include "shell/overlays_room.hpp"
#include "sync_room.hpp"

namespace quillora::desktop {

namespace {

namespace style = settings_style;
namespace fs = std::filesystem;
using ui::div;
using ui::px;

// Notes, links and button rows start where the values of the labelled rows start.
constexpr float kValueColumn = style::settings_value_column;

// The caller picks the colour, red for an error and the dark foreground for plain help text. The
// returned element has no id, so a caller that needs one chains it on.
ui::Element sync_note(const Theme& theme, std::string text, Rgba color) {
    (void)theme;
    return div().pl(kValueColumn).text_size(11).text_color(color).child(ui::text(std::move(text)));
}

// A button of the section: a click runs its action and gives the keyboard back to the root view.
ui::Element sync_button(const Desktop& d, std::string id, std::string label, bool large,
                        bool focused, std::optional<Icon> icon,
                        std::function<void(Desktop&)> action) {
    const Theme& t = d.settings_state().theme();
    // The click handler holds a weak pointer, so an element that is still on screen does not keep
    // the desktop alive. Once the desktop is gone, a click does nothing.
    std::weak_ptr<Desktop> weak = d.weak_self();
    ButtonStyle look;
    look.padding_y = large ? 6.0f : 3.0f;
    look.padding_x = large ? 12.0f : 8.0f;
    look.gap = large ? 6.0f : 4.0f;
    look.border_width = style::border_width;
    look.border_color = focused ? t.accent : t.border;
    look.fill = t.foreground_04;
    look.text_size = large ? 12.5f : 11.0f;
    look.text_color = large ? t.foreground : t.light_foreground;
    look.hover = large ? ui::StyleRefinement().bg(t.foreground_09)
                       : ui::StyleRefinement().bg(t.foreground_09).text_color(t.foreground);
    look.icon_color = t.dark_foreground;
    return button(t, look, std::move(id), icon, std::move(label))
        .on_click([weak, action](const ui::ClickEvent&, ui::EventContext& event) {
            // The click ends here, so elements around the button do not also act on it.
            event.stop_propagation();
            const auto desktop = weak.lock();
            if (!desktop) return;
            // The action runs before the focus call, so a focus that the action sets itself is
            // replaced by the root view's.
            action(*desktop);
            desktop->focus_state().focus_handle().focus(event.window());
            desktop->notify();
        });
}

// A small text link that opens or closes part of the section. Unlike sync_button it does not hand
// the keyboard to the root view after a click, because toggle_paste_code() puts it into the device
// ID field. The border is there in both states and merely turns transparent without focus, so the
// label does not shift when focus arrives.
ui::Element sync_toggle_link(const Desktop& d, bool focused, std::string id, std::string label,
                             SyncRow row) {
    const Theme& t = d.settings_state().theme();
    std::weak_ptr<Desktop> weak = d.weak_self();
    return div()
        .id(std::move(id))
        .flex_none()
        .p_x(4)
        .rounded(0)
        .border(style::border_width)
        .border_color(focused ? t.accent : Rgba{0, 0, 0, 0})
        .text_size(11)
        .text_color(t.accent)
        .cursor_pointer()
        .on_click([weak, row](const ui::ClickEvent&, ui::EventContext& event) {
            event.stop_propagation();
            const auto desktop = weak.lock();
            if (!desktop) return;
            // Any row other than PasteToggle ends up at the server form, so a third link would
            // need its own branch here. Both toggles ask for the redraw themselves.
            if (row == SyncRow::PasteToggle) {
                desktop->sync_room().toggle_paste_code();
            } else {
                desktop->sync_room().toggle_advanced_server();
            }
        })
        .child(ui::text(std::move(label)));
}

ui::Element value_text(std::string id, std::string text, Rgba color) {
    return div().id(std::move(id)).text_size(11).text_color(color).child(ui::text(std::move(text)));
}

// Lets a text field grow with its row but not shrink below 160 pixels, which matters where it
// shares the row with a button.
ui::Element input_wrap(std::string id, ui::Element input) {
    return div().id(std::move(id)).flex_1().min_w(px(160)).child(std::move(input));
}

// Returns a string of its own, so the result stays valid after the field's text it was cut from is
// gone.
std::string trimmed(std::string_view text) {
    return std::string(base::trim_white_space(text));
}

}  // namespace

// The first state that applies wins: a running sync, then the last error, waiting changes, the
// time of the last success, and the error kept in the status. A running sync therefore hides an
// older error until it ends.
std::string SyncRoom::sync_status_text() const {
    if (sync_.sync_running()) return "Syncing\u2026";
    if (sync_.last_sync_error()) {
        // These two kinds get a fixed text that tells the user what to do; other kinds show the
        // message that came with the error.
        switch (sync_.last_sync_error()->kind) {
            case SyncErrorKind::SignedOut:
                return "Signed out on the server. Sign in again.";
            case SyncErrorKind::UpdateRequired:
                return "Update Quillora to keep syncing.";
            default:
                return sync_.last_sync_error()->message;
        }
    }
    // The singular has its own text, so a count of 1 never reaches the plural format below.
    if (sync_.sync_status().pending == 1) return "1 change waiting";
    if (sync_.sync_status().pending > 1)
        return fmt::format("{} changes waiting", sync_.sync_status().pending);
    if (sync_.last_sync_ok_at()) {
        // A clock reading earlier than the last success counts as zero elapsed time, so the text
        // never shows a negative age.
        const auto elapsed =
            std::max(Clock::duration::zero(), desktop_.now() - *sync_.last_sync_ok_at());
        const auto s = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
        // Whole units are rounded down: 59 seconds is "just now", 119 is "1 minute ago", 150 gives
        // 150 / 60 = 2 minutes and 7300 gives 7300 / 3600 = 2h. The branch for 1 minute keeps the
        // plural format at 2 or more.
        if (s < 60) return "Synced just now";
        if (s < 120) return "Synced 1 minute ago";
        if (s < 3600) return fmt::format("Synced {} minutes ago", s / 60);
        return fmt::format("Synced {}h ago", s / 3600);
    }
    // Reached when no sync error is held, nothing waits and no success time is known; the status
    // can still carry an error text of its own.
    if (sync_.sync_status().last_error) return *sync_.sync_status().last_error;
    return "Signed in";
}

// Builds the whole section anew from the current state. An empty focused value means that no row
// of the section has the keyboard, and then no control is drawn as focused.
ui::Element SyncRoom::render_sync_section(std::optional<SyncRow> focused) const {
    const Theme& t = settings_.theme();
    ui::Element section = div()
                              .id(kSyncSectionId)
                              .flex_col()
                              .gap(8)
                              .accessible_role(ui::AccessibleRole::Group)
                              .accessible_name("Sync");
    section.child(div().text_size(12.5f).text_color(t.foreground).child(ui::text("Sync")));
    // Being signed in is tested before the browser wait, so a wait that is still recorded does not
    // hide the account's controls.
    if (signed_in()) {
        render_sync_signed_in(section, focused);
    } else if (sync_.browser_connect()) {
        render_sync_waiting(section, focused);
    } else {
        render_sync_signed_out(section, focused);
    }
    return section;
}

// ---- signed in: this device, the status line and the account's buttons ----

void SyncRoom::render_sync_signed_in(ui::Element& section, std::optional<SyncRow> focused) const {
    const Theme& t = settings_.theme();
    // An empty optional compares unequal to every row, so no separate test for missing focus is
    // needed.
    const auto is = [&](SyncRow row) { return focused == row; };
    const float label = style::settings_label_width;
    section.child(setting_row_frame(
        "This device", false,
        value_text("sync-device-name", core::default_device_name(), t.light_foreground), t, label));
    section.child(setting_row_frame("Status", false,
                                    value_text("sync-status-value", sync_status_text(),
                                               sync_.last_sync_error() ? t.red : t.dark_foreground),
                                    t, label));
    // The buttons stand in the order in which sync_rows() lists them; keep the two in step, or the
    // keyboard moves through them in another order than the eye does.
    section.child(div()
                      .flex_row()
                      .flex_wrap()
                      .items_center()
                      .gap(8)
                      .pl(kValueColumn)
                      .child(sync_button(desktop_, "sync-manage-account", "Manage account", false,
                                         is(SyncRow::ManageAccount), std::nullopt,
                                         [](Desktop& d) { d.sync_room().open_account_page(); }))
                      .child(sync_button(desktop_, "sync-now-button",
                                         sync_.sync_running() ? "Syncing\u2026" : "Sync now", false,
                                         is(SyncRow::SyncNow), Icon::Refresh,
                                         [](Desktop& d) { d.sync_room().sync_now_by_user(); }))
                      .child(sync_button(desktop_, "sync-turn-off",
                                         sync_.turn_off_confirm() ? "Confirm: turn off sync"
                                                                  : "Turn off sync on this device",
                                         false, is(SyncRow::TurnOff), std::nullopt,
                                         [](Desktop& d) { d.sync_room().turn_off_sync(); })));
    // Shown between the two presses that turn_off_sync() asks for while changes wait. A count of 1
    // reads "1 change is", a count of 3 "3 changes are".
    if (sync_.turn_off_confirm()) {
        const auto count = sync_.sync_status().pending;
        section.child(
            sync_note(t,
                      fmt::format("{} {} not synced yet; turning sync off now keeps them on this "
                                  "computer only. Press again to confirm.",
                                  count, count == 1 ? "change is" : "changes are"),
                      t.dark_foreground));
    }
}

// ---- waiting for the browser sign-in ----

void SyncRoom::render_sync_waiting(ui::Element& section, std::optional<SyncRow> focused) const {
    const Theme& t = settings_.theme();
    const auto is = [&](SyncRow row) { return focused == row; };
    const float label = style::settings_label_width;
    // Stays empty during the first minute. After 150 seconds the whole minutes are 2, and the text
    // ends in " (2 of 10 minutes)".
    std::string suffix;
    if (sync_.browser_connect_started_at()) {
        // As in the status line, a clock that reads earlier than the start counts as no time at
        // all.
        const auto elapsed =
            std::max(Clock::duration::zero(), desktop_.now() - *sync_.browser_connect_started_at());
        const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(elapsed).count();
        if (minutes > 0) suffix = fmt::format(" ({} of 10 minutes)", minutes);
    }
    section.child(setting_row_frame(
        "Waiting", false,
        value_text("sync-waiting-text",
                   "Finish in your browser: sign in or create your account, then come back "
                   "here." +
                       suffix,
                   t.light_foreground)
            .flex_1(),
        t, label));
    // Both buttons need the stored browser wait: one opens its page address again, the other takes
    // it out and signals the thread to stop.
    section.child(
        div()
            .flex_row()
            .items_center()
            .gap(8)
            .pl(kValueColumn)
            .child(sync_button(desktop_, "sync-open-again", "Open the page again", false,
                               is(SyncRow::OpenAgain), std::nullopt,
                               [](Desktop& d) { d.sync_room().open_connect_page_again(); }))
            .child(sync_button(desktop_, "sync-cancel-connect", "Cancel", false,
                               is(SyncRow::CancelConnect), std::nullopt,
                               [](Desktop& d) { d.sync_room().cancel_connect(); })));
}

// ---- signed out: turning sync on, a pasted code, an own server ----

void SyncRoom::render_sync_signed_out(ui::Element& section, std::optional<SyncRow> focused) const {
    const Theme& t = settings_.theme();
    // The same flags that open the parts below also decide what sync_rows() lists, so a field that
    // is not drawn cannot be reached as a row.
    const auto is = [&](SyncRow row) { return focused == row; };
    const float label = style::settings_label_width;
    // The row's value column holds the button at its own width, as the other rows hold their
    // choices, rather than the button stretched over the whole column like a text field.
    section.child(setting_row_frame(
        "", is(SyncRow::TurnOn),
        div().child(sync_button(desktop_, "sync-turn-on",
                                sync_.sign_in_running() ? "Connecting\u2026" : "Turn on sync", true,
                                is(SyncRow::TurnOn), std::nullopt,
                                [](Desktop& d) { d.sync_room().connect_in_browser(); })),
        t, label));
    section.child(sync_note(t,
                            "Keeps your shows, queue and listening position the same on all "
                            "your devices. Everything works without it.",
                            t.dark_foreground)
                      .id("sync-description"));
    // The one error line for all three ways to sign in, since each of them reports through
    // fail_sign_in(). It stands above both foldable parts, so it shows whether they are open or
    // closed.
    if (sync_.sign_in_error())
        section.child(sync_note(t, *sync_.sign_in_error(), t.red).id("sync-connect-error"));
    section.child(div()
                      .pl(kValueColumn)
                      .flex_row()
                      .child(sync_toggle_link(
                          desktop_, is(SyncRow::PasteToggle), "sync-paste-toggle",
                          sync_.paste_code_open() ? "Hide the code field" : "Paste a code instead",
                          SyncRow::PasteToggle)));
    if (sync_.paste_code_open()) {
        section.child(
            setting_row_frame("Device ID", is(SyncRow::DeviceIdField),
                              input_wrap("sync-paste-device-wrap",
                                         focus_.device_id_input()->render(desktop_.window())),
                              t, label));
        // The token field and its Connect button share one labelled row on screen but are two rows
        // for the keyboard. The label follows the focus of the field, and the button shows its
        // own.
        ui::Element token_row = div().flex_row().items_center().gap(8).flex_1();
        token_row.child(
            input_wrap("sync-paste-wrap", focus_.device_token_input()->render(desktop_.window())));
        token_row.child(sync_button(desktop_, "sync-paste-connect", "Connect", false,
                                    is(SyncRow::ConnectPasted), std::nullopt,
                                    [](Desktop& d) { d.sync_room().connect_with_device_token(); }));
        section.child(setting_row_frame("Device token", is(SyncRow::DeviceTokenField),
                                        std::move(token_row), t, label));
    }
    render_sync_own_server(section, focused);
}

void SyncRoom::render_sync_own_server(ui::Element& section, std::optional<SyncRow> focused) const {
    const Theme& t = settings_.theme();
    const auto is = [&](SyncRow row) { return focused == row; };
    const float label = style::settings_label_width;
    section.child(
        div()
            .pl(kValueColumn)
            .flex_row()
            .child(sync_toggle_link(desktop_, is(SyncRow::AdvancedToggle), "sync-advanced-toggle",
                                    fmt::format("{} Advanced: your own sync server",
                                                sync_.advanced_server_open() ? "\u25BE" : "\u25B8"),
                                    SyncRow::AdvancedToggle)));
    if (sync_.advanced_server_open()) {
        ui::Element form = div().flex_col().gap(8);
        form.child(setting_row_frame(
            "Server address", is(SyncRow::ServerField),
            input_wrap("sync-server-input-wrap", focus_.server_input()->render(desktop_.window())),
            t, label));
        form.child(
            setting_row_frame("Sign-in code", is(SyncRow::CodeField),
                              input_wrap("sync-code-input-wrap",
                                         focus_.sign_in_code_input()->render(desktop_.window())),
                              t, label));
        // The address is checked at each drawing, so the message follows the typing. A field that
        // is empty or holds only spaces shows no error; sign_in_with_code() checks again when the
        // form is sent.
        const std::string address = focus_.server_input()->text();
        if (!base::trim_white_space(address).empty()) {
            if (auto checked = core::sync_client::validate_server_url(address); !checked) {
                form.child(
                    sync_note(t, checked.error().to_string(), t.red).id("sync-server-error"));
            }
        }
        form.child(div()
                       .pl(kValueColumn)
                       .flex_row()
                       .child(sync_button(desktop_, "sync-sign-in-button",
                                          sync_.sign_in_running() ? "Signing in\u2026" : "Sign in",
                                          true, is(SyncRow::SignIn), std::nullopt,
                                          [](Desktop& d) { d.sync_room().sign_in_with_code(); })));
        section.child(std::move(form));
    }
}

// The rows the keyboard can reach, from top to bottom as they are drawn. A position here plus
// kSettingsRowCount is the row's number in the settings overlay. Signed out, the list has 3 rows
// with both parts closed, 6 with one open and 9 with both. A new control needs an entry here, a
// case in activate_sync_row() and its place in the drawing.
std::vector<SyncRow> SyncRoom::sync_rows() const {
    if (sync_.sync_status().signed_in)
        return {SyncRow::ManageAccount, SyncRow::SyncNow, SyncRow::TurnOff};
    if (sync_.browser_connect()) return {SyncRow::OpenAgain, SyncRow::CancelConnect};
    std::vector<SyncRow> rows{SyncRow::TurnOn, SyncRow::PasteToggle};
    if (sync_.paste_code_open()) {
        rows.insert(rows.end(),
                    {SyncRow::DeviceIdField, SyncRow::DeviceTokenField, SyncRow::ConnectPasted});
    }
    rows.push_back(SyncRow::AdvancedToggle);
    if (sync_.advanced_server_open()) {
        rows.insert(rows.end(), {SyncRow::ServerField, SyncRow::CodeField, SyncRow::SignIn});
    }
    return rows;
}

// ---- actions ----

void SyncRoom::connect_in_browser() {
    // A second press while a wait or another sign-in is under way does nothing, so there is never
    // a second listener and browser page for the same wish.
    if (signed_in() || sync_.browser_connect() || sync_.sign_in_running()) return;
    // This sign-in is for the base database of the libraries, the same target that
    // connect_with_device_token() uses.
    const fs::path target = settings_.libraries().base_database;
    // Tested before a port is bound or a page opened, so an existing token ends the attempt
    // without leaving anything to clean up.
    if (sync_.tokens()->has_token(target)) {
        sync_.fail_sign_in(std::string(connect::kAlreadySignedIn));
        desktop_.notify();
        return;
    }
    const std::string device_name = core::default_device_name();
    auto base = connect::check_account_url(connect::account_url());
    if (!base) {
        sync_.fail_sign_in(base.error().to_string());
        desktop_.notify();
        return;
    }
    // The listener must be bound before the page address is built, because its port is part of the
    // return address the browser is sent to.
    auto listener = connect::CallbackListener::bind_loopback();
    if (!listener) {
        sync_.fail_sign_in(listener.error().to_string());
        desktop_.notify();
        return;
    }
    // The same value goes into the page address and to the waiting thread, so an answer can be
    // matched to this very attempt.
    const std::string state = connect::new_state_value();
    const std::string return_url = fmt::format("http://127.0.0.1:{}/callback", listener->port());
    // The page address is built from the checked account address, the one every answer to the
    // browser also names.
    const std::string page = fmt::format(
        "{}/connect?device_name={}&kind=desktop&return={}&state={}", *base,
        connect::percent_encode(device_name), connect::percent_encode(return_url), state);
    // Holds what the section needs during the wait: the page address for opening it again, and the
    // cancel flag that the thread shares.
    BrowserConnect waiting;
    waiting.page_url = page;
    sync_.clear_sign_in_error();
    JobOptions options;
    // Puts the reason on the section's error line when the thread cannot be started.
    options.could_not_start = [](Desktop& d, const std::string& reason) {
        d.sync_room().sync_.fail_sign_in(
            fmt::format("Could not listen for the browser: {}", reason));
    };
    // The listener cannot be copied; the thread's function must be.
    auto held = std::make_shared<connect::CallbackListener>(std::move(*listener));
    // The thread gets copies of all it needs and does not touch the room. Its function moves the
    // captured values out, so it can run only once. The copied cancel pointer leads to the same
    // flag as the one in waiting, which is how cancel_connect() reaches the thread.
    const bool started = desktop_.worker_starts().start_worker<SignInResult>(
        "Connect in browser", "quillora-connect",
        [held, state, context = connect::ResponseContext{device_name, *base}, target,
         cancel = waiting.cancel,
         tokens = sync_.tokens()](base::Sender<SignInResult> result) mutable {
            connect::BrowserWait wait{std::move(*held),   state,
                                      std::move(context), target,
                                      std::move(cancel),  std::move(result)};
            wait.tokens = std::move(tokens);
            connect::wait_for_browser(std::move(wait));
        },
        [](Desktop& d, SignInResult result) {
            // Takes the result with the desktop at hand; the other two ways to sign in hand theirs
            // to the same method.
            return d.sync_room().take_sign_in_result(std::move(result));
        },
        std::move(options));
    // Without a thread nobody would answer the browser, so neither the waiting state is entered
    // nor the page opened.
    if (!started) return;
    // The start time stored here feeds the minutes shown in the waiting text. The wait is recorded
    // before the page opens, so "Open the page again" has its address from the start.
    sync_.wait_for_browser(std::move(waiting), desktop_.now());
    focus_.open_url(page);
    desktop_.notify();
}

void SyncRoom::open_connect_page_again() {
    // Uses the stored address with the same port and state, so the thread that already listens can
    // take the answer. Without a wait nothing opens.
    if (sync_.browser_connect()) focus_.open_url(std::string(sync_.browser_connect()->page_url));
}

void SyncRoom::turn_on_sync() {
    // The settings open first, then the section's first row gets the keyboard and is scrolled into
    // view. Only then does the sign-in start, so its progress or error appears where the user is
    // looking. If sync is already on, connect_in_browser() returns at once and the section is
    // merely shown.
    desktop_.settings_room().open_settings();
    desktop_.overlays_room().focus_settings_row(kSettingsRowCount);
    focus_.settings_scroll().scroll_to_item(8, ui::ScrollStrategy::Top);
    connect_in_browser();
}

void SyncRoom::open_account_page() {
    // Nothing opens when the account address does not pass the check.
    auto base = connect::check_account_url(connect::account_url());
    // The failure goes to report_error() rather than fail_sign_in(), because the section's error
    // line is drawn only in the signed-out state.
    if (!base) {
        desktop_.report_error(fmt::format("Manage account: {}", base.error().to_string()));
        desktop_.notify();
        return;
    }
    focus_.open_url(*base + "/account");
}

void SyncRoom::toggle_advanced_server() {
    sync_.toggle_advanced_server();
    // The form that opens below the link is shown down to its Sign in button.
    if (sync_.advanced_server_open())
        focus_.settings_scroll().scroll_to_child("sync-sign-in-button");
    desktop_.notify();
}

void SyncRoom::sign_in_with_code() {
    // Enter in the code field comes here too, so the test has to be here and not just on the
    // button.
    if (sync_.sign_in_running()) return;
    const std::string address = trimmed(focus_.server_input()->text());
    const std::string code = trimmed(focus_.sign_in_code_input()->text());
    // The code leaves the field as soon as it is read, before the checks. After a failed attempt
    // it must be typed again, while the server address stays.
    focus_.sign_in_code_input()->set_text("");
    desktop_.notify();
    // The address is checked before the code, so with both missing the user is told about the
    // address first.
    auto checked = core::sync_client::validate_server_url(address);
    if (!checked) {
        sync_.fail_sign_in(checked.error().to_string());
        return;
    }
    if (code.empty()) {
        sync_.fail_sign_in("Enter a sign-in code.");
        return;
    }
    if (sync_.tokens()->has_token(settings_.token_store_path())) {
        sync_.fail_sign_in(std::string(connect::kAlreadySignedIn));
        return;
    }
    sync_.clear_sign_in_error();
    // The value returned by start_worker() tells whether the thread started, and it sets the
    // running state that blocks further attempts and changes the button labels.
    sync_.note_sign_in_running(desktop_.worker_starts().start_worker<SignInResult>(
        "Sign in", "quillora-sign-in",
        [database = settings_.database_path(), server = *checked, code,
         tokens = sync_.tokens()](base::Sender<SignInResult> tx) mutable {
            connect::sign_in_with_code_worker(database, server, code, core::default_device_name(),
                                              std::move(tx), std::move(tokens));
        },
        [](Desktop& d, SignInResult result) {
            return d.sync_room().take_sign_in_result(std::move(result));
        }));
}

void SyncRoom::connect_with_device_token() {
    if (sync_.sign_in_running() || signed_in()) return;
    // Both values are trimmed and cleaned before use. If either is refused, one message asks for
    // both, and the fields keep their text so that it can be corrected.
    auto device_id = connect::clean_credential(trimmed(focus_.device_id_input()->text()), 512);
    auto token = connect::clean_credential(trimmed(focus_.device_token_input()->text()), 8192);
    if (!device_id || !token) {
        sync_.fail_sign_in("Copy both the device ID and the device token from your account page.");
        desktop_.notify();
        return;
    }
    // Emptied only once both values have passed, so the token does not stay in the field; the
    // device ID does.
    focus_.device_token_input()->set_text("");
    const fs::path target = settings_.libraries().base_database;
    if (sync_.tokens()->has_token(target)) {
        sync_.fail_sign_in(std::string(connect::kAlreadySignedIn));
        desktop_.notify();
        return;
    }
    sync_.clear_sign_in_error();
    // The credentials move into the job and from there into the worker call, so its function, too,
    // can run only once.
    sync_.note_sign_in_running(desktop_.worker_starts().start_worker<SignInResult>(
        "Connect", "quillora-sign-in",
        [credentials = connect::CallbackCredentials{std::move(*device_id), std::move(*token)},
         target, tokens = sync_.tokens()](base::Sender<SignInResult> tx) mutable {
            connect::adopt_pasted_credentials(std::move(credentials), target,
                                              core::default_device_name(), std::move(tx),
                                              std::move(tokens));
        },
        [](Desktop& d, SignInResult result) {
            return d.sync_room().take_sign_in_result(std::move(result));
        }));
    desktop_.notify();
}

void SyncRoom::turn_off_sync() {
    // With changes waiting, the first press only asks. For 3 waiting changes it sets the
    // confirmation and returns; the second press finds it set and goes on. With none waiting, the
    // first press turns sync off.
    if (sync_.sync_status().pending > 0 && !sync_.turn_off_confirm()) {
        sync_.ask_turn_off_confirm(true);
        desktop_.notify();
        return;
    }
    // Cleared before the removal, so that a later try asks again even when this one fails.
    sync_.ask_turn_off_confirm(false);
    // A failed removal is reported and leaves the signed-in state as it was, but the other
    // libraries below are still handled.
    if (auto removed = sync_.tokens()->remove(settings_.token_store_path()); !removed) {
        desktop_.report_error(fmt::format("Sign out: {}", removed.error().to_string()));
    } else {
        // Follows only after the token is gone: the state drops the sign-in, the playback gate is
        // told that sync is no longer configured, the status is read again and the library
        // reloads.
        sync_.signed_out();
        playback_state().sync_gate()->set_configured(false);
        if (auto status = store_.sync_status(*sync_.tokens(), settings_.token_store_path()))
            sync_.take_sync_status(std::move(*status));
        desktop_.library_room().reload();
    }
    desktop_.notify();
    // A copy of the list, so the loop does not depend on the settings keeping theirs unchanged.
    const auto local = settings_.libraries().libraries;
    for (const auto& library : local) {
        // Compares the paths as text after removing parts such as "./", so "a/./b" equals "a/b".
        // Links on the disk are not followed.
        if (library.path.lexically_normal() ==
            fs::path(settings_.database_path()).lexically_normal())
            continue;
        // A library whose database cannot be opened is passed over without a message.
        auto other = core::Store::open_existing(library.path);
        if (!other) continue;
        // A failure is reported with the library's name, and the loop goes on with the next one.
        if (auto removed = sync_.tokens()->remove(library.path); !removed) {
            desktop_.report_error(
                fmt::format("Turn off sync for {}: {}", library.name, removed.error().to_string()));
        }
    }
    refresh_sync_status();
    // The list of rows has changed, so an old position would point at another control: TurnOff was
    // at 2, where the signed-out list has DeviceIdField or AdvancedToggle. The keyboard goes to
    // the section's first row instead.
    desktop_.overlays_room().focus_settings_row(kSettingsRowCount);
    desktop_.notify();
}

void SyncRoom::activate_sync_row(SyncRow row) {
    // There is no default case, so a compiler that warns about unhandled enum values points here
    // when a SyncRow is added.
    switch (row) {
        case SyncRow::TurnOn:
            connect_in_browser();
            break;
        case SyncRow::PasteToggle:
            toggle_paste_code();
            break;
        case SyncRow::ConnectPasted:
            connect_with_device_token();
            break;
        case SyncRow::AdvancedToggle:
            toggle_advanced_server();
            break;
        case SyncRow::OpenAgain:
            open_connect_page_again();
            break;
        case SyncRow::CancelConnect:
            cancel_connect();
            break;
        case SyncRow::ManageAccount:
            open_account_page();
            break;
        case SyncRow::SignIn:
            sign_in_with_code();
            break;
        case SyncRow::SyncNow:
            sync_now_by_user();
            break;
        case SyncRow::TurnOff:
            turn_off_sync();
            break;
        case SyncRow::DeviceIdField:
        case SyncRow::DeviceTokenField:
        case SyncRow::ServerField:
        case SyncRow::CodeField:
            // The row's text field holds the keyboard.
            break;
    }
}

void SyncRoom::subscribe_sync_inputs() {
    // Each call adds a full set of subscriptions to the list without clearing it, so a second call
    // on the same fields would make one Enter run its action twice.
    std::weak_ptr<Desktop> weak = desktop_.weak_self();
    // Builds a handler from a pointer to a member function, so that one piece of code serves every
    // submit action. Events other than Submitted are ignored.
    const auto on_submit = [weak](void (SyncRoom::*action)()) {
        return [weak, action](TextInputEvent event) {
            if (event != TextInputEvent::Submitted) return;
            if (const auto desktop = weak.lock()) (desktop->sync_room().*action)();
        };
    };
    // Escape in a field of the section gives the keyboard back to the overlay's rows.
    const auto on_cancel = [weak](TextInputEvent event) {
        if (event != TextInputEvent::Cancelled) return;
        const auto desktop = weak.lock();
        if (!desktop) return;
        desktop->focus_state().focus_handle().focus(desktop->window());
        desktop->notify();
    };
    // The loop goes over the addresses of the input handles, which avoids copying them into the
    // list.
    for (const auto* input : {&focus_.device_id_input(), &focus_.device_token_input(),
                              &focus_.sign_in_code_input(), &focus_.server_input()}) {
        input_subscriptions_.push_back((*input)->subscribe(on_cancel));
    }
    // Enter in either paste field tries to connect. If the other field is still empty,
    // connect_with_device_token() answers with its message about needing both.
    input_subscriptions_.push_back(
        focus_.device_id_input()->subscribe(on_submit(&SyncRoom::connect_with_device_token)));
    input_subscriptions_.push_back(
        focus_.device_token_input()->subscribe(on_submit(&SyncRoom::connect_with_device_token)));
    input_subscriptions_.push_back(
        focus_.sign_in_code_input()->subscribe(on_submit(&SyncRoom::sign_in_with_code)));
}

void SyncRoom::toggle_paste_code() {
    sync_.toggle_paste_code();
    if (sync_.paste_code_open()) {
        // Read after the toggle, so the list already holds the new fields. DeviceIdField then
        // follows TurnOn and PasteToggle at position 2, and the overlay's row becomes
        // kSettingsRowCount + 2.
        const auto rows = sync_rows();
        const auto at = std::find(rows.begin(), rows.end(), SyncRow::DeviceIdField);
        if (at != rows.end()) {
            desktop_.overlays_room().focus_settings_row(
                kSettingsRowCount + static_cast<std::size_t>(at - rows.begin()));
        }
        // The row's highlight and the keyboard are separate: the call above marks the row, this
        // one lets the user type or paste at once.
        focus_.device_id_input()->focus_handle().focus(desktop_.window());
        // The fields that open are shown down to their Connect button.
        focus_.settings_scroll().scroll_to_child("sync-paste-connect");
    }
    desktop_.notify();
}

void SyncRoom::cancel_connect() {
    // Taking the wait out ends the waiting state at once, without waiting for the thread. The flag
    // then tells the thread to stop. With no wait recorded, only a redraw is asked for.
    if (auto waiting = sync_.take_browser_connect()) {
        waiting->cancel->store(true);
    }
    desktop_.notify();
}

}  // namespace quillora::desktop
