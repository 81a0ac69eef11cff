#pragma once

// The pieces the settings overlay, the per-show settings panel, the libraries panel and the
// about view are built from: a settings row with its option chips, a section heading, the
// key-hint row and the frame of the two modal overlays. They are rebuilt on every frame from the
// root view and keep no state.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillora/desktop/overlays_record.hpp"
#include "quillora/desktop/settings_rows.hpp"
#include "quillora/desktop/theme.hpp"
#include "quillora/ui/element.hpp"

namespace quillora::desktop {

class Desktop;

// One option chip of a settings row.
struct OptionChip {
    std::string id;
    std::string label;
    bool selected = false;
    std::function<void()> on_click;
};

// The colours of the settings widgets by role, and their sizes.
namespace settings_style {
inline Rgba window_surface(const Theme& theme) {
    return theme.dark_background;
}
inline Rgba raised_surface(const Theme& theme) {
    return theme.background_alt;
}
inline Rgba selection_fill(const Theme& theme) {
    return theme.accent_tint;
}
inline Rgba strong_border(const Theme& theme) {
    return theme.focus_ring;
}
inline Rgba subtle_row_border(const Theme& theme) {
    return theme.foreground_05;
}
inline Rgba focus_color(const Theme& theme) {
    return theme.accent;
}
inline Rgba hover_fill(const Theme& theme) {
    return theme.foreground_09;
}

inline constexpr float small_gap = 4;
inline constexpr float medium_gap = 8;
inline constexpr float large_gap = 16;
inline constexpr float modal_gap = 16;
inline constexpr float modal_padding = 20;
inline constexpr float small_padding = 4;
inline constexpr float chip_padding_x = 8;
inline constexpr float chip_padding_y = 3;
inline constexpr float row_gap = 8;
inline constexpr float chip_gap = 6;
inline constexpr float heading_margin = 4;
inline constexpr float corner_radius = 0;
inline constexpr float border_width = 1;
inline constexpr float text_size = 12.5f;
inline constexpr float heading_size = 15;
inline constexpr float title_size = 20;
// The marker at a settings row's left edge, drawn in the focus colour on the focused row: as
// wide as this and as long as one line of text, whatever the row's height.
inline constexpr float row_edge = 2;
inline constexpr float row_marker_length = 20;
// The width of the label column of the settings body (its longest label reads on one line) and
// of the per-show panel.
inline constexpr float settings_label_width = 140;
inline constexpr float show_label_width = 88;
// Where the values of the settings body's labelled rows start: past the marker, the row's
// padding, the label column and the gap after it. Unlabelled blocks under them line up here.
inline constexpr float settings_value_column =
    row_edge + small_padding + settings_label_width + row_gap;
}  // namespace settings_style

// The two chips "On" and "Off" of a switch row, with the ids "{id}-On" and "{id}-Off"; clicking
// one calls `setter` with its value.
std::vector<OptionChip> toggle_option_chips(std::string_view id, bool value,
                                            std::function<void(bool)> setter);

// One row: its label column `label_width` pixels wide, its options, and its description under
// the options.
ui::Element render_setting_row(const SettingRow& row, bool focused, const Theme& theme,
                               const Desktop& context, float label_width);
// The frame of a row: the edge on its left, the label column (none: no label column) and the
// content, which wraps.
ui::Element setting_row_frame(std::optional<std::string_view> label, bool focused,
                              ui::Element content, const Theme& theme, float label_width);
// One option chip; a click runs its handler and gives the keyboard back to the root view. A
// `choice` is one of a row's several (a radio button to a reader), else a plain button.
ui::Element option_chip_element(const OptionChip& chip, bool focused, const Theme& theme,
                                const Desktop& context, bool choice = true);
ui::Element section_heading(std::string_view text, const Theme& theme);
// "↑ ↓ Choose", "← → Change" and `close_key` "Close".
ui::Element render_key_hints(std::string_view close_key, const Theme& theme);

// The tallest a modal's body may be in a window `window_height` pixels high.
float modal_body_max_height(float window_height);

// What one modal overlay is made of: its ids and its parts.
struct ModalParts {
    // The ids of the backdrop, the modal and the close button.
    std::string backdrop_id;
    std::string modal_id;
    std::string close_id;
    // The left side of the header.
    ui::Element title;
    // The body, a column the frame lets scroll.
    ui::Element body;
    ui::Element hints;
    // The overlay that closing closes.
    Overlay overlay = Overlay::Settings;
    // The window's height, which bounds the body's.
    float window_height = 0;
};

// The backdrop and modal of the settings and about overlays; a click on the backdrop or the
// close button closes the overlay; clicks inside the modal stop there.
ui::Element modal_frame(ModalParts parts, const Desktop& desktop);

// One block of the credits document of the about view.
struct CreditsBlock {
    enum class Kind : std::uint8_t { Heading, Paragraph, TableRow, Quote };
    Kind kind = Kind::Paragraph;
    // A heading's or paragraph's text; a table row's cells; a quote's paragraphs.
    std::vector<std::string> texts;

    bool operator==(const CreditsBlock&) const = default;
};

// The built-in theme credits: where the palettes come from and the licence they are used under.
extern const std::string_view kThemeCredits;
// The blocks of a credits document: headings ("#"), paragraphs (lines joined, backquotes at the
// ends of a line dropped), table rows ("|", without the header and separator rows) and quotes
// (">", split into paragraphs at lone ">" lines).
std::vector<CreditsBlock> parse_credits(std::string_view document);
ui::Element render_credits_line(const CreditsBlock& block, const Theme& theme);

}  // namespace quillora::desktop
