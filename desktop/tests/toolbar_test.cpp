// The toolbar above the main pane, drawn from a real root view on a real library in a headless
// window of its own: what each place shows on its left and right, and what its controls do.

#include <gtest/gtest.h>

#include <algorithm>

#include "../src/library/library_room.hpp"
#include "../src/library/library_view.hpp"
#include "../src/search/browse_room.hpp"
#include "desktop_fixture.hpp"
#include "harness.hpp"
#include "quillora/core/directory/genres.hpp"

namespace quillora::desktop {
namespace {

using testing::DesktopTest;
using testing::LambdaView;

// The ids below `element`, in tree order.
void collect_ids(const ui::Element& element, std::vector<std::string>& ids) {
    // The starting element counts as well, and its id comes before those below it. An element
    // without an id is skipped, but its children are still visited.
    if (!element.id().empty()) ids.push_back(element.id());
    for (const auto& child : element.children())
        collect_ids(child, ids);
}

// Keeps the toolbar in a window apart from the desktop's own. A test changes the Desktop, calls
// draw_toolbar() and then reads or clicks bar_. The readers dereference bar_, so a toolbar must
// have been drawn first, and after a change it has to be drawn again before its text is compared.
class ToolbarTest : public DesktopTest {
  protected:
    // Draws the toolbar the way the main pane does, with the show open in Sources looked up.
    void draw_toolbar(float width = 1220) {
        Desktop& d = desktop();
        // The view keeps a reference to the Desktop, and the lookup runs inside it, so each render
        // sees the show that is open at that moment.
        bar_ = std::make_unique<ui::TestWindow>(
            std::make_shared<LambdaView>([&d] {
                std::optional<core::SubscriptionSummary> selected;
                if (d.library_lists().view() == View::Sources &&
                    d.library_lists().selected_show()) {
                    for (const auto& show : d.library_lists().subscriptions()) {
                        // If the selected id matches no subscription, the optional stays empty and
                        // the toolbar is drawn as if no show were open.
                        if (show.id == *d.library_lists().selected_show()) selected = show;
                    }
                }
                // The second argument only tells whether a search is open, even one without any
                // results.
                return ui::div().size_full().child(d.library_view().render_toolbar(
                    selected, d.search_palette().search().has_value()));
            }),
            ui::Size{width, 60}, 1.0f, std::make_shared<IconAssets>());
        bar_->draw();
    }

    std::string left() { return bar_->frame().find("toolbar-left")->text_content(); }
    std::string right() { return bar_->frame().find("toolbar-right")->text_content(); }
    std::vector<std::string> right_ids() {
        std::vector<std::string> ids;
        collect_ids(*bar_->frame().find("toolbar-right"), ids);
        // The group was found by its id, so the list has at least that entry, and tree order puts
        // it first.
        ids.erase(ids.begin());  // the group itself
        return ids;
    }
    bool shown(std::string_view id) { return bar_->frame().find(id) != nullptr; }
    // Goes from the top level down the genres of `path`, as Escape and a chip's Enter go.
    static void browse_to(Desktop& d, const std::vector<std::uint32_t>& path) {
        // The genre path outlives a single case, and open_genre() goes one level deeper from
        // wherever it stands. Emptying the path first makes `path` the whole path afterwards.
        while (!d.browse().genre_path().empty())
            d.browse_room().browse_up();
        for (const std::uint32_t genre : path)
            d.browse_room().open_genre(genre);
    }

    // Replaced on each draw_toolbar(), so pointers into an earlier frame must not be kept.
    std::unique_ptr<ui::TestWindow> bar_;
};

TEST_F(ToolbarTest, EachPlaceOfTheLibraryShowsItsTitleAndActions) {
    const std::string show = add_show("https://example.com/feed", "Example Show", 2);
    Desktop& d = start_listed();

    d.library_room().open_view(View::Sources, std::nullopt);
    draw_toolbar();
    EXPECT_EQ(left(), "Sources");
    // Comparing the ids as an ordered list pins the order of the buttons, not only their presence.
    EXPECT_EQ(right_ids(), (std::vector<std::string>{"refresh-feeds", "toolbar-add-feed",
                                                     "import-opml", "export-opml"}));
    EXPECT_EQ(right(), "Refresh feeds Add by URL Import Export");
    ASSERT_TRUE(bar_->paint().save_png(testing::picture_path("toolbar-sources.png")));

    // The same view with a show id is that show's page; the toolbar swaps the grid's buttons for
    // the filter chips and keeps only the refresh button.
    d.library_room().open_view(View::Sources, show);
    draw_toolbar();
    EXPECT_EQ(left(), "Sources Example Show");
    EXPECT_TRUE(shown("back-to-sources"));
    // The third id belongs to the key hint, the "c" in the text below.
    EXPECT_EQ(right_ids(), (std::vector<std::string>{"filter-show-current", "filter-show-all",
                                                     "filter-show-key", "refresh-feeds"}));
    EXPECT_EQ(right(), "Current All c Refresh feeds");
    ASSERT_TRUE(bar_->paint().save_png(testing::picture_path("toolbar-show.png")));

    for (const auto& [view, title] :
         {std::pair{View::Continue, "Continue"}, std::pair{View::Queue, "Queue"},
          std::pair{View::Saved, "Saved"}}) {
        d.library_room().open_view(view, std::nullopt);
        draw_toolbar();
        EXPECT_EQ(left(), title);
        EXPECT_EQ(right_ids(), std::vector<std::string>{"refresh-feeds"});
    }

    // A show id that names no subscription: no back button and no chips, and neither the add
    // button nor the list buttons, which belong to the grid.
    testing::TestSeam::show_view(d, View::Sources);
    testing::TestSeam::select_show(d, "gone");
    draw_toolbar();
    EXPECT_EQ(left(), "Sources");
    EXPECT_EQ(right_ids(), std::vector<std::string>{"refresh-feeds"});
}

TEST_F(ToolbarTest, TheFilterChipsSwitchTheShowBetweenCurrentAndAll) {
    const std::string show = add_show("https://example.com/feed", "Example Show", 3);
    Desktop& d = start_listed();
    d.library_room().open_view(View::Sources, show);
    // Sets the filter explicitly, so that the test does not depend on which one a show page opens
    // with.
    d.library_room().show_current_episodes(true);
    d.library_room().rebuild_rows();
    draw_toolbar();
    const auto accent_fill = [&](std::string_view id) {
        return bar_->frame().find(id)->effective_background();
    };
    // Shows only that the active chip stands out from the other, not which fill it has.
    EXPECT_NE(accent_fill("filter-show-current"), accent_fill("filter-show-all"));

    ASSERT_TRUE(bar_->click("filter-show-all"));
    EXPECT_FALSE(d.library_lists().current_filter());
    // With the filter off, all three episodes the show was added with are listed.
    EXPECT_EQ(d.library_lists().rows().size(), 3u);
    ASSERT_TRUE(bar_->click("filter-show-current"));
    EXPECT_TRUE(d.library_lists().current_filter());

    ASSERT_TRUE(bar_->click("back-to-sources"));
    // Going back stays in Sources and drops only the selected show, which brings back the grid.
    EXPECT_EQ(d.library_lists().view(), View::Sources);
    EXPECT_FALSE(d.library_lists().selected_show());
}

// In a window 860 px wide the list column is 380 px: a show page's toolbar then shortens the
// show's title and keeps the way back as its arrow, so that the filter and the refresh button
// stay whole beside it.
TEST_F(ToolbarTest, ANarrowPaneShortensTheTitleAndKeepsTheActionsWhole) {
    const std::string show = add_show("https://example.com/feed", "A Show With A Long Title", 3);
    Desktop& d = start_listed();
    d.library_room().open_view(View::Sources, show);
    draw_toolbar();
    // At the full width the button still has its label; this is what the narrow case is compared
    // with.
    EXPECT_EQ(bar_->frame().find("back-to-sources")->text_content(), "Sources");
    // Two windows shrink: the desktop's own to 860, then the toolbar's to the 380 of its column.
    window().resize({860, 800});
    window().draw();
    draw_toolbar(380);
    const auto bounds = [&](std::string_view id) { return bar_->frame().find(id)->bounds(); };
    EXPECT_EQ(bar_->frame().find("back-to-sources")->text_content(), "");
    // At least 8 px must stay free between the arrow and the actions, so the shortened title
    // cannot push them together.
    EXPECT_LE(bounds("back-to-sources").right() + 8, bounds("toolbar-right").x);
    // The actions have to end by 368, which leaves 12 px to the edge of the pane.
    EXPECT_LE(bounds("toolbar-right").right(), 380 - 12);
    EXPECT_EQ(bar_->frame().find("refresh-feeds")->text_content(), "Refresh feeds");
    EXPECT_EQ(right(), "Current All c Refresh feeds");
    // Without its label the button keeps its id and still works.
    ASSERT_TRUE(bar_->click("back-to-sources"));
    EXPECT_FALSE(d.library_lists().selected_show());
}

TEST_F(ToolbarTest, BrowseShowsItsPathChartSizeAndCountry) {
    Desktop& d = start_listed();
    d.library_room().open_view(View::Browse, std::nullopt);
    d.settings_room().choose_charts_country("gb");
    // The entries are blank, because the toolbar needs only their number: 100 shows give "Top
    // 100".
    testing::TestSeam::show_chart(d, std::vector<core::directory::ChartShow>(100));
    draw_toolbar();
    EXPECT_EQ(left(), "Top podcasts Top 100");
    EXPECT_FALSE(shown("browse-up"));
    EXPECT_EQ(right_ids(),
              (std::vector<std::string>{"browse-country", "browse-search", "toolbar-add-feed"}));
    EXPECT_EQ(right(), "United Kingdom Search / Add by URL");

    // The second country covers the other label: "gb" is written out as a name, while "nz" appears
    // as its code in capitals. The empty chart also drops the "Top" count.
    d.settings_room().choose_charts_country("nz");
    testing::TestSeam::show_chart(d, {});
    draw_toolbar();
    EXPECT_EQ(left(), "Top podcasts");
    EXPECT_EQ(bar_->frame().find("browse-country")->text_content(), "NZ");

    // Takes the first genre that has children instead of naming one, so edits to the table do not
    // break the test. The result is dereferenced at once, so GENRES must contain such a genre.
    const auto& parent =
        *std::find_if(core::directory::GENRES.begin(), core::directory::GENRES.end(),
                      [](const auto& g) { return !g.children.empty(); });
    const auto& child = parent.children.front();
    struct Case {
        std::vector<std::uint32_t> path;
        std::string up;
        std::string title;
    };
    // The up button names the level above and the title the path below the top. With {parent,
    // child} the button reads as the parent and the title joins both names. The id 999999 matches
    // no genre and is shown as "Category" in both places.
    for (const Case& c : {
             Case{{parent.id}, "Top podcasts", std::string(parent.name)},
             Case{{parent.id, child.id},
                  std::string(parent.name),
                  std::string(parent.name) + " \u203a " + std::string(child.name)},
             Case{{999999, child.id}, "Category", "Category \u203a " + std::string(child.name)},
         }) {
        browse_to(d, c.path);
        draw_toolbar();
        // The button's text includes its key hint, hence the added " Esc".
        EXPECT_EQ(bar_->frame().find("browse-up")->text_content(), c.up + " Esc");
        EXPECT_EQ(left(), c.up + " Esc " + c.title);
    }

    // The button leaves the genre: the path loses its last genre, which is then selected among
    // its siblings, and the chart of the level above loads.
    browse_to(d, {parent.id, child.id});
    // Otherwise loading() could still be true from opening the child, and the last check would
    // prove nothing about the click.
    testing::TestSeam::show_chart(d, {});  // its chart's load over
    draw_toolbar();
    ASSERT_TRUE(bar_->click("browse-up"));
    EXPECT_EQ(d.browse().genre_path(), std::vector<std::uint32_t>{parent.id});
    // The child was taken from the front of its siblings, so its index is 0.
    EXPECT_EQ(d.browse().selected(), 0u);
    EXPECT_TRUE(d.browse().loading());
}

TEST_F(ToolbarTest, ASearchCountsItsResultsOnceTheDirectoryHasAnswered) {
    Desktop& d = start_listed();
    SearchState state;
    state.query = "robots";
    state.library_hits.resize(3);
    state.directory_search_running = true;
    testing::TestSeam::show_search(d, state);
    draw_toolbar();
    // Three library hits are known already, but no number is shown in the All scope while the
    // directory could still add to it.
    EXPECT_EQ(left(), "Search \u00b7 robots");
    EXPECT_EQ(right_ids(),
              (std::vector<std::string>{"search-scopes", "search-scope-All", "search-scope-Library",
                                        "search-scope-Directory", "toolbar-clear-search"}));
    EXPECT_EQ(right(), "All Library Directory Tab Clear");
    ASSERT_TRUE(bar_->paint().save_png(testing::picture_path("toolbar-search.png")));

    // The Library scope counts while the directory is still searched.
    ASSERT_TRUE(bar_->click("search-scope-Library"));
    EXPECT_EQ(d.search_palette().search_scope(), SearchScope::Library);
    draw_toolbar();
    EXPECT_EQ(left(), "Search \u00b7 robots 3 found");

    ASSERT_TRUE(bar_->click("search-scope-All"));
    // The directory answers.
    state = *d.search_palette().search();
    state.directory_search_running = false;
    state.directory_results.resize(7);
    testing::TestSeam::show_search(d, state);
    draw_toolbar();
    // The count adds both sources: 3 library hits and 7 directory results.
    EXPECT_EQ(left(), "Search \u00b7 robots 10 found");

    // A failed directory search shows no count outside the Library scope; nothing found, none.
    state.error = "directory unreachable";
    testing::TestSeam::show_search(d, state);
    draw_toolbar();
    EXPECT_EQ(left(), "Search \u00b7 robots");
    // A fresh state has no hits and no running search; its count is left out instead of reading "0
    // found".
    SearchState none;
    none.query = "none";
    testing::TestSeam::show_search(d, none);
    draw_toolbar();
    EXPECT_EQ(left(), "Search \u00b7 none");

    ASSERT_TRUE(bar_->click("toolbar-clear-search"));
    // Clearing removes the search itself, not just the text of its query.
    EXPECT_FALSE(d.search_palette().search());
}

TEST_F(ToolbarTest, APreviewOffersTheWayBackToWhereItWasOpened) {
    Desktop& d = start_listed();
    ShowPreview preview;
    preview.feed_url = "https://example.com/feed";
    preview.title = "Previewed";

    SearchState search;
    search.query = "robots";
    // The search is opened before the preview, and that is why the way back is called "Results".
    testing::TestSeam::show_search(d, search);
    testing::TestSeam::show_preview_page(d, preview);
    draw_toolbar();
    EXPECT_EQ(left(), "Results Esc Previewed");
    EXPECT_EQ(right_ids(), std::vector<std::string>{"toolbar-clear-search"});

    // With the search gone and Browse open, the same preview leads back to the charts, and the
    // clear button disappears.
    testing::TestSeam::show_search(d, std::nullopt);
    d.library_room().open_view(View::Browse, std::nullopt);
    testing::TestSeam::show_preview_page(d, preview);
    draw_toolbar();
    EXPECT_EQ(left(), "Top podcasts Esc Previewed");
    EXPECT_TRUE(right_ids().empty());

    // The button has this id wherever it leads; here it closes a preview that was opened from
    // Browse.
    ASSERT_TRUE(bar_->click("back-to-search-results"));
    EXPECT_FALSE(d.library_lists().show_preview());
}

TEST_F(ToolbarTest, TheRefreshButtonTellsOfARunningRefreshAndRefusesASecond) {
    // The feed points at the local machine, so even a refresh that did start would contact no
    // outside server.
    add_show("http://127.0.0.1:9/feed", "Unreachable", 1);
    Desktop& d = start_listed();
    d.library_room().open_view(View::Continue, std::nullopt);
    // Only the count of running fetches is set, so the toolbar looks busy without a real refresh
    // whose end the test would have to wait for.
    testing::TestSeam::mark_fetches_in_flight(d, 1);
    draw_toolbar();
    EXPECT_EQ(right(), "Refreshing\u2026");
    // The button can still be clicked during a refresh; the refusal comes as a notice, not as a
    // dead button.
    ASSERT_TRUE(bar_->click("refresh-feeds"));
    EXPECT_EQ(d.status_lines().notice(), "Feeds are already loading.");
    // With the count back at 0 the normal label returns, so the label depends on the running
    // fetches and not on the earlier click.
    testing::TestSeam::mark_fetches_in_flight(d, 0);
    draw_toolbar();
    EXPECT_EQ(right(), "Refresh feeds");
}

}  // namespace
}  // namespace quillora::desktop
