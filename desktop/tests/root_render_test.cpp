// The root render's layout choices, the status bar and the window-level actions and menus.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "../src/library/library_room.hpp"
#include "../src/library/library_view.hpp"
#include "../src/root/status_room.hpp"
#include "../src/shell/shell_room.hpp"
#include "desktop_fixture.hpp"
#include "quillora/desktop/app_menus.hpp"
#include "quillora/desktop/display_text.hpp"

namespace quillora::desktop {
namespace {

using testing::DesktopTest;
using namespace std::chrono_literals;

// Drives a started window through its rooms and the TestSeam, draws a frame and reads the elements
// back by id to check their bounds, texts and visibility. Shows and episodes go into the store
// before start(), so the window opens on a library that already holds them. An element pointer
// belongs to the frame it was found in: after a draw, a resize or a hover the tests look it up
// again. The protected helpers build shared libraries; since they use ASSERT_ macros they return
// void and hand results back through reference parameters.
class RootRenderTest : public DesktopTest {
  protected:
    // Which of the three panes the frame shows.
    std::string panes() {
        std::string shown;
        for (const char* id : {"sidebar", "main-pane", "episode-detail"}) {
            // The ids come out in the order of this array, so expected strings list them in that
            // order too: a frame without the detail gives "sidebar main-pane". The first id goes
            // in bare and later ones get a space before them.
            if (find(id)) shown += shown.empty() ? id : std::string(" ") + id;
        }
        return shown;
    }

    // A show of `count` episodes with 60-character titles in capitals and summaries that fill
    // their lines, but for the one at `without_notes`; every episode queued. `show_id` is set to
    // the show's id.
    void queue_capitals_show(int count, std::optional<int> without_notes, std::string& show_id) {
        // An ASSERT_ failure returns from this function and not from the test, so callers wrap the
        // call in ASSERT_NO_FATAL_FAILURE to stop there as well.
        feed::FeedDocument document;
        document.title = "Daily Brief";
        for (int i = 0; i < count; ++i) {
            feed::FeedEpisode episode;
            episode.publisher_id = fmt::format("brief-{}", i);
            episode.title =
                fmt::format("WHAT WE LEARNED FROM TEN YEARS OF LISTENING, PART {} OF SIX", i);
            episode.enclosure_url = fmt::format("https://brief.example/{}.mp3", i);
            // The pattern has room for a one-digit day, so `count` may be 9 at most. Later
            // episodes get later dates, which puts them first in a list sorted newest first.
            episode.published_at = fmt::format("2026-05-0{}T06:00:00Z", i + 1);
            episode.duration_ms = 1'800'000;
            // An empty optional compares unequal to any int, so std::nullopt gives notes to each
            // episode.
            if (i != without_notes) {
                episode.show_notes =
                    "<p>Today's news, the weather for the week and what comes next, with the "
                    "headlines from home and abroad and a long look at the markets of the "
                    "week.</p>";
            }
            document.episodes.push_back(std::move(episode));
        }
        const auto show = store().import_feed("https://brief.example/feed", document);
        ASSERT_TRUE(show) << show.error().to_string();
        show_id = *show;
        auto episodes = store().episodes();
        ASSERT_TRUE(episodes);
        // This queues whatever the store holds, so a show imported earlier by the test would be
        // queued as well.
        for (const auto& episode : *episodes)
            ASSERT_TRUE(store().enqueue(episode.id));
    }

    // A show of 5,000 episodes, "Daily Brief {i}: ...", open in Sources with every episode
    // listed; `vary` gives each episode its date and notes. `d` is set to the started window.
    void open_brief_of_five_thousand(const std::function<void(feed::FeedEpisode&, int)>& vary,
                                     Desktop*& d) {
        // `d` is set only after the import has succeeded. A caller that starts from a null pointer
        // must check for a fatal failure before it dereferences it.
        feed::FeedDocument document;
        document.title = "Daily Brief";
        document.description = "The news of the day, every day, in twenty minutes.";
        for (int i = 0; i < 5000; ++i) {
            feed::FeedEpisode episode;
            episode.publisher_id = fmt::format("brief-{}", i);
            episode.title = fmt::format("Daily Brief {}: markets, weather and the week ahead", i);
            episode.enclosure_url = fmt::format("https://brief.example/{}.mp3", i);
            episode.duration_ms = 1'200'000;
            // Runs after the fixed fields are filled in and before the episode is moved into the
            // document, so `vary` can add to them or replace them.
            vary(episode, i);
            document.episodes.push_back(std::move(episode));
        }
        const auto show = store().import_feed("https://brief.example/feed", document);
        ASSERT_TRUE(show) << show.error().to_string();
        d = &start();
        d->library_room().open_view(View::Sources, *show);
        // With the filter for current episodes off and the rows rebuilt, the list no longer
        // depends on which episodes count as current.
        d->library_room().show_current_episodes(false);
        d->library_room().rebuild_rows();
        // Tests index rows as far as 4999 on the strength of this check.
        ASSERT_EQ(d->library_lists().rows().size(), 5000u);
    }
};

TEST_F(RootRenderTest, UnderASystemFrameTheBodyStartsAtTheTopOfTheWindow) {
    add_show("https://a.example/feed", "Alpha", 12);
    auto episodes = store().episodes();
    ASSERT_TRUE(episodes);
    // The queue has to hold all twelve episodes for the page check further down to have enough
    // rows.
    for (const auto& episode : *episodes)
        ASSERT_TRUE(store().enqueue(episode.id));
    Desktop& d = start();
    // The system draws the frame and its title bar: no empty strip of our own under it.
    EXPECT_FALSE(find("title-strip"));
    EXPECT_EQ(find("body")->bounds().origin().y, 0);
    EXPECT_EQ(find("sidebar")->bounds().origin().y, 0);
    const ui::Element* bar = find("status-bar");
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->bounds().size().height, 32);
    // The fixture's window is 800 px high, so a 32 px bar that ends at the bottom edge starts at
    // 768.
    EXPECT_EQ(bar->bounds().origin().y, 800 - 32);
    EXPECT_EQ(find("sidebar")->bounds().size().width, 224);

    // A page of rows is what the queue shows: every row of it fits the list's height.
    d.library_room().open_view(View::Queue, std::nullopt);
    // The view's rows come with a reload, so it has to settle before rows() is read; the other
    // tests do the same after open_view().
    testing::settle_reload(d);
    ASSERT_EQ(d.library_lists().rows().size(), 12u);
    // The page size is worked out from the window's height alone, while the list's height comes
    // from layout. Comparing the two at several heights catches a bar or margin that one of them
    // counts and the other does not.
    for (const float height : {576.0f, 800.0f, 1080.0f}) {
        window().resize({1220, height});
        window().draw();
        const ui::Element* list = find("episode-list");
        ASSERT_TRUE(list) << height;
        EXPECT_LE(
            d.rows_per_page(height) * episode_row_height(d.library_view().episode_list_form()),
            list->bounds().size().height)
            << height;
    }
}

TEST_F(RootRenderTest, AWindowWithoutASystemFrameHasATitleStripToDragItBy) {
    // Has to be set before start(), which opens the window.
    frameless_ = true;
    Desktop& d = start();
    const ui::Element* strip = find("title-strip");
    ASSERT_TRUE(strip);
    EXPECT_EQ(strip->bounds().size().height, 32);
    EXPECT_EQ(strip->bounds().origin().y, 0);
    // The body gives up exactly the strip's 32 px at the top, while the status bar keeps its place
    // at the bottom.
    EXPECT_EQ(find("body")->bounds().origin().y, 32);
    EXPECT_EQ(find("status-bar")->bounds().origin().y, 800 - 32);
    // The strip's room is not the list's: a page of 64 px rows is one row shorter at 576 px.
    ASSERT_EQ(d.library_view().episode_list_form(), EpisodeRowForm::Wide);
    // Six rows of 64 px take 384 of the 576 px. The strip and the status bar, 32 px each, come out
    // of the 192 px that are left.
    EXPECT_EQ(d.rows_per_page(576), 6u);
    ASSERT_TRUE(window().click("title-strip"));
    // The test window counts the requests it gets, so one press on the strip shows up as one move.
    EXPECT_EQ(window().window_operations().moves, 1);
}

TEST_F(RootRenderTest, PanesFollowTheViewAndTheWidth) {
    const std::string show = add_show("https://a.example/feed", "Alpha", 2);
    Desktop& d = start();
    // The detail stands beside the list from 860 px up. Below that one of the two shows, picked by
    // detail_in_narrow: at 859 px Continue gives the list or the detail. The Browse cases, the
    // Sources cases with no show selected and the open search have no detail, and there
    // detail_in_narrow changes nothing.
    const struct {
        View view;
        bool show_selected;
        bool search;
        float width;
        bool detail_in_narrow;
        std::string panes;
    } cases[] = {
        {View::Continue, false, false, 1000, false, "sidebar main-pane episode-detail"},
        {View::Continue, false, false, 860, false, "sidebar main-pane episode-detail"},
        {View::Continue, false, false, 859, false, "sidebar main-pane"},
        {View::Continue, false, false, 859, true, "sidebar episode-detail"},
        {View::Queue, false, true, 1200, false, "sidebar main-pane"},
        {View::Browse, false, false, 1200, false, "sidebar main-pane"},
        {View::Browse, false, false, 700, true, "sidebar main-pane"},
        {View::Sources, false, false, 1200, false, "sidebar main-pane"},
        {View::Sources, true, false, 1200, false, "sidebar main-pane episode-detail"},
        {View::Sources, false, false, 700, true, "sidebar main-pane"},
    };
    for (const auto& c : cases) {
        // Each case sets all of its inputs, with empty optionals where it has none, so nothing
        // carries over from the case before. The seam puts the state in place directly, without
        // the steps a user would take.
        testing::TestSeam::show_view(d, c.view);
        testing::TestSeam::select_show(d, c.show_selected ? std::optional(show) : std::nullopt);
        // A default SearchState already counts as an open search, even with no results in it.
        testing::TestSeam::show_search(d, c.search ? std::optional(SearchState{}) : std::nullopt);
        d.library_room().show_detail_in_narrow(c.detail_in_narrow);
        window().resize({c.width, 700});
        window().draw();
        EXPECT_EQ(panes(), c.panes) << static_cast<int>(c.view) << " at " << c.width;
        // The flag follows the width alone: it is set at 700 px for Browse too, where no detail
        // could show.
        EXPECT_EQ(d.library_lists().narrow_layout(), c.width < 860);
    }
}

TEST_F(RootRenderTest, TheListColumnAndTheDetailShareTheWideWindow) {
    const std::string show = add_show("https://a.example/feed", "Alpha", 2);
    Desktop& d = start();
    d.library_room().open_view(View::Sources, show);
    testing::settle_reload(d);
    ASSERT_FALSE(d.library_lists().rows().empty());
    // The detail needs a selected episode to have the header that is looked up below.
    d.library_room().select_episode(d.library_lists().rows()[0].id);
    // The list keeps 380 px while the detail grows to 356 px, then grows to 640 px to show its
    // titles; the detail then grows to 752 px, and the list grows until its wide rows have the
    // 1084 px they put to use; the detail takes what is left. The detail stacks its header below
    // 468 px.
    const struct {
        float width;
        float list;
    } cases[] = {{860, 380},  {960, 380},  {1000, 420},  {1100, 520}, {1220, 640},
                 {1440, 640}, {1920, 944}, {2060, 1084}, {2560, 1084}};
    for (const auto& c : cases) {
        window().resize({c.width, 800});
        window().draw();
        // The sidebar keeps 224 px at each width and the detail gets the rest: 1220 - 224 - 640 =
        // 356, 1920 - 224 - 944 = 752 and 2560 - 224 - 1084 = 1252.
        const float detail = c.width - 224 - c.list;
        EXPECT_EQ(find("main-pane")->bounds().size().width, c.list) << c.width;
        EXPECT_EQ(find("episode-detail")->bounds().size().width, detail) << c.width;
        const ui::Element* header = find("detail-header");
        ASSERT_TRUE(header) << c.width;
        // Up to 1220 px the detail has 256 to 356 px and its header is a column; at 1440 px it has
        // 576 px and the header is a row.
        EXPECT_EQ(header->style().direction == ui::FlexDirection::Column, detail < 468) << c.width;
    }
}

bool search_shown(const Desktop& d) {
    return d.search_palette().search().has_value();
}

// The text element inside `within` that shows exactly `text`.
const ui::Element* text_in(const ui::Element& within, std::string_view text) {
    // The match is on the whole text, not a part of it. The search goes depth first, so where a
    // title stands in both the list and the detail, the one that comes first in the tree is
    // returned; null means no text matched.
    if (within.kind() == ui::Element::Kind::Text && within.text_content() == text) return &within;
    for (const ui::Element& child : within.children()) {
        if (const ui::Element* found = text_in(child, text)) return found;
    }
    return nullptr;
}

// One walk over the queue, the saved list, the show's page and the search results is repeated at
// three window sizes. Then the same episodes are marked as played or partly heard, and Continue
// and the show's page are read again with their other marks.
TEST_F(RootRenderTest, TitlesOfSixtyCharactersAreReadWholeInTheListsAndTheSearchResults) {
    // Capitals are the widest a title usually gets; the new dot or the finished mark comes
    // before it, and the badges of a queued and saved episode after it.
    const std::vector<std::string> titles = {
        "WHY MODERN MUSEUMS KEEP RETHINKING WHAT HANGS ON THEIR WALLS",
        "THE LONG CONVERSATION WITH AMELIA FAIRWEATHER, PART TWO OF 3",
        "DAILY BRIEF 4999: MARKETS, WEATHER AND THE WEEK AHEAD OF US.",
        "LISTENING TO SATURN: WHAT THE RINGS TELL US ABOUT THE PLANET",
        "Why modern museums keep rethinking what hangs on their walls",
    };
    feed::FeedDocument document;
    document.title = "Daily Brief";
    for (std::size_t i = 0; i < titles.size(); ++i) {
        // size() counts bytes, which equals characters here because the titles are plain ASCII.
        // The check keeps an edited title from making the test easier.
        ASSERT_EQ(titles[i].size(), 60u);
        feed::FeedEpisode episode;
        episode.publisher_id = "brief-" + std::to_string(i);
        episode.title = titles[i];
        episode.enclosure_url = "https://brief.example/" + std::to_string(i) + ".mp3";
        episode.published_at = "2026-05-0" + std::to_string(i + 1) + "T06:00:00Z";
        episode.duration_ms = 1'800'000;
        episode.show_notes = "<p>Today's news, the weather for the week and what comes next.</p>";
        document.episodes.push_back(std::move(episode));
    }
    const auto show = store().import_feed("https://brief.example/feed", document);
    ASSERT_TRUE(show) << show.error().to_string();
    auto episodes = store().episodes();
    ASSERT_TRUE(episodes);
    for (const auto& episode : *episodes) {
        ASSERT_TRUE(store().enqueue(episode.id));
        // A freshly imported episode is not saved, so one toggle turns it on; calling this twice
        // would take the saved badge away again.
        ASSERT_TRUE(store().toggle_saved(episode.id));
    }
    Desktop& d = start();

    // Every title on screen whole, on one line, and not under a row's buttons; `mark` is the
    // element before the title on the episode rows ("" where the list has none); the titles
    // from `from` on are shown.
    const auto expect_readable = [&](const std::string& where, const std::string& mark,
                                     std::size_t from = 0) {
        // Draws first, so that the elements read below belong to the state the caller has just set
        // up.
        window().draw();
        for (std::size_t i = from; i < titles.size(); ++i) {
            const std::string& title = titles[i];
            // The whole frame is searched by the title's text, which is why the same check serves
            // the episode lists and the search results.
            const ui::Element* text = text_in(window().frame().root(), title);
            ASSERT_TRUE(text) << where << ": " << title;
            EXPECT_FALSE(text->is_truncated()) << where << ": " << title;
            EXPECT_EQ(text->line_count(), 1u) << where << ": " << title;
            // Nothing clips it (but for a rounding of its edges).
            EXPECT_NEAR(text->visible_bounds().width, text->bounds().width, 0.5f)
                << where << ": " << title;
            // Width and height are both compared with the visible part: a row cut off at the
            // list's bottom edge would fail here even if its text is not shortened.
            EXPECT_NEAR(text->visible_bounds().height, text->bounds().height, 0.5f)
                << where << ": " << title;
        }
        // The checks that follow look up the parts of episode rows, which do not apply while
        // search results are shown.
        if (search_shown(d)) return;
        for (const auto& episode : d.library_lists().rows()) {
            const ui::Element* row = find(episode.id);
            ASSERT_TRUE(row) << where;
            // The parts have the same ids in each row, so the episode's id is needed to say which
            // row is meant.
            const ui::Element* buttons = window().frame().find("row-buttons", episode.id);
            const ui::Element* title = window().frame().find("row-title", episode.id);
            ASSERT_TRUE(buttons && title) << where;
            // A row has its buttons in the frame even while they are hidden, and hidden buttons
            // cover nothing. Only the visible ones are compared with the title.
            if (buttons->is_visible()) {
                EXPECT_FALSE(buttons->bounds().intersects(title->bounds())) << where;
            }
            for (const char* badge : {"badge-queued", "badge-saved", "badge-cloud"})
                EXPECT_TRUE(window().frame().find(badge, episode.id)) << where << ": " << badge;
            // A played episode must carry the finished mark whatever mark the caller expects for
            // the others. With an empty `mark` the played rows are therefore still checked and the
            // rest are left alone.
            const std::string own_mark = episode.played ? "row-finished" : mark;
            if (!own_mark.empty()) {
                EXPECT_TRUE(window().frame().find(own_mark, episode.id))
                    << where << ": " << own_mark;
            }
        }
    };
    const auto look_everywhere = [&](const std::string& at) {
        // The selected row shows its buttons; the pointer over another shows that row's.
        d.library_room().open_view(View::Queue, std::nullopt);
        testing::settle_reload(d);
        ASSERT_EQ(d.library_lists().rows().size(), titles.size());
        d.library_room().select_episode(d.library_lists().rows()[0].id);
        window().draw();
        // Row 0 is selected and row 1 is under the pointer, so the overlap check sees two rows
        // with their buttons out.
        window().hover(find(d.library_lists().rows()[1].id)->bounds().center());
        expect_readable("queue" + at, "row-new-dot");

        d.library_room().open_view(View::Saved, std::nullopt);
        testing::settle_reload(d);
        ASSERT_EQ(d.library_lists().rows().size(), titles.size());
        expect_readable("saved" + at, "row-new-dot");

        d.library_room().open_view(View::Sources, *show);
        testing::settle_reload(d);
        ASSERT_EQ(d.library_lists().rows().size(), titles.size());
        d.library_room().select_episode(d.library_lists().rows()[2].id);
        expect_readable("show page" + at, "row-new-dot");

        // Each of the five titles contains "the" if case is ignored, as in THEIR and WEATHER, and
        // so do the notes. The number of hits must therefore equal the number of titles.
        d.focus_state().search_input()->set_text("the");
        ASSERT_TRUE(d.search_palette().search());
        ASSERT_EQ(d.search_palette().search()->library_hits.size(), titles.size());
        expect_readable("search results" + at, "");
        d.library_room().reset_list_position();
    };
    const ui::Size sizes[] = {{1220, 800}, {1920, 1080}, {2560, 1440}};
    for (const ui::Size size : sizes) {
        window().resize(size);
        look_everywhere(fmt::format(" at {}x{}", size.width, size.height));
    }

    // Listened to: all but the first in Continue with their progress; the first, played, with
    // its check mark on the show's page among all its episodes.
    for (const auto& episode : *episodes) {
        // Splits the episodes for the views below: the first is done and leaves Continue, the
        // other four have a checkpoint and appear there.
        if (episode.title == titles[0]) {
            ASSERT_TRUE(store().set_played(episode.id, true));
        } else {
            ASSERT_TRUE(store().save_checkpoint(episode.id, "session", 65'000, 1.0));
        }
    }
    // The store was changed directly, without going through a room, so the window has to reload
    // before its views show the new state.
    ASSERT_TRUE(testing::reload_now(d));
    for (const ui::Size size : sizes) {
        const std::string at = fmt::format(" at {}x{}", size.width, size.height);
        window().resize(size);
        d.library_room().open_view(View::Continue, std::nullopt);
        testing::settle_reload(d);
        ASSERT_EQ(d.library_lists().rows().size(), titles.size() - 1);
        // Starting from 1 leaves out titles[0], the played episode, which Continue does not list:
        // four rows for five titles.
        expect_readable("continue" + at, "", 1);
        for (const auto& episode : d.library_lists().rows())
            EXPECT_TRUE(window().frame().find("row-progress-text", episode.id)) << at;
        d.library_room().open_view(View::Sources, *show);
        // The played episode is listed once the filter for current episodes is off, which brings
        // the count back to five.
        d.library_room().show_current_episodes(false);
        d.library_room().rebuild_rows();
        ASSERT_EQ(d.library_lists().rows().size(), titles.size());
        // No mark is asked of the four episodes in progress, but titles[0] must still show
        // "row-finished".
        expect_readable("show page, all episodes" + at, "");
    }
}

// The texts under `element`, but for those of the subtree `except_id`.
void texts_under(const ui::Element& element, std::string_view except_id,
                 std::vector<const ui::Element*>& texts) {
    // A hidden element or the excepted one ends the walk there, and its whole subtree is left out.
    // Texts are appended in tree order and the vector is not cleared, so callers pass an empty
    // one. Where nothing is to be left out they pass an id that no element has, such as "none".
    if (element.style().display == ui::Display::None || element.id() == except_id) return;
    if (element.kind() == ui::Element::Kind::Text) texts.push_back(&element);
    for (const ui::Element& child : element.children())
        texts_under(child, except_id, texts);
}

TEST_F(RootRenderTest, NoRowDrawsItsButtonsOverItsOwnText) {
    // Long titles in capitals, summaries that fill their lines and one row with none.
    std::string show;
    ASSERT_NO_FATAL_FAILURE(queue_capitals_show(6, 3, show));
    Desktop& d = start();

    // Goes over the rows, skips those whose buttons are hidden and compares each remaining row's
    // texts with the box of its buttons. The count of rows that got that far guards against a pass
    // in which no buttons were shown at all.
    const auto expect_clear = [&](const std::string& where) {
        window().draw();
        std::size_t shown = 0;
        for (const auto& episode : d.library_lists().rows()) {
            const ui::Element* row = find(episode.id);
            const ui::Element* buttons = window().frame().find("row-buttons", episode.id);
            ASSERT_TRUE(row && buttons) << where;
            if (!buttons->is_visible()) continue;
            ++shown;
            std::vector<const ui::Element*> texts;
            texts_under(*row, "row-buttons", texts);
            ASSERT_FALSE(texts.empty()) << where;
            for (const ui::Element* text : texts) {
                // The visible part of a text is what counts: a title whose full box runs on under
                // the buttons, but which is clipped before them, is fine.
                EXPECT_FALSE(text->visible_bounds().intersects(buttons->bounds()))
                    << where << ": " << text->text_content();
            }
        }
        // The selected row and the one under the pointer.
        EXPECT_EQ(shown, 2u) << where;
    };
    // 860 gives the stacked rows, 1220 the compact ones and the wider sizes the wide ones.
    const ui::Size sizes[] = {{860, 800}, {1220, 800}, {1920, 1080}, {2560, 1440}};
    for (const ui::Size size : sizes) {
        const std::string at = fmt::format(" at {}x{}", size.width, size.height);
        window().resize(size);
        for (const View view : {View::Queue, View::Sources}) {
            d.library_room().open_view(
                view, view == View::Sources ? std::optional<std::string>(show) : std::nullopt);
            testing::settle_reload(d);
            ASSERT_EQ(d.library_lists().rows().size(), 6u);
            // The selected and the hovered row must differ, or one row would have its buttons out
            // instead of two: with row 0 selected the pointer goes to row 3, with row 3 selected
            // it goes to row 1.
            for (const std::size_t selected : {0u, 3u}) {
                d.library_room().select_episode(d.library_lists().rows()[selected].id);
                // Selecting may change what is drawn, so a new frame is needed before the position
                // of the row to hover is read.
                window().draw();
                window().hover(
                    find(d.library_lists().rows()[selected == 0 ? 3 : 1].id)->bounds().center());
                expect_clear((view == View::Queue ? "queue" : "show page") + at);
            }
        }
    }
}

TEST_F(RootRenderTest, ARowWithoutASummaryKeepsItsLinesWhereTheOtherRowsHaveThem) {
    std::string show;
    // The six episodes are dated 1 to 6 May. Number 3, the one without notes, has 4 May, and
    // newest first the order is 5, 4, 3, which makes it rows[2]. Changing either argument moves
    // it.
    ASSERT_NO_FATAL_FAILURE(queue_capitals_show(6, 3, show));
    Desktop& d = start();
    // 860 gives the stacked rows, 1220 the compact ones and the wider sizes the wide ones.
    for (const ui::Size size :
         {ui::Size{860, 800}, ui::Size{1220, 800}, ui::Size{1920, 1080}, ui::Size{2560, 1440}}) {
        window().resize(size);
        for (const View view : {View::Queue, View::Sources}) {
            const std::string at = fmt::format(
                "{} at {}x{}", view == View::Queue ? "queue" : "show", size.width, size.height);
            d.library_room().open_view(
                view, view == View::Sources ? std::optional<std::string>(show) : std::nullopt);
            testing::settle_reload(d);
            window().draw();
            const auto& rows = d.library_lists().rows();
            ASSERT_EQ(rows.size(), 6u) << at;
            // Newest first, the third row is that of the episode without notes.
            ASSERT_TRUE(window().frame().find("row-summary-room", rows[2].id)) << at;
            // The row keeps an element that holds the summary's place, while the summary itself is
            // absent. That place is what keeps the other parts from shifting.
            EXPECT_FALSE(window().frame().find("row-summary", rows[2].id)) << at;
            // The title, the line under it and the buttons stand where the row above has them.
            for (const char* part : {"row-title", "row-meta", "row-buttons"}) {
                // Takes the row's own top off the part's y, so that two rows at different heights
                // in the list can be compared: a title at y 210 in a row that starts at 200 gives
                // 10. The x stays as it is, since rows share their left edge.
                const auto place = [&](const std::string& id) {
                    const ui::Bounds b = window().frame().find(part, id)->bounds();
                    return ui::Bounds{b.x, b.y - find(id)->bounds().y, b.width, b.height};
                };
                const ui::Bounds with = place(rows[1].id), without = place(rows[2].id);
                // Top, bottom and right edge are compared, with half a pixel for rounding. The
                // left edge is not.
                EXPECT_NEAR(without.y, with.y, 0.5f) << at << ": " << part;
                EXPECT_NEAR(without.bottom(), with.bottom(), 0.5f) << at << ": " << part;
                EXPECT_NEAR(without.right(), with.right(), 0.5f) << at << ": " << part;
            }
        }
    }
}

TEST_F(RootRenderTest, TheFilterKeyCapStandsApartAsTheToolbarsOtherItemsDo) {
    std::string show;
    ASSERT_NO_FATAL_FAILURE(queue_capitals_show(3, std::nullopt, show));
    Desktop& d = start();
    d.library_room().open_view(View::Sources, show);
    testing::settle_reload(d);
    // The chips' and buttons' fills are faint: what the eye measures is the room between their
    // labels and icons and the cap's box.
    const auto first_child = [](const ui::Element* e) { return &e->children().front(); };
    for (const ui::Size size : {ui::Size{1220, 800}, ui::Size{1920, 1080}, ui::Size{2560, 1440}}) {
        const std::string at = fmt::format("at {}x{}", size.width, size.height);
        window().resize(size);
        window().draw();
        const ui::Element* current = find("filter-show-current");
        const ui::Element* all = find("filter-show-all");
        const ui::Element* cap = find("filter-show-key");
        const ui::Element* refresh = find("refresh-feeds");
        ASSERT_TRUE(current && all && cap && refresh) << at;
        // From a label's right edge to the next chip's box is one padding plus one gap. The room
        // after the cap is made of the same two, a gap and then the refresh button's padding, so
        // the two distances must agree.
        const float between_chips = all->bounds().x - first_child(current)->bounds().right();
        const float before_cap = cap->bounds().x - first_child(all)->bounds().right();
        const float after_cap = first_child(refresh)->bounds().x - cap->bounds().right();
        EXPECT_NEAR(after_cap, between_chips, 0.5f) << at;
        // From the label beside it the cap keeps the chip's padding and the same room.
        EXPECT_NEAR(cap->bounds().x - all->bounds().right(), after_cap, 0.5f) << at;
        // Before the cap comes the chip's own padding as well as the room checked above. Measured
        // from the label, this side is therefore the wider one.
        EXPECT_GT(before_cap, between_chips) << at;
    }
}

TEST_F(RootRenderTest, ARowsSummaryStaysWithinReadingDistanceOfItsTitle) {
    std::string show;
    ASSERT_NO_FATAL_FAILURE(queue_capitals_show(4, std::nullopt, show));
    Desktop& d = start();
    d.library_room().open_view(View::Queue, std::nullopt);
    testing::settle_reload(d);
    ASSERT_EQ(d.library_lists().rows().size(), 4u);
    // With an episode selected the detail has something to show, and its width is compared with
    // the list's below.
    d.library_room().select_episode(d.library_lists().rows()[0].id);
    // A title of 60 characters and the gap after it; a summary line of some 70 characters.
    constexpr float kTitleMeasure = 560 + 16;
    // A limit in px on the summary's width, with half a pixel allowed for rounding where it is
    // checked.
    constexpr float kSummaryMeasure = 420;
    for (const ui::Size size : {ui::Size{1220, 800}, ui::Size{1920, 1080}, ui::Size{2560, 1440}}) {
        const std::string at = fmt::format("at {}x{}", size.width, size.height);
        window().resize(size);
        window().draw();
        for (const auto& episode : d.library_lists().rows()) {
            const ui::Element* title = window().frame().find("row-title", episode.id);
            const ui::Element* summary = window().frame().find("row-summary", episode.id);
            ASSERT_TRUE(title && summary) << at;
            // Measured from the left edge of one to the left edge of the other. A summary that
            // stands under its title is close to 0 and passes; the limit matters where the summary
            // stands beside it.
            EXPECT_LE(summary->bounds().x - title->bounds().x, kTitleMeasure) << at;
            EXPECT_LE(summary->bounds().width, kSummaryMeasure + 0.5f) << at;
            // These summaries are cut at their two lines, and say so.
            std::vector<const ui::Element*> texts;
            // The summary must hold exactly one text, since the cut and the ellipsis are read from
            // texts[0].
            texts_under(*summary, "none", texts);
            ASSERT_EQ(texts.size(), 1u) << at;
            EXPECT_TRUE(texts[0]->is_truncated()) << at;
            // shown_text() is what is left after the cut, so the ellipsis is looked for there and
            // not in the full text.
            EXPECT_TRUE(texts[0]->shown_text().ends_with("\u2026")) << at;
        }
        // What the list does not put to use goes to the detail.
        const float list = find("main-pane")->bounds().width;
        const float detail = find("episode-detail")->bounds().width;
        EXPECT_LE(list, episode_list_widest()) << at;
        // With the list at its widest, 1084 px, the detail has 2560 - 224 - 1084 = 1252 px. At the
        // two smaller sizes the detail need not be the wider pane.
        if (size.width == 2560) {
            EXPECT_GT(detail, list) << at;
        }
    }
}

// Long enough to be cut in the sidebar and the toolbar at each size tested, and to need two lines
// in the show header at 1220 px. A shorter name would break those expectations.
constexpr const char* kLongShowName =
    "Field Notes from the Edge of the Map: Conversations with the People Who Walk the Last "
    "Unmapped Places on Earth, Season Two";

// The tooltip shown once the pointer has rested on the element `id`, if any.
std::optional<std::string> tooltip_over(ui::TestWindow& window, const std::string& id) {
    // Takes the pointer away and draws first, so that a tooltip left from an earlier call is not
    // read as this one's.
    window.hover(std::nullopt);
    window.draw();
    const ui::Element* element = window.frame().find(id);
    // An element that is not in the frame gives the same empty result as one without a tooltip.
    if (!element) return std::nullopt;
    window.hover(element->bounds().center());
    // The executor's clock is moved by hand, so the wait for the tooltip takes no real time. The
    // frame is fetched again afterwards because `element` may belong to an older one.
    window.executor().advance(2s);
    const ui::Element* tip = window.frame().tooltip();
    if (!tip) return std::nullopt;
    return tip->text_content();
}

TEST_F(RootRenderTest, ACutShowNameReadsWholeOnHoverInTheSidebarTheShowHeaderAndTheToolbar) {
    const std::string long_show = add_show("https://long.example/feed", kLongShowName, 3);
    const std::string short_show = add_show("https://short.example/feed", "Daily Brief", 3);
    Desktop& d = start();
    for (const ui::Size size : {ui::Size{1220, 800}, ui::Size{1920, 1080}, ui::Size{2560, 1440}}) {
        const std::string at = fmt::format("at {}x{}", size.width, size.height);
        window().resize(size);
        // The sidebar keeps its width: the long name is cut and reads whole on hover.
        window().draw();
        const std::string long_row = "sidebar-show-" + long_show;
        ASSERT_TRUE(find(long_row)) << at;
        EXPECT_TRUE(find(long_row)->holds_cut_text()) << at;
        EXPECT_EQ(tooltip_over(window(), long_row), kLongShowName) << at;
        // A name that fits gets no tooltip; without this case a tooltip on each row would pass as
        // well.
        EXPECT_EQ(tooltip_over(window(), "sidebar-show-" + short_show), std::nullopt) << at;

        // The show header wraps the name to two lines before cutting it, and a cut name reads
        // whole on hover.
        d.library_room().open_view(View::Sources, long_show);
        testing::settle_reload(d);
        window().draw();
        const ui::Element* title = find("show-header-title");
        ASSERT_TRUE(title) << at;
        std::vector<const ui::Element*> texts;
        texts_under(*title, "none", texts);
        ASSERT_EQ(texts.size(), 1u) << at;
        // Read before the hover below draws frames that replace these elements.
        const std::size_t lines = texts[0]->line_count();
        const bool cut = texts[0]->is_truncated();
        EXPECT_LE(lines, 2u) << at;
        // Whether two lines hold the name depends on the width, so both outcomes are allowed. What
        // is fixed is the link between them: a cut name has used both lines and has a tooltip, a
        // whole one has none.
        if (cut) {
            EXPECT_EQ(lines, 2u) << at << ": two lines before the cut";
            EXPECT_EQ(tooltip_over(window(), "show-header-title"), kLongShowName) << at;
        } else {
            EXPECT_EQ(tooltip_over(window(), "show-header-title"), std::nullopt) << at;
        }
        // Where one line cannot hold it, it takes two.
        if (size.width == 1220) {
            EXPECT_EQ(lines, 2u) << at;
        }
        // The toolbar gives it one line beside its controls, and a tooltip.
        window().draw();
        // The hovers above drew new frames, so the toolbar's title is looked up again rather than
        // kept from before.
        ASSERT_TRUE(find("toolbar-show-title")) << at;
        EXPECT_TRUE(find("toolbar-show-title")->holds_cut_text()) << at;
        EXPECT_EQ(tooltip_over(window(), "toolbar-show-title"), kLongShowName) << at;
        d.library_room().open_view(View::Sources, short_show);
        testing::settle_reload(d);
        EXPECT_EQ(tooltip_over(window(), "show-header-title"), std::nullopt) << at;
        EXPECT_EQ(tooltip_over(window(), "toolbar-show-title"), std::nullopt) << at;
        // Leaves the show's page, so that the next size opens it afresh as the first one did.
        d.library_room().open_view(View::Queue, std::nullopt);
        testing::settle_reload(d);
    }
}

// The rows of `list` shown whole inside it.
std::size_t rows_in_view(const ui::Element& list) {
    // Counts the list's children in the current frame that lie between its top and bottom edge,
    // with half a pixel for rounding. Rows cut at either edge are left out, and so is the block
    // with the page's header, which is a child of the list but not a row.
    const ui::Bounds view = list.bounds();
    std::size_t whole = 0;
    for (const ui::Element& row : list.children()) {
        if (row.id() == "show-page-top") continue;
        const ui::Bounds b = row.bounds();
        if (b.y >= view.y - 0.5f && b.bottom() <= view.bottom() + 0.5f) ++whole;
    }
    return whole;
}

TEST_F(RootRenderTest, AShowOfFiveThousandEpisodesListsManyAtEverySize) {
    Desktop* started = nullptr;
    ASSERT_NO_FATAL_FAILURE(open_brief_of_five_thousand(
        [](feed::FeedEpisode& episode, int i) {
            // Spreads the dates while month and day stay at one digit, 1 to 9, as the pattern
            // needs. Division and remainder go left to right: for i = 4999 the year is 10 + 13 =
            // 23, the month 1 + 124 % 9 = 8 and the day 1 + 4999 % 9 = 5, which gives 2023-08-05.
            episode.published_at =
                fmt::format("20{:02}-0{}-0{}T06:00:00Z", 10 + i / 360, 1 + i / 40 % 9, 1 + i % 9);
            episode.show_notes =
                "<p>Today's news, the weather for the week and what comes next, "
                "with the headlines from home and abroad.</p>";
        },
        started));
    Desktop& d = *started;

    // Under the header at the top of the page, then with the header scrolled away.
    const struct {
        ui::Size size;
        // The least number of whole rows, not the exact one. Scrolling the header away must make
        // room for two more at each size, as from 7 to 9 at 1220 px.
        std::size_t at_top;
        std::size_t scrolled;
    } cases[] = {{{1220, 800}, 7, 9}, {{1920, 1080}, 13, 15}, {{2560, 1440}, 19, 21}};
    for (const auto& c : cases) {
        const std::string at = fmt::format("at {}x{}", c.size.width, c.size.height);
        window().resize(c.size);
        // The scroll position outlives a resize, and the size before left the list at row 100.
        // Each size therefore starts from the top again.
        d.focus_state().episode_list_scroll().scroll_to_item(0, ui::ScrollStrategy::Top);
        window().draw();
        const ui::Element* list = find("episode-list");
        ASSERT_TRUE(list) << at;
        ASSERT_TRUE(find("show-header")) << at;
        EXPECT_GE(rows_in_view(*list), c.at_top) << at;
        std::printf("rows in view %s: %zu under the header", at.c_str(), rows_in_view(*list));

        d.focus_state().episode_list_scroll().scroll_to_item(100, ui::ScrollStrategy::Top);
        window().draw();
        // The draw replaced the frame, so the list is looked up again before it is measured.
        list = find("episode-list");
        EXPECT_LE(find("show-header")->bounds().bottom(), list->bounds().y) << at;
        EXPECT_GE(rows_in_view(*list), c.scrolled) << at;
        std::printf(", %zu scrolled\n", rows_in_view(*list));
        // Each row still shows its title, its date and length, and its summary.
        const std::string& id = d.library_lists().rows()[100].id;
        for (const char* part : {"row-title", "row-meta", "row-summary"})
            EXPECT_TRUE(window().frame().find(part, id)) << at << ": " << part;
    }
    // In a wide list the summary stands beside the title rather than under it.
    const std::string& id = d.library_lists().rows()[100].id;
    EXPECT_GT(window().frame().find("row-summary", id)->bounds().x,
              window().frame().find("row-title", id)->bounds().right());
}

TEST_F(RootRenderTest, AScrolledListShowsNoSliceOfARowUnderTheToolbar) {
    Desktop* started = nullptr;
    // One date for all and no notes: this test is about where rows start, not what they say.
    ASSERT_NO_FATAL_FAILURE(open_brief_of_five_thousand(
        [](feed::FeedEpisode& episode, int) { episode.published_at = "2026-05-01T06:00:00Z"; },
        started));
    Desktop& d = *started;

    // The row at the list's top edge, once the page's header has scrolled away, starts there.
    const auto expect_whole_top_row = [&](const std::string& where) {
        window().draw();
        const ui::Element* list = find("episode-list");
        ASSERT_TRUE(list) << where;
        // While some of the page's header is still in view, the top edge cuts the header and not a
        // row, so there is nothing to check.
        if (find("show-page-top")->bounds().bottom() > list->bounds().y + 0.5f) return;
        // Skips the rows that end above the list's top edge. The first one left is the row at that
        // edge, and it must start there; a row that starts higher up would show as a slice. One
        // row settles it, hence the break.
        for (const ui::Element& row : list->children()) {
            if (row.id() == "show-page-top" || row.bounds().bottom() <= list->bounds().y + 0.5f)
                continue;
            EXPECT_NEAR(row.bounds().y, list->bounds().y, 0.5f) << where;
            break;
        }
    };
    for (const ui::Size size : {ui::Size{1220, 800}, ui::Size{1920, 1080}, ui::Size{2560, 1440}}) {
        const std::string at = fmt::format("at {}x{}", size.width, size.height);
        window().resize(size);
        d.focus_state().episode_list_scroll().scroll_to_item(0, ui::ScrollStrategy::Top);
        window().draw();
        // A wheel's notches (three lines of 20 px), down and back up.
        for (int notch = 0; notch < 24; ++notch) {
            // A negative distance scrolls down: 16 notches ask for 960 px down, then 8 ask for 480
            // px back up. Turning round partway checks that the rows line up in both directions.
            window().scroll_wheel(find("episode-list")->bounds().center(), notch < 16 ? -60 : 60);
            expect_whole_top_row(fmt::format("{}, notch {}", at, notch));
        }
        // The keys bring each row they come to into view below the top's edge.
        d.focus_state().episode_list_scroll().scroll_to_item(0, ui::ScrollStrategy::Top);
        // The selection starts at the first row, so that the moves below go down through the list
        // from its top.
        d.library_room().select_episode(d.library_lists().rows()[0].id);
        for (int step = 0; step < 20; ++step) {
            d.shell_room().move_selection(ListMotion::Down, 10);
            expect_whole_top_row(fmt::format("{}, step {}", at, step));
        }
        // At the end, the last row shows whole and so does the top one.
        d.focus_state().episode_list_scroll().scroll_to_item(4999, ui::ScrollStrategy::Top);
        expect_whole_top_row(at + ", at the end");
        const ui::Element* last = window().frame().find(d.library_lists().rows()[4999].id);
        ASSERT_TRUE(last) << at;
        EXPECT_LE(last->bounds().bottom(), find("episode-list")->bounds().bottom() + 0.5f) << at;
    }
}

// Every control under `element` (a clickable element, and everything inside `whole`), with the
// texts inside it, lies whole within `column`: not past its edges, not clipped, not cut short.
void expect_controls_within(const ui::Element& element, const ui::Bounds& column, bool whole,
                            const std::string& where) {
    // A hidden element takes no room, and its subtree is skipped with it.
    if (element.style().display == ui::Display::None) return;
    const ui::Listeners* listeners = element.listeners();
    // Once an element takes clicks, `whole` stays true for everything below it, so a button's
    // label and icon are held to the same rule. It is passed by value and does not reach the
    // element's siblings. An element without listeners gives a null pointer here.
    whole = whole || (listeners && !listeners->click.empty());
    if (whole) {
        const ui::Bounds b = element.bounds();
        // Names the element in a failure by its id, or by its text where it has no id.
        const std::string what =
            where + ": " + (element.id().empty() ? element.text_content() : element.id());
        EXPECT_GE(b.x, column.x - 0.5f) << what;
        EXPECT_LE(b.right(), column.right() + 0.5f) << what;
        // Only the width is compared: these checks are about the room a long name takes sideways.
        EXPECT_NEAR(element.visible_bounds().width, b.width, 0.5f) << what;
        if (element.kind() == ui::Element::Kind::Text) {
            EXPECT_FALSE(element.is_truncated()) << what;
        }
    }
    for (const ui::Element& child : element.children())
        expect_controls_within(child, column, whole, where);
}

TEST_F(RootRenderTest, ALongShowNameGivesWayToTheControlsOfItsHeaders) {
    const std::string name =
        "The Extraordinarily Long and Winding Weekly Conversation About Everything That Happened "
        "in Science, Culture and Arts, Today!";
    ASSERT_EQ(name.size(), 124u);
    const std::string show = add_show("https://long.example/feed", name, 3);
    Desktop& d = start();
    d.library_room().open_view(View::Sources, show);
    testing::settle_reload(d);
    ASSERT_FALSE(d.library_lists().rows().empty());
    // Fills the detail, so that its header can be checked beside the list's at each width.
    d.library_room().select_episode(d.library_lists().rows()[0].id);
    for (const float width : {860.0f, 960.0f, 1220.0f, 1920.0f, 2560.0f}) {
        const std::string at = fmt::format("at {}", width);
        window().resize({width, 800});
        window().draw();
        const ui::Bounds list = find("main-pane")->bounds();
        // The way back stays clear of the actions.
        EXPECT_LE(find("back-to-sources")->bounds().right() + 8, find("toolbar-right")->bounds().x)
            << at;
        expect_controls_within(*find("toolbar-left"), list, false, "toolbar " + at);
        // Everything on this side must show whole, so `whole` starts as true. On the other three
        // it starts as false, since the show's name there may be cut and only the clickable
        // elements have to fit.
        expect_controls_within(*find("toolbar-right"), list, true, "toolbar " + at);
        expect_controls_within(*find("show-header"), list, false, "show header " + at);
        expect_controls_within(*find("detail-header"), find("episode-detail")->bounds(), false,
                               "detail " + at);
        // The name shows as much of itself as is left.
        EXPECT_GT(find("show-header-title")->bounds().width, 100) << at;
    }
}

TEST_F(RootRenderTest, OneShotRequestsAreHonouredOnceByTheNextFrame) {
    Desktop& d = start();
    window().draw();
    // Enter in the palette's field, then the palette closed before the frame: the entry is not
    // run, and the keyboard goes back to the root.
    d.shell_room().open_palette();
    // Submit only leaves a request to run the entry; the frame is what takes it up. That is why
    // the palette can still be closed in between.
    d.focus_state().palette_input()->run_action(text_input::Submit,
                                                window().platform().clipboard());
    d.shell_room().close_palette();
    ASSERT_TRUE(d.search_palette().palette_run_pending());
    ASSERT_TRUE(d.overlays().focus_root_pending());
    // Takes the focus off the window first, so that the focus found after the draw can only have
    // come from the pending request.
    window().window().blur();
    d.notify();
    window().draw();
    // Both requests are gone after one frame, whether acted on or dropped. One left standing would
    // run an entry or take the focus in some later frame.
    EXPECT_FALSE(d.search_palette().palette_run_pending());
    EXPECT_FALSE(d.overlays().focus_root_pending());
    EXPECT_TRUE(d.focus_state().focus_handle().is_focused(window().window()));
    EXPECT_EQ(d.library_lists().scale_factor(), 1.0f);
}

TEST_F(RootRenderTest, TheActivityTextTellsTheFirstRunningJob) {
    Desktop& d = start();
    // The rows go down the order of precedence: feeds, artwork, directory search, notice, "Ready".
    // The first has everything going at once and shows the feeds; the next ones switch off what
    // was on top, so the text below it comes through. The second is there for the singular "feed".
    const struct {
        std::size_t fetches;
        bool artwork;
        bool searching;
        std::optional<std::string> notice;
        std::string text;
    } cases[] = {
        {2, true, true, "n", "Refreshing 2 feeds\u2026"},
        {1, false, false, {}, "Refreshing 1 feed\u2026"},
        {0, true, true, "n", "Caching artwork\u2026"},
        {0, false, true, "n", "Searching podcast directory\u2026"},
        {0, false, false, "Imported 3 shows.", "Imported 3 shows."},
        {0, false, false, {}, "Ready"},
    };
    d.status_room().clear_error();
    for (const auto& c : cases) {
        testing::TestSeam::mark_fetches_in_flight(d, c.fetches);
        testing::TestSeam::mark_artwork_pass_running(d, c.artwork);
        SearchState search;
        search.directory_search_running = c.searching;
        testing::TestSeam::show_search(d, search);
        testing::TestSeam::show_notice(d, c.notice);
        d.notify();
        // Just the start is compared, since the bar goes on with other texts such as its buttons.
        const std::string bar = text_of("status-bar");
        EXPECT_TRUE(bar.starts_with(c.text)) << bar;
    }
    // A directory search that runs while no results are shown says nothing.
    testing::TestSeam::show_search(d, std::nullopt);
    d.status_room().clear_notice();
    d.notify();
    EXPECT_TRUE(text_of("status-bar").starts_with("Ready"));
}

TEST_F(RootRenderTest, DownloadsShowTheirCountAndSummedProgress) {
    Desktop& d = start();
    EXPECT_FALSE(find("status-downloads"));
    testing::TestSeam::forget_downloads(d);
    testing::TestSeam::mark_downloading(d, {"a"});
    // The pair is the total, if known, and then the bytes received. Without a total there is no
    // fraction to draw, so the bar shows the bytes so far, 1536 as "2 KB", and no track.
    d.workers().download_progress()->update("a", {std::nullopt, 1536});
    d.notify();
    EXPECT_EQ(text_of("status-downloads"), "Downloading 2 KB");
    EXPECT_FALSE(find("status-download-track"));

    testing::TestSeam::forget_downloads(d);
    testing::TestSeam::mark_downloading(d, {"a", "b"});
    // The totals add up to 15'728'640 bytes, 15.0 MB, of which 2'621'440, 2.5 MB, have come. The
    // leading 2 in the text is the number of downloads.
    d.workers().download_progress()->update("a", {10'485'760, 2'621'440});
    d.workers().download_progress()->update("b", {5'242'880, 0});
    d.notify();
    EXPECT_EQ(text_of("status-downloads"), "Downloading 2 2.5 MB / 15.0 MB");
    const float track = find("status-download-track")->bounds().size().width;
    EXPECT_EQ(track, 88);
    // 2.5 of 15 MB is a sixth, so the fill takes 88 / 6, about 14.67 px, of the track.
    EXPECT_NEAR(find("status-download-fill")->bounds().size().width, 88.0f / 6, 0.01);

    testing::TestSeam::forget_downloads(d);
    testing::TestSeam::mark_downloading(d, {"c"});
    // The progress kept for the earlier downloads is taken out by hand, which leaves the entry for
    // "c" alone.
    d.workers().download_progress()->remove("a");
    d.workers().download_progress()->remove("b");
    // A total of 0 with nothing received has no size worth showing and no fraction to divide out,
    // so the text is the bare word.
    d.workers().download_progress()->update("c", {0, 0});
    d.notify();
    EXPECT_EQ(text_of("status-downloads"), "Downloading");
    testing::TestSeam::forget_downloads(d);  // no worker stands behind them
}

TEST_F(RootRenderTest, ByteSizes) {
    // The unit is picked from the bytes before rounding: 1'048'575 is one short of a megabyte and
    // reads "1024 KB". Kilobytes are rounded to whole numbers, with a half going to the even one:
    // 1.5 gives 2, and 2.5 gives 2 as well. Megabytes keep one decimal.
    const struct {
        std::uint64_t bytes;
        const char* text;
    } cases[] = {{0, "0 B"},
                 {1023, "1023 B"},
                 {1024, "1 KB"},
                 {1536, "2 KB"},
                 {2560, "2 KB"},
                 {1'048'575, "1024 KB"},
                 {1'048'576, "1.0 MB"},
                 {15'728'640, "15.0 MB"},
                 {2'621'440, "2.5 MB"}};
    for (const auto& c : cases)
        EXPECT_EQ(byte_size_text(c.bytes), c.text) << c.bytes;
}

TEST_F(RootRenderTest, TheErrorLineShowsItsLastLineUntilDismissed) {
    Desktop& d = start();
    d.status_room().clear_error();
    d.report_error("Save theme: disk full");
    // The second report takes the place of the first, and the line ending it came with must not
    // show as an empty last line.
    d.report_error("Playback failed\r\n");
    d.notify();
    EXPECT_EQ(text_of("status-error"), "Playback failed");
    ASSERT_TRUE(find("dismiss-status-error"));
    ASSERT_TRUE(window().click("dismiss-status-error"));
    // Dismissing clears the recorded error itself and not just its element, so it does not come
    // back with the next frame.
    EXPECT_FALSE(d.status_lines().error_line());
    EXPECT_FALSE(find("status-error"));

    // An error of the player is shown in the same place but has no dismiss button.
    testing::TestSeam::player_error(d, "Could not play this episode");
    d.notify();
    EXPECT_EQ(text_of("status-error"), "Could not play this episode");
    EXPECT_FALSE(find("dismiss-status-error"));
}

TEST_F(RootRenderTest, SyncWarningsAndTheSyncingText) {
    Desktop& d = start();
    ui::ManualExecutor& clock = window().executor();
    testing::TestSeam::mark_signed_in(d, true);
    const struct {
        std::optional<SyncErrorKind> kind;
        bool configured;
        bool running;
        std::chrono::milliseconds failing_for;
        std::string shown;
    } cases[] = {
        {{}, true, true, 0ms, "Syncing\u2026"},
        {{}, false, true, 0ms, ""},
        {{}, true, false, 0ms, ""},
        {SyncErrorKind::SignedOut, true, false, 0ms, "Signed out on the server. Sign in again."},
        {SyncErrorKind::SignedOut, true, true, 0ms, "Signed out on the server. Sign in again."},
        {SyncErrorKind::UpdateRequired, false, false, 0ms, "Update Quillora to keep syncing."},
        {SyncErrorKind::Network, true, true, 100'000ms, "Syncing\u2026"},
        {SyncErrorKind::Network, true, true, 179'900ms, "Syncing\u2026"},
        {SyncErrorKind::Network, true, true, 180'000ms, "Sync server unreachable."},
        {SyncErrorKind::Network, true, false, 179'900ms, ""},
        {SyncErrorKind::Network, false, true, 400'000ms, ""},
        {SyncErrorKind::Server, true, true, 0ms, "Syncing\u2026"},
    };
    for (const auto& c : cases) {
        // The start of the failure is set back from the manual clock, which stands still
        // meanwhile, so the case at exactly 180'000 ms is not a matter of timing. The failure's
        // own message, "x", is in none of the expected texts.
        testing::TestSeam::put_sync_failure(
            d, c.kind ? std::optional(SyncFailure{*c.kind, "x"}) : std::nullopt,
            clock.now() - c.failing_for);
        testing::TestSeam::mark_signed_in(d, c.configured);
        testing::TestSeam::mark_sync_running(d, c.running);
        d.notify();
        // Stays empty when neither element is in the frame, which is what the cases with ""
        // expect.
        std::string shown;
        if (find("sync-status-warning")) shown = text_of("sync-status-warning");
        if (find("status-syncing")) shown = text_of("status-syncing");
        EXPECT_EQ(shown, c.shown) << (c.kind ? static_cast<int>(*c.kind) : -1) << " "
                                  << c.failing_for.count();
    }

    // The warning opens the settings, where the sync section says what to do.
    testing::TestSeam::put_sync_failure(d, SyncFailure{SyncErrorKind::SignedOut, "x"},
                                        d.sync_state().sync_network_failing_since());
    d.notify();
    // The click is tried on the signed-out warning, put back here because the table's last case
    // shows none.
    ASSERT_TRUE(window().click("sync-status-warning"));
    EXPECT_TRUE(d.overlays().settings_open());
}

TEST_F(RootRenderTest, TheShortcutsButtonTogglesTheOverlayAndThePaletteButtonShowsItsKey) {
    Desktop& d = start();
    EXPECT_EQ(text_of("status-palette"), "Palette Ctrl+K");
    EXPECT_EQ(text_of("status-shortcuts"), "Shortcuts ?");
    ASSERT_TRUE(window().click("status-shortcuts"));
    EXPECT_TRUE(d.overlays().shortcuts_open());
    // Opening the overlay gives the keyboard to the root, so that keys are not left with whatever
    // had the focus before.
    EXPECT_TRUE(d.focus_state().focus_handle().is_focused(window().window()));
    // The button is still in reach with the overlay open, and the same click closes it.
    ASSERT_TRUE(window().click("status-shortcuts"));
    EXPECT_FALSE(d.overlays().shortcuts_open());
}

TEST_F(RootRenderTest, MenusKeysAndWindowActions) {
    Desktop& d = start();
    // The platform has no menus or key bindings of the app until this call, so the checks below
    // all depend on it.
    ASSERT_TRUE(install_menus_and_bindings(window().platform()));
    const auto& menus = window().platform().menus();
    ASSERT_EQ(menus.size(), 7u);
    std::string titles;
    // Joined into one string, so that the order of the menus is checked along with their names.
    for (const auto& menu : menus)
        titles += menu.title + ",";
    EXPECT_EQ(titles, "Quillora,File,Edit,Playback,View,Window,Help,");
    // The entry's text is its title, a tab and its key. A missing entry falls back to an empty
    // string, which fails the comparison instead of reading an empty optional.
    EXPECT_EQ(window().menu_entry_text("Quillora", "Quit Quillora").value_or(""),
              "Quit Quillora\tCtrl+Q");
    EXPECT_EQ(window().menu_entry_text("File", "Add Show by URL\u2026").value_or(""),
              "Add Show by URL\u2026\tCtrl+Shift+A");
    EXPECT_EQ(window().menu_entry_text("Edit", "Undo").value_or(""), "Undo\tCtrl+Z");
    // An entry without a key has no tab either.
    EXPECT_EQ(window().menu_entry_text("Window", "Zoom").value_or(""), "Zoom");

    ASSERT_TRUE(window().choose_menu_entry("Window", "Minimize"));
    // The test window counts what it is asked to do, so the menu entry is followed all the way to
    // the window.
    EXPECT_EQ(window().window_operations().minimizes, 1);
    ASSERT_TRUE(window().choose_menu_entry("Window", "Zoom"));
    EXPECT_EQ(window().window_operations().zooms, 1);
    // Ctrl+Q quits even while a text field has the focus.
    d.focus_state().search_input()->focus_handle().focus(window().window());
    EXPECT_TRUE(window().press("ctrl-q").value_or(false));
    EXPECT_EQ(window().quit_requests(), 1);
    // The field still has the focus, so closing by key is checked under the same condition. The
    // quit before it was just counted as a request, and the window is still there to close.
    EXPECT_TRUE(window().press("ctrl-w").value_or(false));
    EXPECT_EQ(window().window_operations().closes, 1);
}

}  // namespace
}  // namespace quillora::desktop
