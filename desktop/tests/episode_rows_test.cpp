// The episode rows: the progress label and clock texts, what a row shows (dates, durations,
// progress, marks, badges, buttons, selection), clicks on rows and their buttons, the preview
// rows' press, and pictures of the rows in a dark and a light palette.

#include <gtest/gtest.h>
#include <httplib.h>

#include <cmath>
#include <fstream>

#include "../src/library/library_room.hpp"
#include "../src/library/library_view.hpp"
#include "episode_list_fixture.hpp"
#include "quillora/base/testing/http_server.hpp"
#include "quillora/player/testing/audio_files.hpp"

// After the application's headers: Qt's keywords would take their "emit" for its own.
#include <QAccessible>
#include <QAccessibleInterface>

namespace quillora::desktop {
namespace {

using testing::EpisodeListTest;

// ---- progress label and clock texts ----

TEST(ClockTextTest, MinutesBelowAnHourAndHoursFromThere) {
    // Milliseconds short of a whole second are dropped, not rounded: 7'999 still reads 0:07 and
    // 3'599'999 stays at 59:59, one millisecond before the hour form starts. 3'723'000 is 3'600 +
    // 120 + 3 seconds, so minutes are padded to two digits once an hour stands before them. A
    // negative time reads as zero.
    const std::pair<std::int64_t, std::string> cases[] = {
        {0, "0:00"},
        {7'000, "0:07"},
        {7'999, "0:07"},
        {3'599'999, "59:59"},
        {3'600'000, "1:00:00"},
        {3'723'000, "1:02:03"},
        {36'000'000, "10:00:00"},
        {-5'000, "0:00"},
    };
    for (const auto& [ms, text] : cases)
        EXPECT_EQ(clock_text(ms), text) << ms;
}

// The cases pin the order in which the label is decided: the played flag wins over the position, a
// position of zero or less means not started, and then a duration above zero gives minutes left.
// With a duration that is absent, zero or negative the label falls back to the position and has no
// fraction, so no bar can be drawn from it.
TEST(ProgressLabelTest, PlayedNotStartedMinutesLeftOrPosition) {
    struct Case {
        bool played;
        std::int64_t position;
        std::optional<std::int64_t> duration;
        ProgressLabel expected;
    };
    using L = ProgressLabel;
    // Rounding up, traced: 3'600'000 - 60'001 leaves 3'539'999 ms, just under 59 minutes, and the
    // label says 59. At 90'000 of 60'000 the remainder would be negative, so both the minutes and
    // the fraction are held at their limits.
    const Case cases[] = {
        // A played episode keeps no progress, whatever its position.
        {true, 5'000, 60'000, {L::Played{}}},
        {false, 0, 60'000, {L::NotStarted{}}},
        {false, -1, std::nullopt, {L::NotStarted{}}},
        {false, 1'800'000, 3'600'000, {L::Text{"30 min left", 0.5f}}},
        // Minutes left round up; at or past the end nothing is left and the bar is full.
        {false, 60'001, 3'600'000, {L::Text{"59 min left", 60'001.0f / 3'600'000.0f}}},
        {false, 60'000, 60'000, {L::Text{"0 min left", 1.0f}}},
        {false, 90'000, 60'000, {L::Text{"0 min left", 1.0f}}},
        // Without a usable duration the position is told as a clock.
        {false, 3'599'999, std::nullopt, {L::Text{"At 59:59", std::nullopt}}},
        {false, 3'600'000, std::nullopt, {L::Text{"At 1:00:00", std::nullopt}}},
        {false, 7'000, 0, {L::Text{"At 0:07", std::nullopt}}},
        {false, 7'000, -10, {L::Text{"At 0:07", std::nullopt}}},
    };
    for (const Case& c : cases) {
        core::EpisodeListing episode;
        episode.played = c.played;
        episode.position_ms = c.position;
        episode.duration_ms = c.duration;
        EXPECT_EQ(progress_label(episode), c.expected) << c.position;
    }
    // One millisecond into a minute: a sliver of a bar, a whole minute left.
    core::EpisodeListing barely;
    // 59'999 ms are left, which round up to one minute. The expected fraction is about 0.0000167,
    // so the tolerance of 1e-9 is tight enough that a bar rounded down to zero would fail.
    barely.position_ms = 1;
    barely.duration_ms = 60'000;
    const ProgressLabel label = progress_label(barely);
    const auto* text = std::get_if<ProgressLabel::Text>(&label.value);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text, "1 min left");
    ASSERT_TRUE(text->fraction);
    EXPECT_NEAR(*text->fraction, 1.0f / 60'000.0f, 1e-9);
}

// ---- what a row shows ----

core::EpisodeListing listing(std::string id) {
    // Makes a record in memory without touching the store, for tests that hand rows straight to
    // the view. The fields left alone keep their defaults, and the tests below set what their kind
    // of row needs.
    core::EpisodeListing e;
    e.id = id;
    e.subscription_id = "show";
    e.show_title = "The Show";
    e.title = "Title of " + id;
    e.published_at = "2024-05-01T10:00:00.000Z";
    return e;
}

class EpisodeRowTest : public EpisodeListTest {
  protected:
    // Imports a show "The Show" with one episode per name, titled "Title of {name}", every one
    // current, and gives the stored id of each by name.
    std::map<std::string, std::string> import_show(const std::vector<std::string>& names) {
        // Names have to differ within one call: they become the publisher ids and audio addresses
        // of the episodes and the keys of the map that is returned. Call it before start_list, so
        // that the lists are loaded with the episodes in them.
        feed::FeedDocument document;
        document.title = "The Show";
        for (const std::string& name : names) {
            feed::FeedEpisode episode;
            episode.publisher_id = name;
            episode.title = "Title of " + name;
            episode.enclosure_url = "https://feeds.test/audio/" + name + ".mp3";
            episode.published_at = "2024-05-01T10:00:00Z";
            document.episodes.push_back(std::move(episode));
        }
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
        // method returns a map. After a failed import show_ is left empty.
        auto show = store().import_feed("https://feeds.test/show", document);
        EXPECT_TRUE(show) << show.error().to_string();
        show_ = show ? *show : std::string();
        // Has to follow the import, since it updates rows that already exist. It has no WHERE
        // clause and so touches the episodes of any other show in the database too.
        EXPECT_TRUE(raw().execute("UPDATE episodes SET current = 1"));
        std::map<std::string, std::string> ids;
        auto episodes = store().episodes();
        EXPECT_TRUE(episodes) << episodes.error().to_string();
        // Cuts the title back to the name it was built from: "Title of half" gives "half". This
        // relies on the store holding no episodes but the ones titled above; a title shorter than
        // the prefix would make substr throw.
        for (const auto& e : *episodes)
            ids[e.title.substr(std::string("Title of ").size())] = e.id;
        return ids;
    }

    // The id of the show imported last, which tests pass to open_show. It is empty until
    // import_show has run.
    std::string show_;
};

TEST_F(EpisodeRowTest, DatesDurationsProgressAndMarks) {
    // What the store holds for each row beyond its title: the feed's notes, length and date,
    // then the listening position, played and current flags the window wrote.
    struct Stored {
        // The defaults describe an untouched, current episode with a date and no length, so a case
        // changes just the fields it is about.
        std::optional<std::int64_t> duration_ms;
        std::optional<std::string> published_at = "2024-05-01T10:00:00.000Z";
        std::int64_t position_ms = 0;
        bool played = false;
        bool current = true;
    };
    // change is a plain function pointer, so the lambdas in the table can't capture anything;
    // their auto& parameter resolves to Stored& on conversion. meta is the full text of the line,
    // with absent parts left out along with their separators.
    struct Case {
        std::string id;
        void (*change)(Stored&);
        std::string meta;
        bool dot;
        bool check;
        bool dimmed;
    };
    // The new dot belongs to episodes that are current, unplayed and not yet started: half and
    // zero-duration lose it through their position, archived through its flag. Played and archived
    // rows are both dimmed, but the check mark goes to the played one alone. A date needs ten
    // whole characters, so the nine of cut-date count as none.
    const Case cases[] = {
        {"fresh", [](auto& s) { s.duration_ms = 3'723'000; }, "2024-05-01 · 1:02:03", true, false,
         false},
        {"cut-date", [](auto& s) { s.published_at = "2024-05-0"; }, "Undated", true, false, false},
        {"bare-date", [](auto& s) { s.published_at = "2024-05-01"; }, "2024-05-01", true, false,
         false},
        // Byte 10 falls inside a character: no date rather than half of one.
        {"split-date", [](auto& s) { s.published_at = "2024-05-0\xC3\xA9"; }, "Undated", true,
         false, false},
        {"no-date", [](auto& s) { s.published_at.reset(); }, "Undated", true, false, false},
        {"half",
         [](auto& s) {
             s.duration_ms = 3'600'000;
             s.position_ms = 1'800'000;
         },
         "2024-05-01 · 1:00:00 · 30 min left", false, false, false},
        {"zero-duration",
         [](auto& s) {
             s.duration_ms = 0;
             s.position_ms = 7'000;
         },
         "2024-05-01 · At 0:07", false, false, false},
        {"played",
         [](auto& s) {
             s.played = true;
             s.position_ms = 5'000;
         },
         "2024-05-01", false, true, true},
        {"archived", [](auto& s) { s.current = false; }, "2024-05-01", false, false, true},
    };
    std::vector<std::string> names;
    for (const Case& c : cases)
        names.push_back(c.id);
    const auto ids = import_show(names);
    // All of this is written before start_list, which loads the lists from the store; the rows
    // then show what was stored here.
    for (const Case& c : cases) {
        const std::string& id = ids.at(c.id);
        Stored s;
        c.change(s);
        // The absent optionals are bound as they are, so a case without a length or date
        // overwrites whatever the import stored. The spaces around the summary are there to show
        // that the row trims them.
        ASSERT_TRUE(raw().execute(
            "UPDATE episodes SET duration_ms = ?1, published_at = ?2, summary = ?3 WHERE id = ?4",
            s.duration_ms, s.published_at, "  A summary with spaces around  ", id));
        // Cases without a position get no checkpoint at all, as with an episode that was never
        // opened.
        if (s.position_ms > 0) {
            ASSERT_TRUE(store().save_checkpoint(id, "session", s.position_ms, 1));
        }
        // The played case has a saved position of 5'000 as well. Its meta line must still end at
        // the date, with no progress told.
        if (s.played) {
            ASSERT_TRUE(store().set_played(id, true));
        }
        ASSERT_TRUE(raw().execute("UPDATE episodes SET current = ?1 WHERE id = ?2", s.current, id));
    }
    // The window is taller than usual so that the nine rows, at 118 px or 1'062 px together, fit
    // into one frame. Rows out of view are not built, and in_row would give null for them.
    Desktop& d = start_list(without_player(), {1220, 1200});
    open_show(d, show_);
    // Opening the show may leave a row selected. Clearing the selection and drawing again makes
    // the rows differ by their stored state alone.
    d.library_room().select_episode(std::nullopt);
    window().draw();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const std::string& id = ids.at(c.id);
        const ui::Element* meta = in_row(id, "row-meta");
        ASSERT_NE(meta, nullptr);
        EXPECT_EQ(meta->text_content(), c.meta);
        EXPECT_EQ(in_row(id, "row-new-dot") != nullptr, c.dot);
        EXPECT_EQ(in_row(id, "row-finished") != nullptr, c.check);
        // Progress text appears for the two started, unplayed episodes and nowhere else. The
        // played one has a position too but shows its check mark instead.
        EXPECT_EQ(in_row(id, "row-progress-text") != nullptr,
                  c.id == "half" || c.id == "zero-duration");
        const ui::Element* title = in_row(id, "row-title");
        ASSERT_NE(title, nullptr);
        // Dimming steps both texts down by one shade: the title from foreground to
        // dark_foreground, and the summary below from light_foreground to muted.
        EXPECT_EQ(title->effective_text_color(),
                  ui::Hsla(c.dimmed ? d.settings_state().theme().dark_foreground
                                    : d.settings_state().theme().foreground));
        const ui::Element* summary = in_row(id, "row-summary");
        ASSERT_NE(summary, nullptr);
        EXPECT_EQ(summary->text_content(), "A summary with spaces around");
        EXPECT_EQ(summary->effective_text_color(),
                  ui::Hsla(c.dimmed ? d.settings_state().theme().muted
                                    : d.settings_state().theme().light_foreground));
    }
    // The bar of the half-listened episode is filled half way along its 36 px.
    const ui::Element* fill = in_row(ids.at("half"), "row-progress-fill");
    ASSERT_NE(fill, nullptr);
    EXPECT_FLOAT_EQ(fill->bounds().width, 18);
    // A position without a usable length is told as text, "At 0:07", but there is no fraction to
    // fill a bar with, so the bar is missing altogether.
    EXPECT_EQ(in_row(ids.at("zero-duration"), "row-progress"), nullptr);
}

// A feed's stated length is often wrong. The row of the episode that plays tells the length the
// engine reports for its file once it does, as its time left and the player bar do; the loaded
// lists still hold the feed's. Other rows keep their record's.
TEST_F(EpisodeRowTest, TheRowOfTheEpisodeThatPlaysTellsTheLengthOfItsFile) {
    // Both episodes get the same stored length and position, so a difference between their lines
    // can come only from what the player reports.
    const auto ids = import_show({"playing", "other"});
    const std::string& playing = ids.at("playing");
    const std::string& other = ids.at("other");
    for (const std::string& id : {playing, other}) {
        ASSERT_TRUE(raw().execute(
            "UPDATE episodes SET duration_ms = 60000, published_at = '2024-05-01' WHERE id = ?1",
            id));
        // The position of 92 s lies past the stated 60 s on purpose: by the feed's length nothing
        // is left, while by a longer file's there is.
        ASSERT_TRUE(store().save_checkpoint(id, "session", 92'000, 1));
    }
    Desktop& d = start_list(without_player(), {1220, 1200});
    open_show(d, show_);
    // Draws first, so that the line reflects the player state just set. A missing line comes back
    // as a text that matches no expectation, which fails the comparison instead of reading through
    // a null pointer.
    const auto meta = [&](const std::string& id) {
        window().draw();
        const ui::Element* line = in_row(id, "row-meta");
        return line ? line->text_content() : "(no meta line)";
    };
    const std::string feeds = "2024-05-01 · 1:00 · 0 min left";
    struct Case {
        std::string name;
        std::optional<std::string> loaded;
        std::optional<std::uint64_t> engine_length;
        std::string playing_meta;
    };
    // A reported length of 0 counts as none, and the feed's stays. With 600'000 ms the time left
    // is 600'000 - 92'000 = 508'000 ms, about 8.5 minutes, told as 9. With 45'000 the position is
    // past the end again and 0 min are left.
    const std::vector<Case> cases = {
        {"nothing loaded", std::nullopt, std::nullopt, feeds},
        {"loaded, no length told yet", playing, std::nullopt, feeds},
        {"loaded, a length of 0", playing, 0, feeds},
        {"the file's own length", playing, 600'000, "2024-05-01 · 10:00 · 9 min left"},
        {"a file shorter than the feed says", playing, 45'000, "2024-05-01 · 0:45 · 0 min left"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both values are set in each round, the empty ones included, so a case does not inherit
        // the episode or the length of the one before.
        testing::TestSeam::load_in_player(d, c.loaded);
        testing::TestSeam::player_duration(d, c.engine_length);
        EXPECT_EQ(meta(playing), c.playing_meta);
        EXPECT_EQ(meta(other), feeds);
    }
}

TEST_F(EpisodeRowTest, BadgesFollowTheShowLineOrEndTheMetaLineOnAShowPage) {
    // The three episodes stand for three download states: kept is downloaded, pending is waiting
    // for its download, and remote has no download record made here. Kept is also queued and
    // saved, so its badges appear together.
    const auto ids = import_show({"kept", "remote", "pending"});
    const std::string& kept = ids.at("kept");
    ASSERT_TRUE(store().enqueue(kept));
    ASSERT_TRUE(store().toggle_saved(kept));
    // The file is written before the download is marked ready with its path, and the download is
    // taken through queued and downloading first, in the order a real one goes.
    const auto file = dir_ / "kept.mp3";
    std::ofstream(file) << "audio";
    ASSERT_TRUE(store().queue_download(kept));
    ASSERT_TRUE(store().mark_downloading(kept));
    ASSERT_TRUE(store().mark_download_ready(kept, file));
    // This queues a download, not the episode for listening. The checks at the end keep the two
    // apart: pending shows the cloud badge and must not show badge-queued.
    ASSERT_TRUE(store().queue_download(ids.at("pending")));
    Desktop& d = start_list();
    // The queue can mix shows, so its rows name theirs; kept is the one episode enqueued here.
    d.library_room().open_view(View::Queue, std::nullopt);
    window().draw();
    const ui::Element* show_line = in_row(kept, "row-show-line");
    ASSERT_NE(show_line, nullptr);
    EXPECT_EQ(show_line->text_content(), "The Show");
    EXPECT_NE(window().frame().find("badge-queued", "row-show-line"), nullptr);
    for (const char* badge : {"badge-queued", "badge-saved", "badge-downloaded"})
        EXPECT_NE(in_row(kept, badge), nullptr) << badge;
    EXPECT_EQ(in_row(kept, "badge-cloud"), nullptr);

    // On the show's own page the show line goes and the badges close the meta line.
    open_show(d, show_);
    // open_show has drawn a new frame, so the elements are looked up afresh; the pointers taken in
    // the queue view are not used again.
    EXPECT_EQ(in_row(kept, "row-show-line"), nullptr);
    const ui::Element* meta = in_row(kept, "row-meta");
    const ui::Element* saved = in_row(kept, "badge-saved");
    ASSERT_NE(meta, nullptr);
    ASSERT_NE(saved, nullptr);
    // Finding the badge in the row would not tell which line it sits on, so its centre is tested
    // against the bounds of the meta line.
    EXPECT_TRUE(meta->bounds().contains(saved->bounds().center()));
    for (const char* name : {"remote", "pending"}) {
        const std::string& id = ids.at(name);
        EXPECT_NE(in_row(id, "badge-cloud"), nullptr) << name;
        EXPECT_EQ(in_row(id, "badge-downloaded"), nullptr) << name;
        EXPECT_EQ(in_row(id, "badge-queued"), nullptr) << name;
    }
}

TEST_F(EpisodeRowTest, PreviewRowsHaveNoDownloadBadgeNoMarksAndNoDimming) {
    // The episode is both archived and played, either of which dims an ordinary row. As a preview
    // its title must keep the full foreground colour and carry no mark.
    Desktop& d = start_list();
    core::EpisodeListing e = listing("p");
    e.current = false;
    e.played = true;
    EpisodeRowOptions options;
    options.id = "preview-row";
    options.preview = true;
    options.show_show_line = false;
    options.artwork_override = "/no/such/image.png";
    // The row is rendered in a window of its own, as the fixture's root view shows just the
    // library's list. The lambda holds the episode and options by reference; they are declared
    // before the harness and so outlive it.
    testing::Harness harness(
        [&] {
            return ui::div().size_full().child(d.library_view().render_episode_row(e, options, {}));
        },
        {900, 200});
    EXPECT_EQ(harness.window.frame().find("badge-cloud"), nullptr);
    EXPECT_EQ(harness.window.frame().find("badge-downloaded"), nullptr);
    EXPECT_EQ(harness.window.frame().find("row-finished"), nullptr);
    EXPECT_EQ(harness.at("row-title").effective_text_color(),
              ui::Hsla(d.settings_state().theme().foreground));
}

TEST_F(EpisodeRowTest, TheSelectedRowIsTintedAndShowsItsButtonsOthersOnlyWhileHovered) {
    const auto ids = import_show({"one", "two"});
    const std::string& one = ids.at("one");
    const std::string& two = ids.at("two");
    // Queued before the start, so the loaded lists already have it and its button reads "Queued"
    // below.
    ASSERT_TRUE(store().enqueue(two));
    Desktop& d = start_list();
    open_show(d, show_);
    d.library_room().select_episode(one);
    window().draw();

    const ui::Element* selected = in_row(one, "row-body");
    ASSERT_NE(selected, nullptr);
    EXPECT_EQ(selected->effective_background(), ui::Hsla(d.settings_state().theme().accent_tint));
    EXPECT_EQ(selected->effective_border_color(), ui::Hsla(d.settings_state().theme().accent));
    // The buttons are part of both rows whether shown or not; what changes is their visibility.
    // That is why the other row's can be looked up and asked while hidden.
    EXPECT_TRUE(in_row(one, "row-buttons")->is_visible());
    EXPECT_FALSE(in_row(two, "row-buttons")->is_visible());
    EXPECT_EQ(in_row(one, "row-queue")->text_content(), "Queue");
    EXPECT_EQ(in_row(two, "row-queue")->text_content(), "Queued");

    // Over the other row its buttons show and its background lightens.
    window().hover(in_row(two, "row-title")->visible_bounds().center());
    window().draw();
    EXPECT_TRUE(in_row(two, "row-buttons")->is_visible());
    EXPECT_EQ(in_row(two, "row-body")->effective_background(),
              ui::Hsla(d.settings_state().theme().foreground_05));

    // With the keyboard in another pane the selection's border turns neutral.
    d.shell_room().give_keyboard_to(Pane::Sidebar);
    window().draw();
    EXPECT_EQ(in_row(one, "row-body")->effective_border_color(),
              ui::Hsla(d.settings_state().theme().foreground.opacity(0.28f)));
}

TEST_F(EpisodeRowTest, OnlyTheRowsInViewAreBuilt) {
    const std::string show = add_show("https://feeds.test/long", "Long", 2'000);
    Desktop& d = start_list();
    open_show(d, show);
    const auto& rows = d.library_lists().rows();
    ASSERT_EQ(rows.size(), 2'000u);
    const ui::Element* list = window().frame().find("episode-list");
    ASSERT_NE(list, nullptr);
    const auto [first, last] = list->visible_range();
    EXPECT_EQ(first, 0u);
    // At 118 px a row, a window 800 px high shows 800 / 118, or about 6.8 rows. Seven are touched,
    // and the limit leaves room for one more.
    EXPECT_LE(last, 8u);
    EXPECT_NE(window().frame().find(rows.front().id), nullptr);
    EXPECT_EQ(window().frame().find(rows.back().id), nullptr);
    // A range past the end builds only what exists.
    EXPECT_EQ(d.library_view().render_episode_list_items(1'998, 2'005).size(), 2u);
}

// ---- clicks ----

TEST_F(EpisodeRowTest, AClickSelectsTheRowAndTheQueueButtonQueuesWithoutReachingTheRow) {
    const std::string show = add_show("https://feeds.test/a", "Show A", 3);
    Desktop& d = start_list();
    open_show(d, show);
    ASSERT_EQ(d.library_lists().rows().size(), 3u);
    // The ids are copied, not referenced: click_in_row settles a reload, which may replace the
    // rows they come from.
    const std::string second = d.library_lists().rows()[1].id;
    const std::string third = d.library_lists().rows()[2].id;

    // Moves the keyboard away first; with the list already focused, the check that a click brings
    // it back would prove nothing.
    d.shell_room().give_keyboard_to(Pane::Sidebar);
    click_in_row(second, "row-title");
    EXPECT_EQ(d.library_lists().selected_episode(), second);
    EXPECT_EQ(d.focus_state().focused_pane(), Pane::List);
    EXPECT_FALSE(d.library_lists().detail_in_narrow());

    click_in_row(third, "row-queue");
    // The button selects its row as well as queuing the episode.
    EXPECT_EQ(d.library_lists().selected_episode(), third);
    EXPECT_EQ(d.library_lists().queue_ids(), std::vector<std::string>{third});
    window().draw();
    EXPECT_EQ(in_row(third, "row-queue")->text_content(), "Queued");
    EXPECT_NE(in_row(third, "badge-queued"), nullptr);
    // A second press takes it out again.
    click_in_row(third, "row-queue");
    EXPECT_TRUE(d.library_lists().queue_ids().empty());
}

// A screen reader hears a row as its title with its facts after it; the accessible focus goes
// with the keyboard from row to row; the row's queue button pressed through it queues.
TEST_F(EpisodeRowTest, AScreenReaderHearsTheRowsAndPressesTheirButtons) {
    // Made before the window, so that it is already listening when the list first takes the focus.
    ui::AccessibilityListener listener;
    const std::string show = add_show("https://feeds.test/a", "Show A", 3);
    Desktop& d = start_list();
    open_show(d, show);
    ASSERT_EQ(d.library_lists().rows().size(), 3u);
    d.shell_room().give_keyboard_to(Pane::List);
    window().draw();

    // The rows of the list, by title, in order.
    std::vector<QAccessibleInterface*> rows;
    // Walks the accessible tree depth first, so rows come out in the order of the list. It is a
    // std::function because the lambda has to call itself. List items without a description are
    // passed over, as an episode row carries its facts there.
    const std::function<void(QAccessibleInterface*)> collect = [&](QAccessibleInterface* node) {
        for (int i = 0; i < node->childCount(); ++i) {
            QAccessibleInterface* child = node->child(i);
            if (child->role() == QAccessible::ListItem &&
                !child->text(QAccessible::Description).isEmpty()) {
                rows.push_back(child);
            }
            collect(child);
        }
    };
    collect(window().window().accessible());
    ASSERT_EQ(rows.size(), 3u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const core::EpisodeListing& episode = d.library_lists().rows()[i];
        EXPECT_EQ(rows[i]->text(QAccessible::Name).toStdString(), episode.title);
        // The show's page has no show line: the facts start with the date.
        const std::string facts = rows[i]->text(QAccessible::Description).toStdString();
        // rfind with position 0 matches at the start of the text alone, which makes this a
        // starts-with test. An episode without a date would be compared with "?" and fail here.
        EXPECT_EQ(facts.rfind(episode.published_at.value_or("?").substr(0, 10), 0), 0u) << facts;
        EXPECT_EQ(rows[i]->state().selected, d.library_lists().selected_episode() == episode.id);
    }
    const std::string first = d.library_lists().rows()[0].title;
    const std::string second = d.library_lists().rows()[1].title;
    // One entry means the focus was announced once, although the window had been drawn more than
    // once by then. Taking the entries also empties the listener, so the next take holds just what
    // "j" caused.
    EXPECT_EQ(listener.take(), std::vector<std::string>{"focus " + first});
    ASSERT_TRUE(window().press("j"));
    window().draw();
    EXPECT_EQ(listener.take(), std::vector<std::string>{"focus " + second});

    // The third row's queue button, pressed as a reader would.
    rows.clear();
    // The key press and the draw may have renewed the tree, so the nodes are collected again
    // instead of reusing the old pointers.
    collect(window().window().accessible());
    ASSERT_EQ(rows.size(), 3u);
    QAccessibleInterface* queue = nullptr;
    for (int i = 0; i < rows[2]->childCount(); ++i) {
        if (rows[2]->child(i)->text(QAccessible::Name) == "Queue") queue = rows[2]->child(i);
    }
    ASSERT_NE(queue, nullptr);
    // Goes through the accessible action, with no pointer involved. The third row is neither
    // selected nor hovered at this point, yet its button can be found and pressed.
    queue->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    testing::settle_reload(d);
    EXPECT_EQ(d.library_lists().queue_ids(),
              std::vector<std::string>{d.library_lists().rows()[2].id});
}

TEST_F(EpisodeRowTest, InANarrowWindowARowOpensTheDetailButItsButtonsDoNot) {
    const std::string show = add_show("https://feeds.test/a", "Show A", 2);
    Desktop& d = start_list(without_player(), {800, 600});
    open_show(d, show);
    const std::string first = d.library_lists().rows()[0].id;
    const std::string second = d.library_lists().rows()[1].id;

    // The button is tried before the title: once a title click has opened the detail,
    // detail_in_narrow would be true already and this check could not tell who set it.
    click_in_row(second, "row-queue");
    EXPECT_EQ(d.library_lists().selected_episode(), second);
    EXPECT_FALSE(d.library_lists().detail_in_narrow());
    EXPECT_EQ(d.focus_state().focused_pane(), Pane::List);

    click_in_row(first, "row-title");
    EXPECT_EQ(d.library_lists().selected_episode(), first);
    EXPECT_TRUE(d.library_lists().detail_in_narrow());
    EXPECT_EQ(d.focus_state().focused_pane(), Pane::Detail);
}

// A show whose episodes are a short tone served from a loopback server.
class PlayableShowTest : public EpisodeListTest {
  protected:
    // The base set-up has to run first, as the temporary directory and the store used below come
    // from it.
    void SetUp() override {
        EpisodeListTest::SetUp();
        const auto wav = dir_ / "tone.wav";
        player::testing::write_wav(wav, 30);
        std::ifstream in(wav, std::ios::binary);
        // The whole file is in memory before the server starts, so its handler just reads audio_
        // and does not race with this write.
        audio_.assign(std::istreambuf_iterator<char>(in), {});
        server_.emplace([this](httplib::Server& s) {
            // Any number in the path gets the same tone, so the episodes differ in address but not
            // in sound.
            s.Get(R"(/audio/(\d+)\.wav)", [this](const httplib::Request&, httplib::Response& res) {
                res.set_content(audio_, "audio/wav");
            });
        });
        feed::FeedDocument document;
        document.title = "Tones";
        // The day is made by putting one digit after "0", giving 2026-05-01 and 2026-05-02. More
        // than nine episodes would need another way to write it.
        for (int i = 0; i < 2; ++i) {
            feed::FeedEpisode episode;
            episode.publisher_id = "tone-" + std::to_string(i);
            episode.title = "Tone " + std::to_string(i);
            episode.enclosure_url = server_->url("/audio/" + std::to_string(i) + ".wav");
            episode.published_at = "2026-05-0" + std::to_string(1 + i) + "T00:00:00Z";
            document.episodes.push_back(std::move(episode));
        }
        // The document is imported directly, so the feed address serves as the show's address and
        // no route answers it.
        auto id = store().import_feed(server_->url("/feed"), document);
        ASSERT_TRUE(id) << id.error().to_string();
        show_ = *id;
    }

    // Declared before server_, and so destroyed after it: the handler reads this text for as long
    // as the server runs.
    std::string audio_;
    std::optional<base::testing::HttpServer> server_;
    std::string show_;
};

TEST_F(PlayableShowTest, ThePlayButtonPlaysItsRowsEpisode) {
    // The default environment, unlike without_player() in the other tests, brings a real player.
    // The assertion below stops at once if there is none, instead of letting the poll run out its
    // 20 seconds.
    Desktop& d = start_list(DesktopEnvironment{});
    ASSERT_TRUE(d.playback_state().player());
    open_show(d, show_);
    const std::string second = d.library_lists().rows()[1].id;
    click_in_row(second, "row-play");
    EXPECT_EQ(d.library_lists().selected_episode(), second);
    EXPECT_EQ(d.focus_state().focused_pane(), Pane::List);
    // Playback starts in the background, so the test polls the workers until the player names this
    // episode. Gtest evaluates the message after the next check only when that check fails, which
    // is when there is an error line to read.
    poll_until(d, [&] { return d.playback_state().playback().episode_id == second; });
    EXPECT_FALSE(d.status_lines().error_line()) << *d.status_lines().error_line();
}

TEST_F(PlayableShowTest, EnterOpensTheDetailInANarrowWindowFirstThenPlays) {
    Desktop& d = start_list(DesktopEnvironment{}, {800, 600});
    open_show(d, show_);
    d.library_room().take_layout(true, d.library_lists().scale_factor());
    const std::string first = d.library_lists().rows()[0].id;
    // The first Enter must open the detail and start nothing, hence the empty episode_id. The
    // second, now with the detail focused, plays the same episode.
    ASSERT_TRUE(window().press("enter"));
    EXPECT_TRUE(d.library_lists().detail_in_narrow());
    EXPECT_EQ(d.focus_state().focused_pane(), Pane::Detail);
    EXPECT_FALSE(d.playback_state().playback().episode_id);
    ASSERT_TRUE(window().press("enter"));
    poll_until(d, [&] { return d.playback_state().playback().episode_id == first; });
}

TEST_F(EpisodeRowTest, APressOnAPreviewRowSelectsItAndFocusesTheList) {
    Desktop& d = start_list();
    d.shell_room().give_keyboard_to(Pane::Sidebar);
    // With no preview open the press still brings the keyboard to the list, and the row index has
    // nothing to act on. The second press, with a preview in place, is the one that must store it.
    d.library_room().preview_row_mouse_down(3, window().window());
    EXPECT_EQ(d.focus_state().focused_pane(), Pane::List);
    testing::TestSeam::show_preview_page(d, ShowPreview{});
    d.library_room().preview_row_mouse_down(3, window().window());
    EXPECT_EQ(d.library_lists().show_preview()->selected, 3u);
    EXPECT_TRUE(d.focus_state().focus_handle().is_focused(window().window()));
}

// ---- pictures ----

// Every kind of row at once, each with its show line, as no single view lists them (Continue
// holds only episodes in progress): the picture is for a person to compare the kinds side by
// side, so the rows are set in the list directly.
TEST_F(EpisodeRowTest, PicturesOfTheRowsInADarkAndALightPalette) {
    // Five rows of 118 px take 590 px, so all of them fit into the 720 px of the picture.
    Desktop& d = start_list(without_player(), {900, 720});
    core::EpisodeListing fresh = listing("fresh");
    fresh.title = "A new episode about radio drama and the people who make it";
    fresh.duration_ms = 3'723'000;
    fresh.summary =
        "We talk about radio drama, serial storytelling and the listeners who keep it "
        "alive, from the first broadcasts to the podcasts of today.";
    core::EpisodeListing half = listing("half");
    half.title = "Halfway through this one";
    // 900'000 of 2'400'000 ms leaves 25 minutes and fills three eighths of the bar.
    half.duration_ms = 2'400'000;
    half.position_ms = 900'000;
    half.queued = true;
    half.saved = true;
    half.summary = "Part-listened, queued and saved.";
    core::EpisodeListing played = listing("played");
    played.title = "Played to the end";
    played.played = true;
    played.duration_ms = 1'800'000;
    played.summary = "A finished episode is dimmed.";
    core::EpisodeListing archived = listing("archived");
    archived.title = "Archived without listening";
    archived.current = false;
    // Four characters are too few for a date, so the row reads "Undated".
    archived.published_at = "2024";
    archived.summary = "No date, archived.";
    core::EpisodeListing at = listing("at");
    at.title = "Position without a duration";
    // 3'725'000 ms is 3'600 + 120 + 5 seconds, told as "At 1:02:05" because there is no duration
    // to count down from.
    at.position_ms = 3'725'000;
    std::map<std::string, core::DownloadRecord> downloads = d.library_lists().downloads();
    downloads["half"] = core::DownloadRecord{"half", core::DownloadStatus::Ready, "/x.mp3", {}};
    testing::TestSeam::put_lists(d, {.rows = std::vector{fresh, half, played, archived, at},
                                     .downloads = std::move(downloads)});
    testing::TestSeam::show_view(d, View::Continue);
    d.shell_room().give_keyboard_to(Pane::List);
    d.library_room().select_episode("half");

    const std::pair<ThemeChoice, std::string> palettes[] = {
        {ThemeChoice::QuilloraDark, "episode_rows_dark.png"},
        {ThemeChoice::QuilloraLight, "episode_rows_light.png"},
    };
    for (const auto& [choice, name] : palettes) {
        d.settings_room().set_theme(choice);
        // The pointer rests on the played row, so the picture shows a hovered row beside the
        // selected one.
        window().hover(in_row("played", "row-title")->visible_bounds().center());
        window().draw();
        // The picture is saved for a person to look at and is not compared with a stored one; the
        // pixel below is what the test itself checks.
        ASSERT_TRUE(window().paint().save_png(testing::picture_path(name)));
        // The selected row's tint shows behind its text.
        const ui::Bounds selected = in_row("half", "row-body")->bounds();
        // Four pixels in from the corner lies clear of the row's border and its text. The tint is
        // translucent, so the expected colour is the tint laid over the window's background.
        testing::expect_color(window().paint().pixel({selected.x + 4, selected.y + 4}),
                              lay_over(d.settings_state().theme().accent_tint,
                                       d.settings_state().theme().background));
    }
}

}  // namespace
}  // namespace quillora::desktop
