#pragma once

// The two status lines of the window: a notice of what just happened and the error line, to
// which failures are appended. The status bar shows them; they change only through the record's
// own functions, so that every room marks a failure the same way. Beside them, the lasting
// notices: what start-up found wrong with the libraries, or a library whose changes are not saved,
// each shown whole above the panes until the person dismisses them, so that none hides another.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillora::desktop {

class StatusRecord {
  public:
    const std::optional<std::string>& notice() const { return notice_; }
    const std::optional<std::string>& error_line() const { return error_line_; }

    // Tells what just happened, in place of the notice before.
    void set_notice(std::string text) { notice_ = std::move(text); }
    void clear_notice() { notice_.reset(); }
    // Appends a failure to the error line, on a line of its own.
    void append_error(std::string text) {
        error_line_ = error_line_ ? *error_line_ + "\n" + text : std::move(text);
    }
    // Takes back a failure that no longer holds: each line of the error line that is exactly
    // `text` goes, the others stay in their order.
    void withdraw_error(std::string_view text) {
        if (!error_line_) return;
        std::string kept;
        std::string_view rest = *error_line_;
        while (true) {
            const std::size_t end = rest.find('\n');
            const std::string_view line = rest.substr(0, end);
            if (line != text) {
                if (!kept.empty()) kept += '\n';
                kept += line;
            }
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
        if (kept.empty()) {
            error_line_.reset();
        } else {
            error_line_ = std::move(kept);
        }
    }
    // Replaces the error line with one failure.
    void replace_error(std::string text) { error_line_ = std::move(text); }
    void clear_error() { error_line_.reset(); }

    const std::vector<std::string>& lasting_notices() const { return lasting_notices_; }
    // Adds a lasting notice after those shown; one already shown is not shown twice.
    void add_lasting_notice(std::string text) {
        for (const std::string& shown : lasting_notices_) {
            if (shown == text) return;
        }
        lasting_notices_.push_back(std::move(text));
    }
    // Takes back a lasting notice that no longer holds.
    void withdraw_lasting_notice(std::string_view text) { std::erase(lasting_notices_, text); }
    void clear_lasting_notices() { lasting_notices_.clear(); }

  private:
    std::optional<std::string> notice_;
    std::optional<std::string> error_line_;
    std::vector<std::string> lasting_notices_;
};

}  // namespace quillora::desktop
