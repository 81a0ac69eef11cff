#pragma once

// A text field without a window: an in-memory clipboard, the events it emitted and the redraws
// it asked for, and helpers that type and run actions as a window would.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillora/desktop/text_input.hpp"

namespace quillora::desktop::testing {

class MemoryClipboard : public ui::Clipboard {
  public:
    std::optional<std::string> content;
    std::optional<std::string> read_text() const override { return content; }
    void write_text(std::string_view text) override { content = std::string(text); }
};

struct Field {
    explicit Field(bool masked = false)
        : input(std::make_shared<TextInput>(TextInput::Options{
              "Placeholder", masked, false, Theme::resolve(ThemeChoice::QuilloraDark, {}),
              [this] { ++redraws; }})),
          subscription(input->subscribe([this](TextInputEvent e) { events.push_back(e); })) {}

    // Puts `text` in with the cursor at `cursor` (none: at the end), forgetting the events.
    Field& with(std::string_view text, std::optional<std::size_t> cursor = std::nullopt) {
        input->set_text(text);
        if (cursor) input->move_to(*cursor);
        events.clear();
        return *this;
    }
    // Types one character at a time, as keys do.
    void type(std::string_view text) {
        for (std::size_t i = 0; i < text.size();) {
            std::size_t n = 1;
            while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80)
                ++n;
            input->replace_text_in_range(std::nullopt, text.substr(i, n));
            i += n;
        }
    }
    bool run(std::string_view action) { return input->run_action(action, clipboard); }
    std::size_t count(TextInputEvent e) const {
        return static_cast<std::size_t>(std::count(events.begin(), events.end(), e));
    }

    int redraws = 0;
    std::vector<TextInputEvent> events;
    MemoryClipboard clipboard;
    std::shared_ptr<TextInput> input;
    std::shared_ptr<void> subscription;
};

}  // namespace quillora::desktop::testing
