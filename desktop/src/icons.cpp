/*
 * Holds the embedded icons in one table that serves both the asset source and the elements that
 * draw an icon. IconAssets hands the table's paths and texts to its base class, while icon_svg
 * turns an Icon value into a path through icon_path. Both sides read the same rows, so an element
 * names a path that the assets were given.
 */
#include "quillora/desktop/icons.hpp"

#include <icon_texts.hpp>

namespace quillora::desktop {

namespace {

std::vector<ui::StaticAssets::Entry> icon_entries() {
    std::vector<ui::StaticAssets::Entry> entries;
    entries.reserve(EMBEDDED_ICONS.size());
    for (const EmbeddedIcon& icon : EMBEDDED_ICONS)
        entries.emplace_back(icon.path, icon.svg);
    return entries;
}

}  // namespace

// The order of the rows must follow the values of Icon, because icon_path uses the value as an
// index: value 0 gives "icons/continue.svg", value 1 "icons/queue.svg". A row put in the wrong
// place shifts the icons after it without a compile error.
const std::array<EmbeddedIcon, ICON_COUNT> EMBEDDED_ICONS = {{
    {"icons/continue.svg", icon_texts::continue_svg},
    {"icons/queue.svg", icon_texts::queue_svg},
    {"icons/saved.svg", icon_texts::saved_svg},
    {"icons/sources.svg", icon_texts::sources_svg},
    {"icons/browse.svg", icon_texts::browse_svg},
    {"icons/podcast.svg", icon_texts::podcast_svg},
    {"icons/artwork.svg", icon_texts::artwork_svg},
    {"icons/search.svg", icon_texts::search_svg},
    {"icons/refresh.svg", icon_texts::refresh_svg},
    {"icons/plus.svg", icon_texts::plus_svg},
    {"icons/import.svg", icon_texts::import_svg},
    {"icons/export.svg", icon_texts::export_svg},
    {"icons/play.svg", icon_texts::play_svg},
    {"icons/pause.svg", icon_texts::pause_svg},
    {"icons/skip_back.svg", icon_texts::skip_back_svg},
    {"icons/skip_forward.svg", icon_texts::skip_forward_svg},
    {"icons/download.svg", icon_texts::download_svg},
    {"icons/cloud.svg", icon_texts::cloud_svg},
    {"icons/check.svg", icon_texts::check_svg},
    {"icons/trash.svg", icon_texts::trash_svg},
    {"icons/arrow_up.svg", icon_texts::arrow_up_svg},
    {"icons/arrow_down.svg", icon_texts::arrow_down_svg},
    {"icons/arrow_left.svg", icon_texts::arrow_left_svg},
    {"icons/alert.svg", icon_texts::alert_svg},
    {"icons/close.svg", icon_texts::close_svg},
    {"icons/settings.svg", icon_texts::settings_svg},
}};

std::string_view icon_path(Icon icon) {
    // A value past the table throws std::out_of_range instead of reading beyond it.
    return EMBEDDED_ICONS.at(static_cast<std::size_t>(icon)).path;
}

IconAssets::IconAssets() : ui::StaticAssets(icon_entries()) {}

ui::Element icon_svg(Icon icon, ui::Rgba color, float size) {
    return ui::svg(std::string(icon_path(icon)))
        .size(ui::px(size))
        .text_color(color)
        .flex_shrink_0();
}

}  // namespace quillora::desktop
