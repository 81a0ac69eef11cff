// The directory browse of the Browse view: the genre chips of the current level of the
// directory's genre tree, then the top chart of the current genre (or of all genres) for the
// charts country, one tile per show. Each load raises the chart generation, so only the answer
// to the newest load is ever shown.

#include <fmt/format.h>

#include <algorithm>

#include "browse_room.hpp"
#include "library/library_room.hpp"
#include "quillora/core/artwork/artwork.hpp"
#include "quillora/core/directory/directory.hpp"
#include "quillora/core/directory/workers.hpp"
#include "quillora/core/paths.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/elements.hpp"
#include "quillora/desktop/icons.hpp"
#include "quillora/desktop/search.hpp"
#include "root/artwork_service.hpp"
#include "search_style.hpp"
#include "shell/shell_room.hpp"

namespace quillora::desktop {

namespace {

using core::directory::Genre;
using ui::div;
using ui::px;

// This one size is asked for in take_chart_result, scaled to pick a subscribed show's file, and
// drawn in the tile, so the three stay in step when it changes. The tile width has to hold it with
// 8 of padding and 1 of border on either side: 138 of the 148.
constexpr float kTileArtwork = 120.0f;
constexpr float kTileWidth = 148.0f;

// The chips of the level `path` leads to: the top-level genres, or the sub-genres of its last
// genre (none when it has none or is not in the tree).
std::span<const Genre> level_chips(const std::vector<std::uint32_t>& path) {
    // The result is a view into the genre table, not a copy. Its size is also where the tiles
    // begin in the selection's numbering, so a genre that is not in the tree gives an empty span
    // and puts the first tile at 0.
    if (path.empty()) return core::directory::GENRES;
    const Genre* genre = core::directory::find_genre(core::directory::GENRES, path.back());
    if (!genre) return {};
    return genre->children;
}

}  // namespace

// The records are held by reference and must outlive the room. An empty `directory_url` leaves the
// directory's own base address in force (see load_chart).
BrowseRoom::BrowseRoom(Desktop& desktop, const SettingsRecord& settings,
                       const LibraryListsRecord& lists, const FocusRecord& focus,
                       std::string directory_url)
    : desktop_(desktop),
      settings_(settings),
      lists_(lists),
      focus_(focus),
      directory_url_(std::move(directory_url)) {}

// Joins the names from the outermost genre to the innermost, so a path of A and B reads "A › B".
// An id that the tree does not hold reads "Category", and the rest of the path still shows.
std::string BrowseRoom::title() const {
    if (browse_.genre_path().empty()) return "Top podcasts";
    std::string title;
    for (const std::uint32_t id : browse_.genre_path()) {
        const Genre* genre = core::directory::find_genre(core::directory::GENRES, id);
        if (!title.empty()) title += " \u203a ";
        title += genre ? std::string(genre->name) : std::string("Category");
    }
    return title;
}

// Starts a load for the present genre path and country. The generation from start_load travels
// with the worker and is compared in take_chart_result, so a load may be started while another
// still runs: with 4 and 5 under way, the answer to 4 is dropped. No redraw is asked for here;
// open_genre, browse_up and retry_chart do that themselves.
void BrowseRoom::load_chart() {
    const std::uint64_t generation = browse_.start_load();
    // The new chart is read from its top, not from where the last one was scrolled to.
    focus_.browse_scroll().set_offset({0, 0});

    core::directory::AppleDirectory directory;
    if (!directory_url_.empty()) directory.base_url = directory_url_;
    if (const auto cache = core::paths::cache_dir()) directory.charts_cache_dir = *cache / "charts";
    // The worker is given the innermost genre of the path alone; left unset, it stands for the
    // chart of all genres.
    std::optional<std::uint32_t> genre;
    if (!browse_.genre_path().empty()) genre = browse_.genre_path().back();
    // The worker's function owns its values and does not capture `this`, so the person can browse
    // on or change country while it runs. The answer finds the room again through the Desktop
    // passed to the second function.
    const bool started = desktop_.worker_starts().start_worker<core::directory::ChartResult>(
        "Load chart", "chart",
        [directory = std::move(directory), country = settings_.directory_country(), genre,
         generation](base::Sender<core::directory::ChartResult> sender) mutable {
            core::directory::chart_worker(std::move(sender), std::move(directory),
                                          std::move(country), genre, generation);
        },
        [](Desktop& d, core::directory::ChartResult result) {
            return d.browse_room().take_chart_result(std::move(result));
        });
    // Without a worker no answer will reach take_chart_result, so the failure is recorded here
    // instead.
    if (!started) browse_.load_failed("could not start the chart worker");
}

// A load under way is left to finish. A chart that came back empty has no shows either, so it is
// asked for again.
void BrowseRoom::load_chart_if_none() {
    if (!browse_.loading() && browse_.shows().empty()) load_chart();
}

// The old country's chart is dropped whatever view is open, but a new one is fetched at once only
// for the Browse view. Otherwise load_chart_if_none can fetch it later.
void BrowseRoom::change_country() {
    browse_.drop_chart();
    if (lists_.view() == View::Browse) load_chart();
}

// The return value says whether to redraw. The generation is compared before the outcome is looked
// at, so a late failure of an older load cannot replace a newer chart any more than a late success
// can.
bool BrowseRoom::take_chart_result(core::directory::ChartResult result) {
    // A chart answer redraws even when it is stale: the browse view may have moved on.
    if (result.generation != browse_.generation()) return true;
    if (!result.outcome) {
        browse_.load_failed(result.outcome.error().to_string(),
                            core::directory::is_unreachable(result.outcome.error()));
        return true;
    }
    // The outcome is moved from here on, so the image addresses below are taken from
    // browse_.shows().
    browse_.chart_loaded(std::move(*result.outcome));
    std::vector<std::string> images;
    for (const auto& show : browse_.shows()) {
        if (show.image_url) images.push_back(*show.image_url);
    }
    desktop_.artwork().request_preview_artwork(images, kTileArtwork);
    return true;
}

void BrowseRoom::open_genre(std::uint32_t genre_id) {
    // The path has to change first, because load_chart takes the genre from its end.
    browse_.enter_genre(genre_id);
    // With 6 sub-genres the chips are 0 to 5 and the selection goes to 6. For a genre that is not
    // in the tree level_chips gives no chips, so 0 is the first tile there too.
    const Genre* genre = core::directory::find_genre(core::directory::GENRES, genre_id);
    // The first tile: it comes after the new level's chips.
    browse_.select(genre ? genre->children.size() : 0);
    load_chart();
    desktop_.notify();
}

// Goes up one level and selects the chip of the genre just left, so that activating the selection
// leads straight back into it. At the top level nothing happens, and no chart is loaded.
void BrowseRoom::browse_up() {
    if (browse_.genre_path().empty()) return;
    // Read before leave_genre changes the path; the search below needs it.
    const std::uint32_t left = browse_.genre_path().back();
    browse_.leave_genre();
    const auto chips = level_chips(browse_.genre_path());
    const auto found = std::find_if(chips.begin(), chips.end(),
                                    [&](const Genre& genre) { return genre.id == left; });
    // Chips are numbered from 0 in the selection, so the distance found is the selection itself:
    // the third chip gives 2. A genre that is not among the chips gives 0.
    browse_.select(found == chips.end() ? 0 : static_cast<std::size_t>(found - chips.begin()));
    load_chart();
    desktop_.notify();
}

// Chips and tiles share one numbering, chips first: with 5 chips and 20 shows, 0 to 4 are chips
// and 5 to 24 are tiles. The motions stop at either end and do not wrap round.
void BrowseRoom::move_selection(ListMotion motion, std::size_t page_size) {
    const std::size_t chips = level_chips(browse_.genre_path()).size();
    const std::size_t n = chips + browse_.shows().size();
    if (n == 0) return;
    // The stored selection can lie past the end: open_genre selects the first tile before its
    // chart has arrived. With 6 chips and no shows yet, a selection of 6 counts as 5 here, and the
    // step starts from there.
    const std::size_t s = std::min(browse_.selected(), n - 1);
    const std::size_t p = std::max<std::size_t>(page_size, 1);
    // A page of 10 gives a half page of 5; a page of 3 or less gives 1. `p` is at least 1, so the
    // page motions still move when the page size is 0.
    const std::size_t h = page_size > 3 ? p / 2 : 1;
    std::size_t next = s;
    switch (motion) {
        case ListMotion::Down:
            next = std::min(s + 1, n - 1);
            break;
        case ListMotion::Up:
            next = s == 0 ? 0 : s - 1;
            break;
        case ListMotion::First:
            next = 0;
            break;
        case ListMotion::Last:
            next = n - 1;
            break;
        case ListMotion::HalfPageDown:
            next = std::min(s + h, n - 1);
            break;
        case ListMotion::HalfPageUp:
            // Compared before subtracting because the numbers are unsigned: from 2, a step of 5
            // would wrap to a huge index instead of stopping at 0.
            next = s > h ? s - h : 0;
            break;
        case ListMotion::PageDown:
            next = std::min(s + p, n - 1);
            break;
        case ListMotion::PageUp:
            next = s > p ? s - p : 0;
            break;
    }
    browse_.select(next);
    // Item 0 is the chip block when there is one; the tiles follow it.
    std::size_t item = 0;
    // Counts as render() adds children to the grid. With 5 chips, selection 7 is the third tile
    // and item 3 (7 - 5 + 1); with no chips, selection 2 is item 2. A selected chip scrolls to
    // item 0, the block that holds it.
    if (next >= chips) item = next - chips + (chips > 0 ? 1 : 0);
    focus_.browse_scroll().scroll_to_item(item);
    desktop_.notify();
}

// `index` counts shows alone, so the number of chips is added to make it a selection. A click can
// carry an index from an earlier drawing of the grid; one past the end of the present list is
// ignored.
void BrowseRoom::open_chart_show(std::size_t index) {
    if (index >= browse_.shows().size()) return;
    const std::size_t chips = level_chips(browse_.genre_path()).size();
    browse_.select(chips + index);
    // A copy: the preview's load may change the chart list the show lives in.
    const core::directory::ChartShow show = browse_.shows()[index];
    desktop_.library_room().load_show_preview(show.feed_url, show.name, show.artist);
}

// Acts on the selected chip, else on the selected show, else retries a chart that failed, and
// returns false when there is nothing to act on. The chip test has to come first: past it the
// selection is at least chips.size(), so the subtractions below cannot wrap.
bool BrowseRoom::activate_selection() {
    const auto chips = level_chips(browse_.genre_path());
    if (browse_.selected() < chips.size()) {
        open_genre(chips[browse_.selected()].id);
        return true;
    }
    if (browse_.selected() - chips.size() < browse_.shows().size()) {
        open_chart_show(browse_.selected() - chips.size());
        return true;
    }
    if (browse_.error()) {
        load_chart();
        desktop_.notify();
        return true;
    }
    return false;
}

ui::Element BrowseRoom::render_genre_chips(const Genre& genre, std::size_t index) const {
    const Theme& t = settings_.theme();
    // The mark shows only while the list pane has the focus. A chip's index is its selection
    // number as it stands; a tile has to add the chip count.
    const bool selected = focus_.focused_pane() == Pane::List && browse_.selected() == index;
    // The handler keeps a weak pointer and the genre's id, not `this` or the genre, so a click
    // that comes after the desktop is gone does nothing.
    std::weak_ptr<Desktop> weak = desktop_.weak_self();
    const std::uint32_t id = genre.id;
    ui::Element chip = div()
                           .id(fmt::format("browse-genre-{}", id))
                           .flex_none()
                           .p_x(12)
                           .p_y(5)
                           .rounded_full()
                           .border(1)
                           .text_size(t.metric(metric::text_small))
                           .cursor_pointer()
                           .on_click([weak, id](const ui::ClickEvent&, ui::EventContext& context) {
                               if (const auto d = weak.lock())
                                   d->browse_room().click_genre(id, context.window());
                           })
                           .child(ui::text(std::string(genre.name)));
    if (selected) {
        return std::move(chip).bg(t.accent).border_color(t.accent).text_color(t.on_accent);
    }
    return std::move(chip)
        .bg(t.dark_background_alt)
        .border_color(t.border)
        .text_color(t.light_foreground)
        .hover(ui::StyleRefinement().bg(t.foreground_09));
}

ui::Element BrowseRoom::render_chart_tiles(const core::directory::ChartShow& show,
                                           std::size_t index, std::size_t chip_count) const {
    const Theme& t = settings_.theme();
    const bool selected =
        focus_.focused_pane() == Pane::List && browse_.selected() == chip_count + index;
    // A show counts as subscribed when its feed address is exactly that of a subscription. A match
    // gives the tile its check mark and lets it use the subscription's own artwork.
    const core::SubscriptionSummary* subscription = nullptr;
    for (const auto& s : lists_.subscriptions()) {
        if (s.feed_url == show.feed_url) subscription = &s;
    }
    // The subscription's stored file is preferred; failing that, the preview that
    // take_chart_result asked for, looked up by image address. With neither, artwork_image is
    // given no path.
    std::optional<std::string> artwork;
    if (subscription) {
        if (auto best = core::artwork::best_artwork_path(
                subscription->artwork_path,
                search_artwork_pixels(kTileArtwork, lists_.scale_factor()))) {
            artwork = best->string();
        }
    }
    if (!artwork && show.image_url) {
        if (const auto found = lists_.preview_artwork().find(*show.image_url);
            found != lists_.preview_artwork().end()) {
            artwork = found->second.string();
        }
    }
    std::weak_ptr<Desktop> weak = desktop_.weak_self();
    ui::Element name_row =
        div().flex_row().items_center().gap(4).child(div()
                                                         .flex_1()
                                                         .min_w_0()
                                                         .text_size(t.metric(metric::text_small))
                                                         .text_color(t.foreground)
                                                         .line_clamp(2)
                                                         .child(ui::text(show.name)));
    if (subscription) name_row.child(icon_svg(Icon::Check, t.green, 12));
    ui::Element tile =
        div()
            .id(fmt::format("browse-show-{}", index))
            .flex_col()
            .flex_none()
            .w(px(kTileWidth))
            .gap(6)
            .p(8)
            .rounded(6)
            .border(1)
            .cursor_pointer()
            .on_click([weak, index](const ui::ClickEvent&, ui::EventContext& context) {
                if (const auto d = weak.lock())
                    d->browse_room().click_chart_show(index, context.window());
            })
            .child(artwork_image(artwork, t, kTileArtwork, 24))
            .child(std::move(name_row))
            .child(div()
                       .text_size(11.5f)
                       .text_color(t.dark_foreground)
                       .truncate()
                       .child(ui::text(show.artist.empty() ? show.category : show.artist)));
    // The tile has a border of 1 in both states and only its color changes, so moving the
    // selection does not shift the grid.
    if (selected) return std::move(tile).bg(t.accent_tint).border_color(t.accent);
    return std::move(tile)
        .border_color(t.foreground_clear)
        .hover(ui::StyleRefinement().bg(t.foreground_04));
}

namespace {

// One line of the grid's state: loading, or a chart without shows.
ui::Element browse_line(const Theme& t, std::optional<Icon> icon, std::string text) {
    // The full width gives the line a row of its own in the wrapping grid, instead of a place
    // beside other children.
    ui::Element row = div()
                          .w_full()
                          .flex_row()
                          .items_center()
                          .gap(8)
                          .text_size(t.metric(metric::text_small))
                          .text_color(t.light_foreground);
    if (icon) row.child(icon_svg(*icon, t.dark_foreground, 16));
    return std::move(row).child(ui::text(std::move(text)));
}

}  // namespace

// The categories of the open level, under their heading.
ui::Element BrowseRoom::render_categories(std::span<const Genre> chips) const {
    const Theme& t = settings_.theme();
    const BrowseState& browse = browse_;
    std::string heading = "Categories";
    if (!browse.genre_path().empty()) {
        const Genre* current =
            core::directory::find_genre(core::directory::GENRES, browse.genre_path().back());
        heading = fmt::format("In {}", current ? current->name : "Category");
    }
    ui::Element chip_row = div().flex_row().flex_wrap().gap(6);
    // The position in this loop becomes the chip's selection number, so the chips must be drawn in
    // the order level_chips gives; activate_selection and browse_up index the same list.
    for (std::size_t i = 0; i < chips.size(); ++i) {
        chip_row.child(render_genre_chips(chips[i], i));
    }
    return div()
        .w_full()
        .flex_col()
        .gap(8)
        .pb(4)
        .child(
            div().text_size(11).text_color(t.dark_foreground).child(ui::text(std::move(heading))))
        .child(std::move(chip_row));
}

// A chart that could not be loaded: the failure, a retry and the way to subscribe by address.
// A directory that could not be reached (the machine offline, say) is not the person's doing:
// the panel says so in its own words, without the connection's technical text. With no show
// subscribed yet the panel also tells a new person how to add the first one.
ui::Element BrowseRoom::render_failure(std::size_t chip_count) const {
    // May be called only while browse_.error() is set, since the error text is dereferenced below.
    // render() keeps to this by coming here after it has ruled out the cases without an error.
    const Theme& t = settings_.theme();
    std::weak_ptr<Desktop> weak = desktop_.weak_self();
    const bool unreachable = browse_.unreachable();
    const bool first_show = lists_.subscriptions().empty();
    ui::Element retry = search_button(t, "browse-retry", Icon::Refresh, "Retry")
                            .on_click([weak](const ui::ClickEvent&, ui::EventContext& context) {
                                // Ends the click at the button, so that nothing around it handles
                                // the same click.
                                context.stop_propagation();
                                if (const auto desktop = weak.lock())
                                    desktop->browse_room().retry_chart(context.window());
                            });
    // The key is shown only where activate_selection can reach its retry. With 5 chips and the
    // selection on 3, activating would open that chip's genre instead.
    if (browse_.selected() >= chip_count) retry.child(key_cap("Enter", t, false));
    ui::Element panel = div()
                            .id("browse-failure")
                            .w_full()
                            .flex_col()
                            .items_start()
                            .gap(8)
                            .p(16)
                            .rounded(8)
                            .border(1)
                            .border_color(t.border);
    if (first_show) {
        panel.child(icon_svg(Icon::Podcast, t.dark_foreground, 20))
            .child(div()
                       .id("browse-first-show-title")
                       .text_size(t.metric(metric::text_large))
                       .text_color(t.foreground)
                       .child(ui::text("No podcasts subscribed")))
            .child(div()
                       .id("browse-first-show-hint")
                       .text_size(t.metric(metric::text_small))
                       .text_color(t.light_foreground)
                       .child(ui::text(
                           "Subscribe to an RSS feed or import an OPML file to start listening.")))
            .child(
                div()
                    .flex_row()
                    .gap(8)
                    .pb(8)
                    .child(search_button(t, "browse-first-add", Icon::Plus, "Add a podcast")
                               .on_click([weak](const ui::ClickEvent&, ui::EventContext& context) {
                                   context.stop_propagation();
                                   if (const auto desktop = weak.lock()) {
                                       desktop->library_room().open_add_show();
                                       desktop->notify();
                                   }
                               }))
                    .child(search_button(t, "browse-first-import", Icon::Import, "Import OPML")
                               .on_click([weak](const ui::ClickEvent&, ui::EventContext& context) {
                                   context.stop_propagation();
                                   // The import runs as its command does, with its prompt.
                                   if (const auto desktop = weak.lock())
                                       desktop->run_command(Command::ImportOpml);
                               })));
    }
    panel
        .child(unreachable ? icon_svg(Icon::Cloud, t.dark_foreground, 20)
                           : icon_svg(Icon::Alert, t.red, 20))
        .child(div()
                   .text_size(t.metric(metric::text_large))
                   .text_color(t.foreground)
                   .child(ui::text("Could not load this chart")));
    if (!unreachable) {
        panel.child(div()
                        .id("browse-error")
                        .text_size(t.metric(metric::text_small))
                        .text_color(t.red)
                        .child(ui::text(*browse_.error())));
    }
    panel.child(div()
                    .id("browse-failure-hint")
                    .text_size(t.metric(metric::text_small))
                    .text_color(t.light_foreground)
                    .child(ui::text("The podcast directory could not be reached and no saved copy "
                                    "of this chart exists. You can still subscribe by feed URL.")));
    ui::Element buttons = div().flex_row().gap(8).child(std::move(retry));
    // With no show yet, "Add a podcast" above already leads to the address field.
    if (!first_show) {
        buttons.child(search_button(t, "browse-add-by-url", Icon::Plus, "Subscribe by URL")
                          .on_click([weak](const ui::ClickEvent&, ui::EventContext& context) {
                              context.stop_propagation();
                              if (const auto desktop = weak.lock())
                                  desktop->library_room().open_add_show();
                          }));
    }
    return std::move(panel).child(std::move(buttons));
}

// open_genre asks for the redraw, so there is no notify here. click_chart_show needs its own,
// because open_chart_show does not ask for one.
void BrowseRoom::click_genre(std::uint32_t genre_id, ui::Window& window) {
    desktop_.shell_room().give_keyboard_to(Pane::List);
    open_genre(genre_id);
    focus_.focus_handle().focus(window);
}

void BrowseRoom::click_chart_show(std::size_t index, ui::Window& window) {
    desktop_.shell_room().give_keyboard_to(Pane::List);
    open_chart_show(index);
    focus_.focus_handle().focus(window);
    desktop_.notify();
}

void BrowseRoom::retry_chart(ui::Window& window) {
    load_chart();
    desktop_.notify();
    focus_.focus_handle().focus(window);
}

// The grid's children follow an order that move_selection counts on: the block of categories
// first, when the level has any, then one child for each show. A child added before the tiles
// would shift the items it scrolls to.
ui::Element BrowseRoom::render() const {
    const Theme& t = settings_.theme();
    ui::Element grid = div()
                           .id("browse-grid")
                           .flex_row()
                           .flex_wrap()
                           .gap(12)
                           .p(16)
                           .size_full()
                           .min_h_0()
                           .overflow_y_scroll()
                           .track_scroll(focus_.browse_scroll());

    const auto chips = level_chips(browse_.genre_path());
    if (!chips.empty()) grid.child(render_categories(chips));

    // Loading is tested before the rest because the path has already changed by then: shows or an
    // error left from the last load would otherwise stand under the new genre.
    if (browse_.loading()) {
        grid.child(browse_line(t, Icon::Refresh,
                               fmt::format("Loading {} \u00b7 {}\u2026", title(),
                                           country_label(settings_.directory_country()))));
    } else if (!browse_.error() && !browse_.shows().empty()) {
        for (std::size_t i = 0; i < browse_.shows().size(); ++i) {
            // The tile gets its place among the shows and the chip count apart: the click handler
            // needs the first alone, the selection mark their sum.
            grid.child(render_chart_tiles(browse_.shows()[i], i, chips.size()));
        }
    } else if (!browse_.error()) {
        grid.child(browse_line(t, std::nullopt, "The directory lists no shows for this chart."));
    } else {
        grid.child(render_failure(chips.size()));
    }
    return grid;
}

}  // namespace quillora::desktop
