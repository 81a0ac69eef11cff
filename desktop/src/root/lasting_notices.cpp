// The notices that stay in view above the panes until the person dismisses them: what start-up
// found wrong with the libraries (a list of libraries kept aside, a library not found), and the
// verdict of the check of the open library's file, which runs on a worker while the window
// opens. Each notice is shown whole, one under the other, so that none hides another; a long
// path in one is shortened in the middle, where it says least.

#include <fmt/format.h>

#include <cstdio>

#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/display_text.hpp"
#include "quillora/desktop/feed_failure_text.hpp"
#include "quillora/desktop/icons.hpp"
#include "status_room.hpp"

namespace quillora::desktop {

namespace {

using ui::div;

// Longer paths are shortened: at the window's default size a notice of two of them still reads
// in three lines.
constexpr std::size_t kNoticePathChars = 60;
constexpr std::string_view kGap = "\u2026";

// Whether `c` ends a path written in a sentence rather than belonging to it.
bool ends_sentence(char c) {
    return c == '.' || c == ',' || c == ';' || c == ':' || c == ')' || c == '"';
}

}  // namespace

std::string shorten_path_middle(std::string_view path, std::size_t max_chars) {
    if (path.size() <= max_chars) return std::string(path);
    // Whole folders are left out, so that what is kept reads as parts of the path: the file
    // name and the folders above it first (they tell which file), then the first folders.
    std::size_t tail = path.rfind('/');
    if (tail == std::string_view::npos || tail == 0) return std::string(path);
    while (tail > 0) {
        const std::size_t before = path.rfind('/', tail - 1);
        if (before == std::string_view::npos || before == 0 ||
            path.size() - before > max_chars * 2 / 3)
            break;
        tail = before;
    }
    std::size_t head = 0;
    for (std::size_t next = path.find('/', 1); next != std::string_view::npos && next < tail;
         next = path.find('/', next + 1)) {
        if (next + 2 + (path.size() - tail) > max_chars) break;
        head = next;
    }
    if (head == 0) {
        // No first folder fits beside the end: the end takes the room.
        while (tail > 0) {
            const std::size_t before = path.rfind('/', tail - 1);
            if (before == std::string_view::npos || before == 0 ||
                path.size() - before + 1 > max_chars)
                break;
            tail = before;
        }
        return fmt::format("{}{}", kGap, path.substr(tail));
    }
    return fmt::format("{}/{}{}", path.substr(0, head), kGap, path.substr(tail));
}

std::string shorten_paths(std::string_view text, std::size_t max_chars) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const bool starts_path =
            text[at] == '/' && (at == 0 || text[at - 1] == ' ' || text[at - 1] == '(' ||
                                text[at - 1] == '"' || text[at - 1] == '\n');
        if (!starts_path) {
            out.push_back(text[at++]);
            continue;
        }
        std::size_t end = text.find_first_of(" \n", at);
        if (end == std::string_view::npos) end = text.size();
        while (end > at + 1 && ends_sentence(text[end - 1]))
            --end;
        out += shorten_path_middle(text.substr(at, end - at), max_chars);
        at = end;
    }
    return out;
}

void Desktop::report_error(std::string text) {
    status_room_->report_error(std::move(text));
}

void Desktop::report_lasting_notice(std::string text) {
    status_room_->report_lasting_notice(std::move(text));
}

void StatusRoom::report_lasting_notice(std::string text) {
    status_.add_lasting_notice(std::move(text));
    desktop_.notify();
}

void StatusRoom::dismiss_lasting_notices() {
    status_.clear_lasting_notices();
    desktop_.notify();
}

void Desktop::watch_library_check(std::shared_ptr<core::LibraryCheck> check) {
    const core::LibraryEntry& library = settings_state_.libraries().current();
    std::string name = library.name;
    std::filesystem::path path = settings_state_.database_path();
    workers_.start_worker<base::Status>(
        "Check library", "library-verdict",
        [check](base::Sender<base::Status> verdict) { (void)verdict.send(check->wait()); },
        [check, name = std::move(name), path = std::move(path)](Desktop& d, base::Status verdict) {
            if (verdict) return false;
            // SQLite's own finding names pages and error codes: it goes to standard error for
            // whoever mends the file, and the window says what it means in plain words.
            std::fprintf(stderr, "Library check of %s: %s\n", path.c_str(),
                         verdict.error().to_string().c_str());
            if (check->found_damage()) {
                d.report_lasting_notice(damaged_library_notice(name, path));
            } else {
                d.report_lasting_notice(fmt::format(
                    "Library \"{}\" could not be checked for damage: its file {} could not be "
                    "read.",
                    name, path.string()));
            }
            return true;
        });
}

std::optional<ui::Element> StatusRoom::render_lasting_notices() const {
    const std::vector<std::string>& notices = status_.lasting_notices();
    if (notices.empty()) return std::nullopt;
    std::weak_ptr<Desktop> weak = desktop_.weak_self();
    const Theme& t = settings_.theme();
    ui::Element lines = div().flex_col().gap(6).flex_1().min_w_0();
    for (std::size_t i = 0; i < notices.size(); ++i) {
        lines.child(div()
                        .id(fmt::format("lasting-notice-{}", i))
                        .flex_row()
                        .items_start()
                        .gap(8)
                        .min_w_0()
                        .child(div().flex_none().pt(2).child(icon_svg(Icon::Alert, t.red, 12)))
                        .child(div()
                                   .flex_1()
                                   .min_w_0()
                                   .text_color(t.foreground)
                                   .child(ui::text(shorten_paths(notices[i], kNoticePathChars)))));
    }
    return div()
        .id("lasting-notices")
        .flex_row()
        .flex_none()
        .items_start()
        .gap(12)
        .p_x(12)
        .p_y(8)
        .text_size(12)
        .bg(t.darker_background)
        .border_b(1)
        .border_color(t.border)
        .accessible_role(ui::AccessibleRole::Alert)
        .child(std::move(lines))
        .child(div()
                   .id("dismiss-lasting-notices")
                   .flex_none()
                   .p_y(2)
                   .p_x(6)
                   .rounded(3)
                   .border(1)
                   .border_color(t.border)
                   .text_color(t.light_foreground)
                   .cursor_pointer()
                   .hover(ui::StyleRefinement().bg(t.foreground_05).text_color(t.foreground))
                   .on_click([weak](const ui::ClickEvent&, ui::EventContext&) {
                       if (const auto desktop = weak.lock())
                           desktop->status_room().dismiss_lasting_notices();
                   })
                   .child(ui::text("Dismiss")));
}

}  // namespace quillora::desktop
