#pragma once

// The Browse view as a room of its own: the directory's genre tree and the top chart of the
// current genre. It owns the Browse record; the other rooms read it through `state()` and change
// it through the functions below, named for what a person does there.
//
// Only this class writes the record. A line elsewhere that tries, such as
//     d.browse().start_load();
// does not compile: `Desktop::browse()` and `state()` hand out a const reference, and the
// record itself is a private member (desktop/tests/negative_compile checks it).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "quillora/core/directory/charts.hpp"
#include "quillora/core/directory/genres.hpp"
#include "quillora/core/directory/workers.hpp"
#include "quillora/desktop/background.hpp"
#include "quillora/desktop/focus_record.hpp"
#include "quillora/desktop/library_lists_record.hpp"
#include "quillora/desktop/list_motion.hpp"
#include "quillora/desktop/settings_record.hpp"
#include "quillora/ui/element.hpp"
#include "quillora/ui/window.hpp"

namespace quillora::desktop {

class Desktop;

namespace testing {
struct TestSeam;
}  // namespace testing

class BrowseRoom {
  public:
    // `desktop` starts the room's workers and asks for frames; the records are the ones the
    // room reads: the theme and the charts country, the lists (which shows are subscribed, the
    // preview artwork) and the keyboard's pane with the Browse view's scroll handle.
    BrowseRoom(Desktop& desktop, const SettingsRecord& settings, const LibraryListsRecord& lists,
               const FocusRecord& focus, std::string directory_url);
    BrowseRoom(const BrowseRoom&) = delete;
    BrowseRoom& operator=(const BrowseRoom&) = delete;

    const BrowseState& state() const { return browse_; }
    // "Top podcasts", or the names of the browsed genres joined by " › ".
    std::string title() const;

    // Starts loading the chart of the current genre and country.
    void load_chart();
    // Opening the Browse view: it keeps the chart it shows and loads one when it has none and
    // none is loading.
    void load_chart_if_none();
    // The charts country changed: a chart of the old one still on its way is dropped, the shown
    // one goes, and one of the new country loads while Browse is shown.
    void change_country();
    // Descends into a genre and loads its chart.
    void open_genre(std::uint32_t genre_id);
    // Leaves the current genre for its parent.
    void browse_up();
    void move_selection(ListMotion motion, std::size_t page_size);
    // Enter in the Browse view: descends into a chip, opens a tile's show, or retries a failed
    // load; false when it did nothing.
    bool activate_selection();
    // Selects chart tile `index` and opens its show's preview.
    void open_chart_show(std::size_t index);

    // The main pane while the Browse view shows: the genre chips, then the chart's tiles.
    ui::Element render() const;

  private:
    // The tests set up a chart as the poll would leave it and deliver chart answers.
    friend struct testing::TestSeam;

    // The chart worker's answer (its job's handler): into the view unless a newer load began.
    bool take_chart_result(core::directory::ChartResult result);
    // The clicks of the view: a category chip, a chart tile and the retry of a failed chart;
    // the list keeps the keyboard, which goes back to the root.
    void click_genre(std::uint32_t genre_id, ui::Window& window);
    void click_chart_show(std::size_t index, ui::Window& window);
    void retry_chart(ui::Window& window);
    ui::Element render_genre_chips(const core::directory::Genre& genre, std::size_t index) const;
    ui::Element render_chart_tiles(const core::directory::ChartShow& show, std::size_t index,
                                   std::size_t chip_count) const;
    ui::Element render_categories(std::span<const core::directory::Genre> chips) const;
    ui::Element render_failure(std::size_t chip_count) const;

    Desktop& desktop_;
    const SettingsRecord& settings_;
    const LibraryListsRecord& lists_;
    const FocusRecord& focus_;
    // The podcast directory's origin; empty: the public directory.
    std::string directory_url_;
    BrowseState browse_;
};

}  // namespace quillora::desktop
