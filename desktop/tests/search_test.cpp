// The search field and its searches, the search results, the command palette and the directory
// browse, on a real library with a podcast directory on 127.0.0.1 that answers with recorded
// directory answers, and the window's clock in the test's hands.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "../src/library/library_room.hpp"
#include "../src/root/status_room.hpp"
#include "../src/search/browse_room.hpp"
#include "../src/search/search_room.hpp"
#include "../src/shell/shell_room.hpp"
#include "desktop_fixture.hpp"
#include "harness.hpp"
#include "quillora/base/testing/http_server.hpp"
#include "quillora/base/thread.hpp"
#include "quillora/desktop/app_menus.hpp"

namespace quillora::desktop {
namespace {

using base::testing::HttpServer;
using testing::DesktopTest;
using namespace std::chrono_literals;

// Reads a recorded directory answer in binary mode, so its bytes arrive unchanged. A file that
// cannot be opened gives an empty string and no error here, so a wrong name shows up later as a
// search without results.
std::string corpus_file(const std::string& name) {
    std::ifstream in(std::string(QUILLORA_CORPUS_DIR) + "/directory/itunes/" + name,
                     std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Builds one entry of a chart feed by joining strings. Nothing is escaped, so a quote or backslash
// in the id, name or artist would break the JSON around it.
std::string chart_entry(const std::string& id, const std::string& name, const std::string& artist) {
    return R"({"id":{"attributes":{"im:id":")" + id + R"("}},"im:name":{"label":")" + name +
           R"("},"im:artist":{"label":")" + artist + R"("}})";
}

// A podcast directory: search answers from the recorded answers, charts of a few shows; each
// part can be made to fail, and every request is counted.
class Directory {
  public:
    // The handlers capture this and run on the server's threads while the test reads the same
    // members, hence the lock in each handler that touches the lists or the failure flags. The
    // constructor body still edits answer with the server already up, which works because no
    // client has the address yet.
    Directory()
        : server_([this](httplib::Server& s) {
              s.Get("/search", [this](const httplib::Request& req, httplib::Response& res) {
                  std::lock_guard lock(mutex_);
                  // The term is recorded before the failure check, so a search answered with 503
                  // counts as a request too. The back-off test relies on that.
                  searches.push_back(req.get_param_value("term"));
                  if (search_fails) {
                      res.status = 503;
                      return;
                  }
                  res.set_content(answer, "application/json");
              });
              // The first group is the country and the second the rest of the path, logged with a
              // space between them: /us/rss/toppodcasts/limit=50/json is recorded as "us
              // limit=50/json".
              s.Get(R"(/(\w+)/rss/toppodcasts/(.*))",
                    [this](const httplib::Request& req, httplib::Response& res) {
                        std::unique_lock lock(mutex_);
                        charts.push_back(req.matches[1].str() + " " + req.matches[2].str());
                        // The request is already in the list when it starts to wait, so a test can
                        // see a held chart request. Waiting gives the mutex back, which lets other
                        // requests and the test's own calls go on meanwhile.
                        held_.wait(lock, [this] { return !hold_charts; });
                        if (chart_fails) {
                            res.status = 503;
                            return;
                        }
                        // Show i gets the id 100 + i here and again in the lookup answer, which is
                        // how a chart entry, carrying no feed address itself, is matched to its
                        // feed.
                        std::string list;
                        for (std::size_t i = 0; i < chart_shows; ++i) {
                            list += (i ? "," : "") + chart_entry(std::to_string(100 + i),
                                                                 "Chart show " + std::to_string(i),
                                                                 "Host " + std::to_string(i));
                        }
                        res.set_content(R"({"feed":{"entry":[)" + list + "]}}", "application/json");
                    });
              // The ids asked for are ignored: the answer names a feed for each show of the chart,
              // whichever the client wanted. With chart_shows at 3 that is ids 100 to 102 with
              // feeds 0 to 2.
              s.Get("/lookup", [this](const httplib::Request&, httplib::Response& res) {
                  std::string list;
                  for (std::size_t i = 0; i < chart_shows; ++i) {
                      list += (i ? "," : "") + std::string(R"({"collectionId":)") +
                              std::to_string(100 + i) + R"(,"feedUrl":")" + feed(i) + "\"}";
                  }
                  res.set_content(R"({"resultCount":1,"results":[)" + list + "]}",
                                  "application/json");
              });
          }) {
        // The recorded answers' artwork lies on the directory's image hosts: it is asked of this
        // server instead, which has none, rather than of hosts out on the network.
        for (const char* host :
             {"http://a1.mzstatic.com", "http://a2.mzstatic.com", "http://a3.mzstatic.com",
              "http://a4.mzstatic.com", "http://a5.mzstatic.com"}) {
            // Searching again from the same position is enough, because the server's own address
            // put there does not contain the host being replaced. The loop ends when the host no
            // longer occurs.
            for (std::size_t at = answer.find(host); at != std::string::npos;
                 at = answer.find(host, at)) {
                answer.replace(at, std::strlen(host), url());
            }
        }
    }
    // A handler still waiting on held_ would never finish, and server_ is destroyed right after
    // this body, so held charts are let go first.
    ~Directory() { release_charts(); }

    // Static, so that a test can subscribe to a chart show's feed or compare with it without going
    // through a server. The lookup handler uses the same function, which keeps both sides equal.
    static std::string feed(std::size_t i) {
        return "https://charts.example/feed/" + std::to_string(i);
    }
    std::string url() const { return server_.url(""); }
    // Returns a copy made under the lock, since a handler may append to the list from a server
    // thread while the test compares it.
    std::vector<std::string> search_terms() {
        std::lock_guard lock(mutex_);
        return searches;
    }
    std::vector<std::string> chart_requests() {
        std::lock_guard lock(mutex_);
        return charts;
    }
    // Changes one of the bool switches under the mutex the handlers read it with. Tests write a
    // switch directly only before the desktop starts and sends requests; afterwards they come
    // through here.
    void set(bool Directory::*flag, bool value) {
        std::lock_guard lock(mutex_);
        this->*flag = value;
    }
    // The flag changes under the mutex before the wake-up, so a handler either sees it when it
    // checks its condition or is already waiting and is woken. Calling it with nothing held does
    // no harm, and both TearDown and the destructor do so.
    void release_charts() {
        set(&Directory::hold_charts, false);
        held_.notify_all();
    }

    // The default answer holds 13 shows, a number many tests below expect. A test that wants other
    // results replaces the text before it starts the desktop.
    std::string answer = corpus_file("fanboy-gruber.json");
    // Sets the length of the chart and of the lookup answer together. At 0 the chart is a valid
    // feed with an empty entry list, which is a success and not a failure.
    std::size_t chart_shows = 3;
    bool search_fails = false;
    bool chart_fails = false;
    bool hold_charts = false;

  private:
    std::mutex mutex_;
    std::condition_variable held_;
    std::vector<std::string> searches;
    std::vector<std::string> charts;
    // Declared last on purpose: members are built in order, so the mutex, the lists and the answer
    // exist before a handler can run, and the server is destroyed before any of them.
    HttpServer server_;
};

// Fixture for the search, palette and browse tests. Two clocks are at work: pauses and back-offs
// follow the window's clock, which a test moves by hand, while requests run on real threads and
// are waited for in real time by polling.
class SearchTest : public DesktopTest {
  protected:
    // A chart still held answers, so that its worker ends before the test's folder goes.
    void TearDown() override {
        directory.release_charts();
        DesktopTest::TearDown();
    }

    // Starts the desktop against the local directory and returns once the first chart has loaded.
    // Shows that should be in the library from the beginning are added before this call, and
    // changes to the directory's answers are made before it too.
    Desktop& start_with_directory() {
        DesktopEnvironment environment = without_player();
        environment.directory_url = directory.url();
        // Directory searches count themselves once their answer is sent.
        environment.start_thread = [done = directory_searches_done](std::string name,
                                                                    std::function<void()> body) {
            // The name has to be compared here, because the next line moves it into the thread.
            const bool counted = name == "directory-search";
            base::named_thread(std::move(name), [done, counted, body = std::move(body)] {
                body();
                // Counted after the body returns, so a count of one means that the answer has been
                // sent, though not that the desktop has applied it. The thread is detached and may
                // outlive the test, hence the shared counter captured by value.
                if (counted) *done += 1;
            }).detach();
        };
        Desktop& d = start(std::move(environment));
        EXPECT_TRUE(testing::reload_now(d));
        // The key bindings the application installs at start-up.
        EXPECT_TRUE(install_menus_and_bindings(window().platform()));
        // The chart loaded at start.
        poll_until(d, [&] { return !d.browse().loading(); });
        // From here on the directory has seen the chart request of the start and no search, so a
        // test can compare the search terms with exact lists.
        return d;
    }

    // Repeats poll_workers until the condition holds, since that call is what applies finished
    // work to the desktop. The condition is tested first, so one that already holds applies
    // nothing. The window's clock stands still throughout, so waiting here does not use up a
    // typing pause.
    template <typename Predicate>
    void poll_until(Desktop& d, Predicate done) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!done()) {
            // A fatal assertion leaves only this function: the test is marked as failed but its
            // next lines still run.
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the poll never got there";
            std::this_thread::sleep_for(5ms);
            d.poll_workers();
        }
    }

    // Waits until the running directory search has answered and the answer is applied.
    void await_directory(Desktop& d) {
        // No search at all counts as finished. This also keeps the second half of the condition
        // from reading a search that is not there.
        poll_until(d, [&] {
            return !d.search_palette().search() ||
                   !d.search_palette().search()->directory_search_running;
        });
    }

    // How many directory searches have sent their answer.
    std::shared_ptr<std::atomic<int>> directory_searches_done =
        std::make_shared<std::atomic<int>>(0);

    // Sets the field's text as a keystroke would leave it.
    void type_query(Desktop& d, const std::string& text) {
        // Goes straight to the field's text, so it works whichever pane has the keyboard. Tests
        // about the keys themselves use the window's type_text and press instead.
        d.focus_state().search_input()->set_text(text);
    }

    // A harness window showing one of the views of the root view.
    std::unique_ptr<testing::Harness> show(std::function<ui::Element()> render) {
        // The lambda keeps a reference to the theme, and the render functions passed in refer to
        // the test's desktop, so the harness must not outlive it. It is a second window beside the
        // main one: tests draw it again to see a change and move time on the main window.
        const Theme& theme = desktop().settings_state().theme();
        return std::make_unique<testing::Harness>(
            [render, &theme] {
                return ui::div()
                    .size_full()
                    .flex_col()
                    .bg(theme.background)
                    .text_color(theme.foreground)
                    .child(render());
            },
            ui::Size{1000, 800});
    }

    Directory directory;
};

// ---- the row model, the live-search gate and the cache ----

std::vector<core::LibraryHit> hits(int titles, int notes) {
    // Title hits come first and notes hits after them in one list, so with 7 titles and 3 notes
    // the notes hits have indexes 7 to 9.
    std::vector<core::LibraryHit> result;
    for (int i = 0; i < titles + notes; ++i) {
        core::LibraryHit hit;
        hit.episode.title = "Hit " + std::to_string(i);
        hit.matched_field = i < titles ? core::MatchedField::Title : core::MatchedField::Notes;
        result.push_back(hit);
    }
    return result;
}

// Writes each row as kind, value, ":", selection index, "@", item index. For example "all7:5@6" is
// the row that offers all 7 title hits, sixth among the selectable rows and seventh among the
// items of the list.
std::string describe(const SearchRows& rows) {
    std::string text;
    for (const SearchRow& row : rows.all_rows) {
        // Indexed by the row's kind, so the words must stay in the order of that enumeration.
        static const char* kinds[] = {"hit", "all", "dir", "notes"};
        text += fmt::format("{}{}:{}@{} ", kinds[row.kind], row.value, row.selection_index,
                            row.item_index);
    }
    return text;
}

// The selection index counts rows the keyboard can reach and the item index also counts headers
// and status lines. In the first case the library header is item 0, five hits are 1 to 5, "show
// all" is 6, the directory header 7, its results 8 and 9, and the notes row 10, while the
// selection runs from 0 to 8 without a gap.
TEST(SearchRowsTest, RowsFollowTheScopeAndTheExpansionFlags) {
    // Five title hits show until the rest are asked for, so 7 titles bring a "show all" row and
    // exactly 5 do not. In the Library scope notes hits follow directly without a row to unfold
    // them. A hit's value stays its index in the combined list, as in hit1 to hit3 after notes3.
    const struct {
        int titles, notes;
        std::size_t directory;
        SearchScope scope;
        bool show_all, show_notes;
        std::string rows;
    } cases[] = {
        {7, 3, 2, SearchScope::All, false, false,
         "hit0:0@1 hit1:1@2 hit2:2@3 hit3:3@4 hit4:4@5 all7:5@6 dir0:6@8 dir1:7@9 notes3:8@10 "},
        {7, 3, 2, SearchScope::All, true, false,
         "hit0:0@1 hit1:1@2 hit2:2@3 hit3:3@4 hit4:4@5 hit5:5@6 hit6:6@7 dir0:7@9 dir1:8@10 "
         "notes3:9@11 "},
        {1, 3, 0, SearchScope::All, false, true, "hit0:0@1 notes3:1@4 hit1:2@5 hit2:3@6 hit3:4@7 "},
        {5, 0, 0, SearchScope::All, false, false, "hit0:0@1 hit1:1@2 hit2:2@3 hit3:3@4 hit4:4@5 "},
        // No title hits and no directory results: the header and its status line come first.
        {0, 1, 0, SearchScope::All, false, false, "notes1:0@2 "},
        {1, 2, 3, SearchScope::Library, false, false, "hit0:0@1 hit1:1@2 hit2:2@3 "},
        {1, 2, 2, SearchScope::Directory, false, false, "dir0:0@1 dir1:1@2 "},
    };
    for (const auto& c : cases) {
        const SearchRows rows = rebuild_search_rows(hits(c.titles, c.notes), c.directory, c.scope,
                                                    c.show_all, c.show_notes);
        EXPECT_EQ(describe(rows), c.rows) << c.titles << " " << c.notes << " " << c.directory;
    }
    // The counts describe the results and not the visible rows: 7 titles, 3 notes and 2 directory
    // shows make 12, although only nine rows are listed while both groups are folded.
    const SearchRows all = rebuild_search_rows(hits(7, 3), 2, SearchScope::All, false, false);
    EXPECT_EQ(all.title_count, 7u);
    EXPECT_EQ(all.notes_count, 3u);
    EXPECT_EQ(all.total, 12u);
}

TEST(SearchRowsTest, LiveSearchNeedsThreeCharactersLiveSearchOnAndNoBackOff) {
    // A fixed point in time passed in as an argument, so the gate is tested without any clock
    // running.
    const auto now = std::chrono::steady_clock::time_point(100s);
    EXPECT_FALSE(live_search_ready("ab", true, std::nullopt, now));
    // Spaces do not count towards the three characters, and neither do the no-break and the
    // ideographic space on the next line. "a b c" passes with exactly three.
    EXPECT_FALSE(live_search_ready("a b", true, std::nullopt, now));
    EXPECT_FALSE(live_search_ready("a\u00a0\u3000b", true, std::nullopt, now));
    EXPECT_TRUE(live_search_ready("a b c", true, std::nullopt, now));
    // Characters are counted, not bytes: this word has three letters but takes five bytes in
    // UTF-8.
    EXPECT_TRUE(live_search_ready("\u00e9t\u00e9", true, std::nullopt, now));
    EXPECT_FALSE(live_search_ready("abc", false, std::nullopt, now));
    // The back-off has an exclusive end. One millisecond before it the search is refused, and at
    // the very moment it ends the search is allowed again.
    EXPECT_FALSE(live_search_ready("abc", true, now + 1ms, now));
    EXPECT_TRUE(live_search_ready("abc", true, now, now));
}

TEST(SearchRowsTest, TheCacheAnswersAnyCaseAndForgetsTheLeastRecentlyUsed) {
    DirectorySearchCache cache;
    const auto results = [](const std::string& title) {
        core::directory::SearchResult result;
        result.title = title;
        return std::vector{result};
    };
    // Thirty queries fill the cache to its limit, so the insert after the loop pushes out "query
    // 0", the oldest one.
    for (int i = 0; i < 30; ++i)
        directory_cache_insert(cache, "query " + std::to_string(i), results("r"));
    // The key is stored without the surrounding spaces and without regard to case, so "SERIAL" and
    // "serial" both find this entry.
    directory_cache_insert(cache, "  Serial ", results("Serial"));
    EXPECT_EQ(cache.size(), 30u);
    EXPECT_FALSE(directory_cache_get(cache, "query 0"));  // the oldest went
    ASSERT_TRUE(directory_cache_get(cache, "SERIAL"));
    EXPECT_EQ(directory_cache_get(cache, "serial")->front().title, "Serial");
    // A hit becomes the most recent entry, so it outlives the entries it was older than.
    ASSERT_TRUE(directory_cache_get(cache, "query 1"));
    // At the limit again, one entry has to go. "query 1" would have been next, but the read just
    // before renewed it, so "query 2" goes in its place.
    directory_cache_insert(cache, "new", results("n"));
    EXPECT_TRUE(directory_cache_get(cache, "query 1"));
    EXPECT_FALSE(directory_cache_get(cache, "query 2"));
    // A query of spaces has no key once trimmed, so a lookup finds nothing.
    EXPECT_FALSE(directory_cache_get(cache, "   "));
    directory_cache_insert(cache, " ", results("blank"));
    EXPECT_EQ(cache.size(), 30u);
}

TEST(SearchRowsTest, CountryLabelsNameTheChartsCountries) {
    EXPECT_EQ(country_label("gb"), "United Kingdom");
    EXPECT_EQ(country_label("jp"), "Japan");
    // A code without a name of its own is shown in capitals, and so is one that is not two letters
    // long.
    EXPECT_EQ(country_label("nz"), "NZ");
    EXPECT_EQ(country_label("usa"), "USA");
}

// ---- typing a query ----

TEST_F(SearchTest, TypingSearchesTheLibraryAtOnceAndTheDirectoryAfterAPause) {
    add_show("https://a.example/feed", "Gruber talks", 3);
    Desktop& d = start_with_directory();

    type_query(d, "gr");
    ASSERT_TRUE(d.search_palette().search());
    // The word stands in the show's title, and each of its three episodes is a hit. The library is
    // searched at two characters already and without any move of the clock; three characters are a
    // rule for the directory alone.
    EXPECT_EQ(d.search_palette().search()->library_hits.size(), 3u);
    EXPECT_TRUE(d.search_palette().search_rows_present());
    EXPECT_EQ(d.search_palette().search_selected(), 0u);
    window().advance_clock(1s);
    EXPECT_TRUE(directory.search_terms().empty()) << "two characters start no directory search";

    type_query(d, "gru");
    // The pause is 350 ms and starts again with each change. When the check below finds nothing
    // running, 549 ms have passed since "gru" but only 349 since "grub", and one more millisecond
    // starts the search.
    window().advance_clock(200ms);
    type_query(d, "grub");  // a later keystroke supersedes the waiting run
    window().advance_clock(349ms);
    EXPECT_FALSE(d.search_palette().search()->directory_search_running);
    window().advance_clock(1ms);
    EXPECT_TRUE(d.search_palette().search()->directory_search_running);
    await_directory(d);
    // One term in the list shows both that "gru" was never sent and that "grub" was sent once.
    EXPECT_EQ(directory.search_terms(), std::vector<std::string>{"grub"});
    ASSERT_EQ(d.search_palette().search()->directory_results.size(), 13u);
    EXPECT_EQ(d.search_palette().search()->directory_results[0].title,
              "The Talk Show With John Gruber");
    EXPECT_EQ(d.search_palette().search_selected(), 0u);

    // The next live search waits until 2 s after the last one started.
    type_query(d, "grube");
    EXPECT_EQ(d.search_palette().search()->directory_results.size(), 13u)
        << "the old results stay while waiting";
    // The clock has not moved since the last search started, as waiting for its answer took real
    // time only. After 1 s the typing pause is long over but the 2 s spacing is not, and the next
    // second completes it.
    window().advance_clock(1s);
    EXPECT_EQ(directory.search_terms().size(), 1u);
    window().advance_clock(1s);
    await_directory(d);
    EXPECT_EQ(directory.search_terms().size(), 2u);

    // Down to two characters: the directory results go.
    type_query(d, "gr");
    EXPECT_TRUE(d.search_palette().search()->directory_results.empty());
    // Spaces only: the search ends and the scope returns to All.
    d.search_room().choose_scope(SearchScope::Library);
    // The scope was set to Library just before, so that its return to All can be seen.
    type_query(d, "   ");
    EXPECT_FALSE(d.search_palette().search());
    EXPECT_EQ(d.search_palette().search_scope(), SearchScope::All);
}

// A screen reader hears the count of a search as you type once, when the typing has rested
// and the directory's answer has made the results whole: not for each keystroke, nor first for
// the library's hits and again for all of them.
TEST_F(SearchTest, ASearchAsYouTypeSaysItsCountOnce) {
    ui::AccessibilityListener listener;
    add_show("https://a.example/feed", "Gruber talks", 3);
    Desktop& d = start_with_directory();
    window().draw();
    // Draws, then collects the events since the last call and keeps those that announce a count,
    // cut down to the count itself: "show 16 found" becomes "16 found". Calling it and ignoring
    // the result clears what was said so far.
    const auto said = [&] {
        window().draw();
        window().draw();
        std::vector<std::string> counts;
        for (const std::string& event : listener.take()) {
            if (event.starts_with("show ") && event.ends_with(" found"))
                counts.push_back(event.substr(5));
        }
        return counts;
    };
    (void)said();

    // Typed a key at a time; the library's hits show their count at once.
    for (const char* typed : {"g", "gr", "gru", "grub", "grube", "gruber"}) {
        type_query(d, typed);
        window().draw();
        ASSERT_TRUE(find("toolbar-count")) << typed;
        EXPECT_EQ(said(), std::vector<std::string>{}) << typed;
        // Keys 25 ms apart never leave the 350 ms of rest, so neither the directory search nor the
        // announcement can start inside the loop.
        window().advance_clock(25ms);
    }
    EXPECT_EQ(text_of("toolbar-count"), "3 found");
    window().advance_clock(350ms);
    ASSERT_TRUE(d.search_palette().search()->directory_search_running);
    // The typing has rested, but the directory is still to answer, and a count said now would be
    // out of date a moment later.
    EXPECT_EQ(said(), std::vector<std::string>{});
    await_directory(d);
    // 3 library hits and 13 directory results make 16.
    EXPECT_EQ(said(), std::vector<std::string>{"16 found"});
    window().advance_clock(5s);
    EXPECT_EQ(said(), std::vector<std::string>{});

    // Answered from what the directory said before, or searching only the library, the count
    // is said once the typing rests.
    type_query(d, "");
    // Long enough to get past the typing pause and the 2 s spacing between searches, so that
    // neither affects the steps that follow.
    window().advance_clock(5s);
    (void)said();
    type_query(d, "gruber");
    EXPECT_EQ(said(), std::vector<std::string>{});
    // The results were complete at once from the earlier answer, so only the rest in typing was
    // missing. Changing the scope below is not typing, and its new count is said without a pause.
    window().advance_clock(350ms);
    EXPECT_EQ(said(), std::vector<std::string>{"16 found"});
    d.search_room().choose_scope(SearchScope::Library);
    EXPECT_EQ(said(), std::vector<std::string>{"3 found"});
    type_query(d, "gru");
    type_query(d, "grub");
    EXPECT_EQ(said(), std::vector<std::string>{});
    window().advance_clock(350ms);
    EXPECT_EQ(said(), std::vector<std::string>{"3 found"});
}

// From the field to a library hit by keys alone: Enter asks the directory and gives the
// results the keyboard, then the arrows choose a hit and Enter opens it on its show's page.
TEST_F(SearchTest, EnterInTheFieldHandsTheKeysToTheResultsWhereEnterOpensAHit) {
    // Goes round twice, first choosing the second hit with an arrow key and then opening the first
    // hit directly. The second round also starts from the detail pane, where the first one ended,
    // and so shows that "/" leads back to the field from there.
    add_show("https://a.example/feed", "Gruber talks", 3);
    Desktop& d = start_with_directory();
    for (const bool choose_second : {true, false}) {
        ASSERT_TRUE(window().press("/"));
        window().type_text("gruber");
        ASSERT_TRUE(d.search_palette().search());
        ASSERT_EQ(d.search_palette().search()->library_hits.size(), 3u);
        EXPECT_EQ(d.search_palette().search_selected(), 0u);
        ASSERT_TRUE(window().press("enter"));
        // This holds in the second round as well, although the same query was answered in the
        // first: Enter in the field sends a request for a query the directory has already
        // answered.
        EXPECT_TRUE(d.search_palette().search()->directory_search_running);
        EXPECT_EQ(d.focus_state().focused_pane(), Pane::List);
        await_directory(d);
        EXPECT_FALSE(d.search_palette().search()->directory_results.empty());
        std::size_t chosen = 0;
        if (choose_second) {
            ASSERT_TRUE(window().press("down"));
            chosen = 1;
        }
        EXPECT_EQ(d.search_palette().search_selected(), chosen);
        EXPECT_TRUE(d.focus_state().search_input()->text() == "gruber")
            << "the keys went to the results";
        // Copied, because opening the hit ends the search, and the list that holds the hit goes
        // with it.
        const core::Episode hit = d.search_palette().search()->library_hits[chosen].episode;
        // Enter has two meanings, to search from the field and to open from the results. The
        // unchanged number of requests shows that the second press had the second meaning.
        const std::size_t searches = directory.search_terms().size();
        ASSERT_TRUE(window().press("enter"));
        EXPECT_EQ(directory.search_terms().size(), searches) << "Enter searched again";
        EXPECT_FALSE(d.search_palette().search());
        EXPECT_EQ(d.library_lists().view(), View::Sources);
        EXPECT_EQ(d.library_lists().selected_show(), hit.subscription_id);
        EXPECT_EQ(d.library_lists().selected_episode(), hit.id);
        EXPECT_EQ(d.focus_state().focused_pane(), Pane::Detail);
    }
}

TEST_F(SearchTest, ARepeatedQueryIsAnsweredFromTheCache) {
    Desktop& d = start_with_directory();
    type_query(d, "serial");
    window().advance_clock(350ms);
    await_directory(d);
    ASSERT_EQ(directory.search_terms().size(), 1u);
    type_query(d, "");
    // Lets the spacing between live searches run out, so that the missing request further down can
    // only be due to the cache.
    window().advance_clock(5s);

    // Written with a capital this time: the cache finds the answer to "serial" whatever the case.
    type_query(d, "Serial");
    EXPECT_EQ(d.search_palette().search()->directory_results.size(), 13u) << "shown at once";
    EXPECT_FALSE(d.search_palette().search()->directory_search_running);
    window().advance_clock(5s);
    EXPECT_EQ(directory.search_terms().size(), 1u) << "no request for a cached query";
}

TEST_F(SearchTest, AnAnswerForAReplacedSearchIsDropped) {
    Desktop& d = start_with_directory();
    type_query(d, "abc");
    window().advance_clock(350ms);
    ASSERT_TRUE(d.search_palette().search()->directory_search_running);
    // Wait for the answer to be waiting in its channel without applying it, then type on.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Watches the thread's counter and does not call poll_workers, which would apply the answer.
    // The loop ends with the answer sent and still unread, the state this test needs.
    while (*directory_searches_done == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the search never answered";
        std::this_thread::sleep_for(5ms);
    }
    type_query(d, "abcd");
    EXPECT_FALSE(d.search_palette().search()->directory_search_running);
    // Delivers the late answer for "abc". The clock has not moved since "abcd" was typed, so no
    // search for the new query can have filled the results instead.
    d.poll_workers();
    EXPECT_TRUE(d.search_palette().search()->directory_results.empty())
        << "the answer for abc was not applied";
    EXPECT_EQ(d.search_palette().search()->query, "abcd");
}

TEST_F(SearchTest, AFailingLiveSearchBacksOffAMinuteButEnterStillSearches) {
    // Written directly and without the lock, as the desktop that sends the requests does not exist
    // yet.
    directory.search_fails = true;
    Desktop& d = start_with_directory();
    // The results are rendered only while there is a search, and an empty element stands in
    // otherwise, because the view is first shown before anything is typed.
    auto view = show(
        [&] { return d.search_palette().search() ? d.search_room().render_results() : ui::div(); });

    type_query(d, "abc");
    window().advance_clock(350ms);
    await_directory(d);
    // A search nobody asked for must not interrupt with an error. The list invites the user to
    // press Enter instead, and a failure after Enter is shown, as the steps below check.
    EXPECT_FALSE(d.search_palette().search()->error) << "a live search fails silently";
    view->window.draw();
    EXPECT_TRUE(view->window.frame().find("search-results-list"));
    EXPECT_NE(view->at("search-results-list")
                  .text_content()
                  .find("Press Enter to search the podcast directory."),
              std::string::npos);

    type_query(d, "abcd");
    window().advance_clock(10s);
    EXPECT_EQ(directory.search_terms().size(), 1u) << "no live search during the back-off";

    // Enter searches all the same and shows the failure with a retry button.
    d.search_room().field_event(TextInputEvent::Submitted);
    EXPECT_EQ(d.focus_state().focused_pane(), Pane::List);
    await_directory(d);
    EXPECT_EQ(directory.search_terms().size(), 2u);
    ASSERT_TRUE(d.search_palette().search()->error);
    view->window.draw();
    const std::string text = view->at("search-results-list").text_content();
    EXPECT_NE(text.find("Directory search failed: "), std::string::npos) << text;

    // The server is in use by now, so the switch is changed under its lock.
    directory.set(&Directory::search_fails, false);
    ASSERT_TRUE(view->window.click("retry-search"));
    EXPECT_TRUE(d.search_palette().search()->directory_search_running);
    view->window.draw();
    EXPECT_NE(view->at("search-results-list")
                  .text_content()
                  .find("Searching directory for \"abcd\"\u2026"),
              std::string::npos);
    await_directory(d);
    EXPECT_EQ(d.search_palette().search()->directory_results.size(), 13u);

    // After the minute, typing searches as you type again.
    window().advance_clock(50s);
    // The live failure was 60 s ago on the window's clock, 10 s and then 50 s, so the back-off is
    // over and only the usual 350 ms pause remains.
    type_query(d, "abcde");
    window().advance_clock(350ms);
    await_directory(d);
    // The four requests are the failed live "abc", the failed "abcd" from Enter, its retry and the
    // live "abcde".
    EXPECT_EQ(directory.search_terms().size(), 4u);
}

TEST_F(SearchTest, TheScopeDecidesWhatIsSearchedAndShown) {
    add_show("https://a.example/feed", "Gruber talks", 2);
    Desktop& d = start_with_directory();
    // Chosen before anything is typed, so the directory is out of play from the first character.
    d.search_room().choose_scope(SearchScope::Library);
    type_query(d, "gruber");
    window().advance_clock(5s);
    EXPECT_TRUE(directory.search_terms().empty()) << "the Library scope never asks";
    d.search_room().field_event(TextInputEvent::Submitted);
    EXPECT_TRUE(directory.search_terms().empty()) << "Enter only moves the keyboard";
    EXPECT_EQ(d.focus_state().focused_pane(), Pane::List);

    auto view = show([&] { return d.search_room().render_results(); });
    EXPECT_EQ(view->at("search-results-list").children().size(), 3u);  // header and two hits
    EXPECT_NE(view->at("search-results-list").text_content().find("In Library (2)"),
              std::string::npos);

    // Back to All with a three-letter query: the directory is searched at once.
    ASSERT_TRUE(window().press("tab"));  // Directory
    // Tab steps from Library to Directory. The query is long enough and has not been sent yet, so
    // the search starts on the change of scope with no pause.
    EXPECT_EQ(d.search_palette().search_scope(), SearchScope::Directory);
    EXPECT_TRUE(d.search_palette().search()->directory_search_running);
    await_directory(d);
    view->window.draw();
    EXPECT_FALSE(view->window.frame().find("library-hit-title-0"));
    // The results are numbered from 0, so 12 is the last of the 13 recorded shows.
    EXPECT_TRUE(view->window.frame().find("search-result-12"));

    type_query(d, "nothing here");
    d.search_room().choose_scope(SearchScope::Library);
    view->window.draw();
    EXPECT_EQ(view->at("search-results-list").text_content(),
              "No library matches for \"nothing here\".");
}

TEST_F(SearchTest, TheResultsListGroupsHitsAndTheirRowsAct) {
    // Six shows with one episode each give six title hits, one more than the list shows while
    // folded. Rows 0 to 4 are therefore visible and row 5 waits behind "Show all 6".
    for (int i = 0; i < 6; ++i) {
        add_show("https://s" + std::to_string(i) + ".example/feed", "Alpha " + std::to_string(i),
                 1);
    }
    Desktop& d = start_with_directory();
    type_query(d, "alpha");
    window().advance_clock(350ms);
    await_directory(d);
    auto view = show([&] { return d.search_room().render_results(); });
    const std::string text = view->at("search-results-list").text_content();
    EXPECT_NE(text.find("In Library (6)"), std::string::npos) << text;
    EXPECT_TRUE(view->window.frame().find("library-hit-title-4"));
    EXPECT_FALSE(view->window.frame().find("library-hit-title-5"));
    EXPECT_EQ(view->at("search-show-all-title-hits").text_content(), "Show all 6");
    ASSERT_TRUE(view->window.click("search-show-all-title-hits"));
    view->window.draw();
    EXPECT_TRUE(view->window.frame().find("library-hit-title-5"));
    // Once unfolded, the row that offered the rest has nothing left to offer and disappears.
    EXPECT_FALSE(view->window.frame().find("search-show-all-title-hits"));

    // A directory row: its facts line, and its subscribe button that opens no preview.
    const auto& first = d.search_palette().search()->directory_results[0];
    EXPECT_FALSE(first.feed_url.empty());
    EXPECT_TRUE(view->window.frame().find("search-subscribe-0"));
    const std::string row = view->at("search-result-0").text_content();
    EXPECT_NE(row.find("The Talk Show With John Gruber"), std::string::npos) << row;
    EXPECT_NE(row.find("Latest "), std::string::npos) << row;

    // The second argument is the number of rows in a page. It matters for page motions and not for
    // moving to the first or last row.
    d.search_room().move_selection(ListMotion::Last, 8);
    view->window.draw();
    (void)view->window.paint().save_png(testing::picture_path("search-results.png"));

    // Keyboard: Down moves through the rows, Enter on a hit reveals its episode.
    d.search_room().move_selection(ListMotion::First, 8);
    d.search_room().move_selection(ListMotion::Down, 8);
    EXPECT_EQ(d.search_palette().search_selected(), 1u);
    // Back to row 0, a library hit, so that activating it reveals an episode and does not open a
    // directory preview.
    d.search_room().move_selection(ListMotion::First, 8);
    ASSERT_TRUE(d.search_room().activate_selection());
    EXPECT_FALSE(d.search_palette().search());
    EXPECT_EQ(d.library_lists().view(), View::Sources);
    EXPECT_EQ(d.focus_state().focused_pane(), Pane::Detail);
}

TEST_F(SearchTest, EnterOrAClickOnADirectoryResultOpensItsPreviewAndSSubscribes) {
    // Two shows with made-up feed addresses. The second has no artistName, which must give an
    // empty author and not drop the result.
    directory.answer =
        R"({"resultCount":2,"results":[)"
        R"({"collectionName":"First Talk","artistName":"Host A",)"
        R"("feedUrl":"https://feeds.example/first"},)"
        R"({"collectionName":"Second Talk","feedUrl":"https://feeds.example/second"}]})";
    Desktop& d = start_with_directory();
    d.search_room().choose_scope(SearchScope::Directory);
    // Enter straight after the text starts the search at once, so this test never has to move the
    // clock.
    type_query(d, "talk");
    d.search_room().field_event(TextInputEvent::Submitted);
    await_directory(d);
    ASSERT_EQ(d.search_palette().search()->directory_results.size(), 2u);
    EXPECT_EQ(d.focus_state().focused_pane(), Pane::List);

    // Enter on the selected directory row opens that show's preview.
    d.search_room().move_selection(ListMotion::First, 8);
    // Goes through the library room on purpose: with the keyboard in the list pane and a search
    // open, its general "activate" must reach the search results.
    d.library_room().activate_selected();
    ASSERT_TRUE(d.library_lists().show_preview());
    EXPECT_EQ(d.library_lists().show_preview()->feed_url, "https://feeds.example/first");
    EXPECT_EQ(d.library_lists().show_preview()->title, "First Talk");
    EXPECT_EQ(d.library_lists().show_preview()->author, "Host A");
    // The preview fetches its feed on a worker. The test waits for the end of that load, whether
    // or not it succeeded, because title and author come from the search result.
    poll_until(d, [&] { return !d.library_lists().show_preview()->loading; });
    // Closes the preview, so that the one found after the click must be new.
    testing::TestSeam::show_preview_page(d, std::nullopt);

    // A click on a row selects it and opens its preview.
    auto view = show([&] { return d.search_room().render_results(); });
    ASSERT_TRUE(view->window.click("search-result-1"));
    EXPECT_EQ(d.search_palette().search_selected(), 1u);
    ASSERT_TRUE(d.library_lists().show_preview());
    EXPECT_EQ(d.library_lists().show_preview()->feed_url, "https://feeds.example/second");
    EXPECT_EQ(d.library_lists().show_preview()->author, "");
    poll_until(d, [&] { return !d.library_lists().show_preview()->loading; });
    testing::TestSeam::show_preview_page(d, std::nullopt);

    // "s" on the selected row subscribes to its feed; a second press while it is fetched does
    // not fetch again.
    ASSERT_TRUE(d.library_room().subscribe_selected());
    EXPECT_TRUE(d.workers().refreshing_ids().contains("https://feeds.example/second"));
    EXPECT_EQ(d.workers().feed_fetches_in_flight(), 1u);
    // True means that the key was taken, not that a fetch began: the number in flight stays at 1,
    // since the address is already among those being refreshed.
    ASSERT_TRUE(d.library_room().subscribe_selected());
    EXPECT_EQ(d.workers().feed_fetches_in_flight(), 1u);
    poll_until(d, [&] { return d.workers().feed_fetches_in_flight() == 0; });
    // Outside the results the key has its other meaning.
    d.shell_room().give_keyboard_to(Pane::Sidebar);
    // With the keyboard in the sidebar the call returns false, which leaves the key to its other
    // use.
    EXPECT_FALSE(d.library_room().subscribe_selected());
}

TEST_F(SearchTest, NotesHitsCollapseUnderTheirHeader) {
    feed::FeedDocument document;
    document.title = "Plain";
    for (int i = 0; i < 2; ++i) {
        // The word searched for stands in the show notes alone, in neither title, so both hits
        // belong to the notes group.
        feed::FeedEpisode episode;
        episode.publisher_id = "n-" + std::to_string(i);
        episode.title = "Episode " + std::to_string(i);
        episode.enclosure_url = "https://n.example/" + std::to_string(i) + ".mp3";
        episode.show_notes = "<p>We met a zebra crossing the road.</p>";
        document.episodes.push_back(std::move(episode));
    }
    // Stored before the desktop starts. The id it returns is kept to check at the end which show
    // was opened.
    auto imported = store().import_feed("https://n.example/feed", document);
    ASSERT_TRUE(imported) << imported.error().to_string();
    const std::string id = *imported;
    Desktop& d = start_with_directory();
    type_query(d, "zebra");
    auto view = show([&] { return d.search_room().render_results(); });
    ASSERT_TRUE(view->window.frame().find("search-notes-toggle"));
    // The toggle row stands for both hits while they are folded. Its last word changes from Show
    // to Hide once they are unfolded.
    EXPECT_EQ(view->at("search-notes-toggle").text_content(), "2 matches in episode notes Show");
    EXPECT_FALSE(view->window.frame().find("library-hit-notes-0"));
    ASSERT_TRUE(view->window.click("search-notes-toggle"));
    view->window.draw();
    EXPECT_EQ(view->at("search-notes-toggle").text_content(), "2 matches in episode notes Hide");
    EXPECT_TRUE(view->window.frame().find("library-hit-notes-1"));
    ASSERT_TRUE(view->window.click("library-open-notes-1"));
    EXPECT_FALSE(d.search_palette().search());
    EXPECT_EQ(d.library_lists().selected_show(), id);
}

// ---- the command palette ----

class PaletteTest : public SearchTest {
  protected:
    // Turns the palette's present entries into plain text for comparison. The directory entry is
    // written as "directory:" and its query, and an entry without a label becomes an empty string,
    // so positions stay the same.
    std::vector<std::string> labels(Desktop& d) {
        std::vector<std::string> result;
        for (const PaletteEntry& entry : d.search_room().palette_entries()) {
            result.push_back(entry.kind == PaletteEntry::Kind::DirectorySearch
                                 ? "directory:" + entry.text
                                 : entry.label().value_or(""));
        }
        return result;
    }
};

TEST_F(PaletteTest, TheEmptyQueryListsShowsThenCommandsThenLibraries) {
    add_show("https://a.example/feed", "Alpha", 1);
    Desktop& d = start_with_directory();
    d.shell_room().open_palette();
    const auto all = labels(d);
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all.front(), "Alpha");
    // Counted from the end, so the check does not depend on how many commands stand between the
    // shows and the libraries.
    EXPECT_EQ(all[all.size() - 2], "Switch library: Personal");
    EXPECT_EQ(all.back(), "New library");
    // Three kinds of entry are left out of the empty query: continuing without an offer, opening
    // the palette that is already open, and the themes, which appear once a query names them.
    for (const auto& label : all) {
        EXPECT_NE(label, "Continue here");
        EXPECT_NE(label, "Open command palette");
        EXPECT_EQ(label.rfind("Theme:", 0), std::string::npos);
    }
    // 44 commands are offered, "Continue here" not among them without an offer.
    EXPECT_EQ(all.size(), 1u + 43u + 2u);
}

TEST_F(PaletteTest, AQueryRanksCommandsShowsAndEpisodesAndEndsWithTheDirectory) {
    // The show's name is in capitals and the query is not, so its first place below also shows
    // that an exact match ignores case.
    add_show("https://p.example/feed", "PLAYBACK", 1);
    Desktop& d = start_with_directory();
    d.shell_room().open_palette();
    window().type_text("playback");
    const auto found = labels(d);
    ASSERT_GE(found.size(), 4u);
    EXPECT_EQ(found[0], "PLAYBACK") << "an exact label match comes first";
    EXPECT_EQ(found[1], "Decrease playback speed");
    EXPECT_EQ(found[2], "Increase playback speed");
    EXPECT_EQ(found.back(), "directory:playback");

    d.focus_state().palette_input()->set_text("  Nord ");
    // The spaces around the query are dropped, for matching and for the text handed to the
    // directory, but its capital letter is kept.
    EXPECT_EQ(labels(d), (std::vector<std::string>{"Theme: Nord", "directory:Nord"}));

    d.focus_state().palette_input()->set_text("sync now");
    EXPECT_EQ(labels(d).front(), "Sync now");
    d.focus_state().palette_input()->set_text("play");
    window().draw();
    (void)window().paint().save_png(testing::picture_path("palette.png"));
}

TEST_F(PaletteTest, TheLibrarySearchWaitsForTheQueryToRestAndDropsStaleAnswers) {
    add_show("https://e.example/feed", "Zed", 3);
    Desktop& d = start_with_directory();
    d.shell_room().open_palette();
    window().type_text("zed");
    window().advance_clock(149ms);
    // Gives a search started too early 50 ms of real time to answer and be applied. Without these
    // polls the empty list would prove nothing.
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(5ms);
        d.poll_workers();
    }
    EXPECT_TRUE(d.search_palette().palette_hits().empty())
        << "no search before the query rested 150 ms";
    window().advance_clock(1ms);
    poll_until(d, [&] { return !d.search_palette().palette_hits().empty(); });
    // One hit for each of the three episodes. The show's name is part of their titles, as "Zed
    // episode 0" below shows.
    EXPECT_EQ(d.search_palette().palette_hits().size(), 3u);
    const auto found = labels(d);
    EXPECT_NE(std::find(found.begin(), found.end(), "Zed episode 0"), found.end());

    // A search started for an older query is never applied.
    window().type_text(" e");
    // Completes the 150 ms, so a search for "zed e" begins. The text then changes before its
    // answer can be applied.
    window().advance_clock(150ms);
    d.focus_state().palette_input()->set_text("zed ep");  // a change before the answer is applied
    // 200 ms of real time is room for the old answer to arrive. The window's clock does not move,
    // so the new query never starts a search of its own, and any hits seen here would be stale.
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(5ms);
        d.poll_workers();
    }
    EXPECT_TRUE(d.search_palette().palette_hits().empty());
}

TEST_F(PaletteTest, EnterRunsTheHighlightedEntryAndEscapeOrTheBackdropClose) {
    add_show("https://a.example/feed", "Alpha", 1);
    Desktop& d = start_with_directory();
    d.shell_room().open_palette();
    window().type_text("theme: nord");
    ASSERT_TRUE(window().press("down"));
    EXPECT_EQ(d.search_palette().palette_selected(), 1u);
    window().draw();
    EXPECT_TRUE(find("palette-item-1"));
    // Goes back from the directory entry to the first row, the theme, so that Enter applies the
    // theme and starts no search.
    ASSERT_TRUE(window().press("up"));
    ASSERT_TRUE(window().press("enter"));
    window().draw();
    EXPECT_FALSE(d.search_palette().palette_open());
    EXPECT_EQ(d.settings_state().theme_choice(), ThemeChoice::Nord);

    // Up from the first row wraps to the last.
    d.shell_room().open_palette();
    window().type_text("alpha");
    ASSERT_TRUE(window().press("up"));
    // The expected row is worked out from the entries and not written as a number, since a query's
    // matches may change with the command list.
    EXPECT_EQ(d.search_palette().palette_selected(), d.search_room().palette_entries().size() - 1);
    ASSERT_TRUE(window().press("escape"));
    EXPECT_FALSE(d.search_palette().palette_open());

    // The list scrolls to keep the highlighted row in view.
    d.shell_room().open_palette();
    // The list needs a layout before the highlight moves, and the draw after the key press places
    // the rows at the new scroll position.
    window().draw();
    ASSERT_TRUE(window().press("up"));  // the last of some fifty rows
    window().draw();
    const ui::Bounds list = find("palette-list")->bounds();
    const ui::Bounds last =
        find(fmt::format("palette-item-{}", d.search_palette().palette_selected()))->bounds();
    // Both edges are compared with half a pixel to spare for rounding in the layout.
    EXPECT_GE(last.origin().y, list.origin().y - 0.5f);
    EXPECT_LE(last.origin().y + last.size().height, list.origin().y + list.size().height + 0.5f);
    ASSERT_TRUE(window().press("escape"));

    d.shell_room().open_palette();
    window().draw();
    ASSERT_TRUE(window().click("palette-backdrop"));
    EXPECT_FALSE(d.search_palette().palette_open());

    // A click on a show's row opens its page.
    d.shell_room().open_palette();
    window().draw();
    // With an empty query the shows come first, so row 0 is the one show added above.
    ASSERT_TRUE(window().click("palette-item-0"));
    EXPECT_FALSE(d.search_palette().palette_open());
    EXPECT_EQ(d.library_lists().view(), View::Sources);
    ASSERT_TRUE(d.library_lists().selected_show());
}

TEST_F(PaletteTest, TheListShowsWholeRowsAtItsLowerEdge) {
    add_show("https://a.example/feed", "Alpha", 1);
    Desktop& d = start_with_directory();
    // Every row shows whole or not at all.
    const auto expect_whole_rows = [&](const std::string& where) {
        // Each check draws first, so that the sizes belong to the present window size and scroll
        // position. An assertion that stops here leaves only this lambda, and the loop below goes
        // on.
        window().draw();
        const ui::Element* list = find("palette-list");
        ASSERT_TRUE(list) << where;
        std::size_t shown = 0;
        for (const ui::Element& row : list->children()) {
            // The part of the row that can be seen. A row scrolled out of view has none and is
            // skipped, while one cut by the edge would show less than its full height and fail.
            const float seen = row.visible_bounds().height;
            if (seen <= 0.5f) continue;
            ++shown;
            EXPECT_NEAR(seen, row.bounds().height, 0.5f) << where << ": " << row.id();
        }
        // Without a least number of rows the check would also pass for a list that shows nothing.
        EXPECT_GE(shown, 6u) << where;
    };
    for (const ui::Size size : {ui::Size{1220, 800}, ui::Size{1920, 1080}, ui::Size{2560, 1440}}) {
        const std::string at = fmt::format("at {}x{}", size.width, size.height);
        window().resize(size);
        d.shell_room().open_palette();
        // Makes sure that the list is longer than its window, as a short list would never reach
        // the lower edge.
        ASSERT_GT(d.search_room().palette_entries().size(), 20u);
        expect_whole_rows(at);
        // Down the list, and to its last row.
        for (int i = 0; i < 9; ++i)
            ASSERT_TRUE(window().press("down"));
        expect_whole_rows(at + ", moved down");
        // Opening the palette again puts the highlight back on the first row, from where a single
        // Up wraps to the last.
        d.shell_room().open_palette();
        window().draw();
        ASSERT_TRUE(window().press("up"));
        expect_whole_rows(at + ", at the last row");
        // A query of few rows of one line and of two: each row is one height.
        window().type_text("nord");
        window().draw();
        const auto& rows = find("palette-list")->children();
        // The two rows are the theme and the directory search. One has a second line of text and
        // the other does not, yet they must be equally high.
        ASSERT_EQ(rows.size(), 2u) << at;
        EXPECT_FLOAT_EQ(rows[0].bounds().height, rows[1].bounds().height) << at;
        ASSERT_TRUE(window().press("escape"));
    }
}

TEST_F(PaletteTest, TheDirectoryEntrySearchesTheDirectory) {
    Desktop& d = start_with_directory();
    d.shell_room().open_palette();
    window().type_text("gruber");
    ASSERT_TRUE(window().press("up"));  // the directory entry is last
    ASSERT_TRUE(window().press("enter"));
    window().draw();
    EXPECT_FALSE(d.search_palette().palette_open());
    EXPECT_EQ(d.focus_state().search_input()->text(), "gruber");
    ASSERT_TRUE(d.search_palette().search());
    EXPECT_TRUE(d.search_palette().search()->directory_search_running);
    await_directory(d);
    // Running the entry also changed the field's text, which would normally start a search after
    // the pause. Five seconds is ample for that second request to show up.
    window().advance_clock(5s);
    EXPECT_EQ(directory.search_terms(), std::vector<std::string>{"gruber"})
        << "the as-you-type run of the text change does not search again";
}

// ---- browsing the directory ----

class BrowseTest : public SearchTest {};

TEST_F(BrowseTest, CategoriesDescendAndGoBackUp) {
    Desktop& d = start_with_directory();
    auto view = show([&] { return d.browse_room().render(); });
    EXPECT_EQ(d.browse_room().title(), "Top podcasts");
    // Only the chart of the start has been asked for: the first view reuses it and does not load
    // again.
    EXPECT_EQ(directory.chart_requests(), std::vector<std::string>{"us limit=50/json"});
    const std::string text = view->at("browse-grid").text_content();
    EXPECT_EQ(text.rfind("Categories", 0), 0u) << text;
    // The chips sit together in one child of the grid, however many there are, and each tile is a
    // child of its own.
    EXPECT_EQ(view->at("browse-grid").children().size(), 1u + 3u);  // chips, then three tiles
    EXPECT_TRUE(view->window.frame().find("browse-genre-1318"));

    ASSERT_TRUE(view->window.click("browse-genre-1301"));  // Arts
    // One index runs over chips and tiles together: six chips take 0 to 5, so the first tile is 6.
    // The position is right at once, before the chart has loaded.
    EXPECT_EQ(d.browse().selected(), 6u) << "the first tile, after Arts' six sub-genres";
    poll_until(d, [&] { return !d.browse().loading(); });
    view->window.draw();
    EXPECT_EQ(view->at("browse-grid").text_content().rfind("In Arts", 0), 0u);
    ASSERT_TRUE(view->window.click("browse-genre-1482"));  // Books
    EXPECT_EQ(d.browse_room().title(), "Arts \u203a Books");
    // Books has no sub-genres and so no chips, which makes its first tile number 0.
    EXPECT_EQ(d.browse().selected(), 0u);
    poll_until(d, [&] { return !d.browse().loading(); });
    view->window.draw();
    EXPECT_EQ(view->at("browse-grid").children().size(), 3u) << "no chips below Books";
    EXPECT_EQ(directory.chart_requests().back(), "us limit=50/genre=1482/json");

    // Going up selects the chip of the category just left, not the first tile, so that opening and
    // leaving a category returns to the same place.
    d.browse_room().browse_up();
    EXPECT_EQ(d.browse().selected(), 0u);  // the Books chip
    d.browse_room().browse_up();
    EXPECT_EQ(d.browse().selected(), 0u);  // the Arts chip
    d.browse_room().open_genre(1318);
    d.browse_room().browse_up();
    EXPECT_EQ(d.browse().selected(), 17u);  // the Technology chip
    // Noted before one more step up from the top level, which must not ask for a chart again.
    const auto requests = directory.chart_requests().size();
    d.browse_room().browse_up();
    EXPECT_EQ(directory.chart_requests().size(), requests) << "nothing above the top level";
    poll_until(d, [&] { return !d.browse().loading(); });
}

TEST_F(BrowseTest, KeysMoveOverChipsThenTilesAndEnterOpensAChip) {
    Desktop& d = start_with_directory();
    // Arts has six chips and the chart three tiles, so the positions in this test run from 0 to 8
    // and the first tile is 6.
    d.browse_room().open_genre(1301);
    poll_until(d, [&] { return !d.browse().loading(); });
    d.browse_room().move_selection(ListMotion::Up, 8);  // from the first tile to the last chip
    d.browse_room().move_selection(ListMotion::Down, 8);
    EXPECT_EQ(d.browse().selected(), 6u) << "from the last chip to the first tile";
    d.browse_room().move_selection(ListMotion::Last, 8);
    EXPECT_EQ(d.browse().selected(), 8u);
    d.browse_room().move_selection(ListMotion::First, 8);
    // Here the page size counts: from 0 a page of 3 leads to 3, half of it, rounded down to 1, to
    // 4, and half of 8 to 8, the last tile.
    d.browse_room().move_selection(ListMotion::PageDown, 3);
    EXPECT_EQ(d.browse().selected(), 3u);
    d.browse_room().move_selection(ListMotion::HalfPageDown, 3);
    EXPECT_EQ(d.browse().selected(), 4u);
    d.browse_room().move_selection(ListMotion::HalfPageDown, 8);
    EXPECT_EQ(d.browse().selected(), 8u);

    d.browse_room().move_selection(ListMotion::First, 8);
    d.browse_room().move_selection(ListMotion::Down, 8);  // Design
    ASSERT_TRUE(d.browse_room().activate_selection());
    // The path lists the categories from the outermost inwards: Arts, then Design.
    EXPECT_EQ(d.browse().genre_path(), (std::vector<std::uint32_t>{1301, 1402}));
    poll_until(d, [&] { return !d.browse().loading(); });
}

TEST_F(BrowseTest, OnlyTheNewestLoadIsShownAndAFailureOffersRetry) {
    Desktop& d = start_with_directory();
    // Held charts let two loads be under way at the same time, which could not be arranged
    // reliably with a server that answers at once.
    directory.set(&Directory::hold_charts, true);
    d.browse_room().open_genre(1301);
    d.browse_room().browse_up();  // a second load before the first answered
    directory.release_charts();
    poll_until(d, [&] { return !d.browse().loading(); });
    EXPECT_EQ(d.browse().shows().size(), 3u);
    // The empty path is the top level, so the load for Arts, the older of the two, did not win.
    EXPECT_TRUE(d.browse().genre_path().empty());

    directory.set(&Directory::chart_fails, true);
    d.browse_room().open_genre(1318);
    poll_until(d, [&] { return !d.browse().loading(); });
    auto view = show([&] { return d.browse_room().render(); });
    const std::string text = view->at("browse-grid").text_content();
    EXPECT_NE(text.find("Could not load this chart"), std::string::npos) << text;
    EXPECT_NE(text.find("You can still subscribe by feed URL."), std::string::npos);
    // A directory that answered with a failure was reached: what it answered is shown.
    EXPECT_FALSE(d.browse().unreachable());
    // The error the directory's answer led to is shown word for word here, unlike in the offline
    // case below, where this element is missing.
    EXPECT_EQ(view->at("browse-error").text_content(), *d.browse().error());
    EXPECT_NE(view->at("browse-retry").text_content().find("Enter"), std::string::npos);

    directory.set(&Directory::chart_fails, false);
    // No load is running at this point, so the count can be written directly. It makes the retry
    // succeed with an empty chart, which has a message of its own.
    directory.chart_shows = 0;
    ASSERT_TRUE(d.browse_room().activate_selection()) << "Enter retries";
    poll_until(d, [&] { return !d.browse().loading(); });
    view->window.draw();
    EXPECT_EQ(view->at("browse-grid").text_content(),
              "The directory lists no shows for this chart.");
}

// Offline, the first screen of an empty library is Browse. It says calmly that the directory
// cannot be reached, without the connection's technical words, and tells a new person how to add
// a first show; once a show is subscribed only the way back to the chart and to an address stay.
TEST_F(BrowseTest, OfflineTheFirstScreenSaysSoCalmlyAndHowToAddAFirstShow) {
    Desktop& d = start();  // its directory at a port where nothing listens
    // The start's word on the audio engine is not what this test looks at.
    d.status_room().clear_error();
    ASSERT_EQ(d.library_lists().view(), View::Browse);
    ASSERT_TRUE(d.browse().error());
    EXPECT_TRUE(d.browse().unreachable()) << *d.browse().error();
    window().draw();
    const std::string text = text_of("browse-failure");
    EXPECT_EQ(text,
              "No podcasts subscribed Subscribe to an RSS feed or import an OPML file to start "
              "listening. Add a podcast Import OPML Could not load this chart The podcast "
              "directory could not be reached and no saved copy of this chart exists. You can "
              "still subscribe by feed URL. Retry Enter");
    // The technical reason is kept in the browse state, as the assertion above prints it, but it
    // is not put on the screen.
    EXPECT_EQ(find("browse-error"), nullptr);
    // The failure is told in the view itself, so the status line must not repeat it as an error.
    EXPECT_FALSE(d.status_lines().error_line()) << *d.status_lines().error_line();
    ASSERT_TRUE(window().paint().save_png(testing::picture_path("browse-offline-first-run.png")));

    // Added while the desktop is running, so the library has to be read again before the screen
    // can change.
    add_show("https://feeds.example.com/first", "First", 1);
    ASSERT_TRUE(testing::reload_now(d));
    window().draw();
    EXPECT_EQ(find("browse-first-add"), nullptr);
    EXPECT_NE(find("browse-add-by-url"), nullptr);
    EXPECT_EQ(find("browse-error"), nullptr);
}

TEST_F(BrowseTest, ATileOfASubscribedShowCarriesTheCheck) {
    // Subscribed under the address the lookup gives for chart show 1, which is what ties the tile
    // to the show in the library.
    add_show(Directory::feed(1), "Chart show 1", 1);
    Desktop& d = start_with_directory();
    auto view = show([&] { return d.browse_room().render(); });
    ASSERT_TRUE(view->window.frame().find("browse-show-1"));
    // The check adds no words to the tile: its text is still just the title and the host.
    EXPECT_EQ(view->at("browse-show-1").text_content(), "Chart show 1 Host 1");
    (void)view->window.paint().save_png(testing::picture_path("browse.png"));
    ASSERT_TRUE(view->window.click("browse-show-2"));
    // The top level has 19 chips at 0 to 18, so tile 2 is number 21.
    EXPECT_EQ(d.browse().selected(), 19u + 2u);
    EXPECT_EQ(d.focus_state().focused_pane(), Pane::List);
    ASSERT_TRUE(d.library_lists().show_preview()) << "a tile opens its show's preview";
    EXPECT_EQ(d.library_lists().show_preview()->feed_url, Directory::feed(2));
    EXPECT_EQ(d.library_lists().show_preview()->title, "Chart show 2");
    EXPECT_EQ(d.library_lists().show_preview()->author, "Host 2");
    // A preview that has gone counts as finished too, which also keeps the condition from reading
    // one that is not there.
    poll_until(d, [&] {
        return !d.library_lists().show_preview() || !d.library_lists().show_preview()->loading;
    });
}

TEST_F(BrowseTest, EnterOnATileOpensItsShowsPreview) {
    Desktop& d = start_with_directory();
    d.library_room().open_view(View::Browse, std::nullopt);
    // Enter acts on the pane that has the keyboard, so without this the activation below might not
    // reach the browse grid.
    d.shell_room().give_keyboard_to(Pane::List);
    // The first tile, after the 19 top-level chips.
    d.browse_room().move_selection(ListMotion::First, 19);
    // A page of 19 from the first chip skips exactly the 19 chips and lands on the first tile.
    d.browse_room().move_selection(ListMotion::PageDown, 19);
    d.library_room().activate_selected();
    ASSERT_TRUE(d.library_lists().show_preview());
    // Tile 0 has the id 100 in the chart, and the lookup gives feed 0 for that id. The title and
    // author come from the chart entry.
    EXPECT_EQ(d.library_lists().show_preview()->feed_url, Directory::feed(0));
    EXPECT_EQ(d.library_lists().show_preview()->title, "Chart show 0");
    EXPECT_EQ(d.library_lists().show_preview()->author, "Host 0");
    poll_until(d, [&] {
        return !d.library_lists().show_preview() || !d.library_lists().show_preview()->loading;
    });
}

}  // namespace
}  // namespace quillora::desktop
