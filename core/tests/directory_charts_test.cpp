/*
 * Drives the podcast charts from request to disk: a local HTTP server gives a chart and a lookup
 * answer, the client joins them into shows, and both texts are kept in one cache file for each
 * country, genre and limit. The Charts fixture ties the client to that server, to a temporary
 * cache directory and to a clock the tests set by hand, so the age of a cache file is arithmetic
 * and not waiting. The server's list of requests shows whether shows came from the network or from
 * disk. The plain tests at the end read cache records, chart answers and the genre tree directly,
 * without a server.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quillora/base/testing/http_server.hpp"
#include "quillora/core/directory/directory.hpp"
#include "quillora/core/directory/genres.hpp"
#include "quillora/core/directory/workers.hpp"
#include "support.hpp"

namespace quillora::core::directory {
namespace {

using testing::must;
using testing::read_text;
using testing::TempDir;
using testing::write_text;
using namespace std::chrono_literals;

// One chart entry: its id, its name, and any further members.
std::string entry(const std::string& id, const std::string& name, const std::string& more = "") {
    // `more` is pasted in behind the name, so it has to bring its own leading comma. Nothing is
    // escaped: escapes such as \t in the arguments reach the JSON reader as they stand.
    return R"({"id":{"attributes":{"im:id":")" + id + R"("}},"im:name":{"label":")" + name + "\"}" +
           more + "}";
}

// The entries are pasted in unchecked, so a test can also pass elements that are no chart entries,
// such as a bare JSON string.
std::string chart_of(const std::vector<std::string>& entries) {
    std::string list;
    for (const auto& e : entries)
        list += (list.empty() ? "" : ",") + e;
    return R"({"feed":{"entry":[)" + list + "]}}";
}

// A lookup answer; each result is the JSON of its id and its feed address.
std::string lookup_of(const std::vector<std::pair<std::string, std::string>>& results) {
    // The id is pasted in without quotes: 11 becomes a JSON number, while "\"22\"" brings its own
    // quotes and becomes a string. The reader has to match both against the chart's ids.
    std::string list;
    for (const auto& [id, feed] : results) {
        list += (list.empty() ? "" : ",") + std::string(R"({"collectionId":)") + id +
                R"(,"feedUrl":")" + feed + "\"}";
    }
    // The count stays 1 however many results follow, so the tests with more results also show that
    // the reader goes by the list.
    return R"({"resultCount":1,"results":[)" + list + "]}";
}

// Puts name and address into one string per show, so that a single comparison covers the order,
// the names and the feeds.
std::vector<std::string> names(const std::vector<ChartShow>& shows) {
    std::vector<std::string> result;
    for (const auto& show : shows)
        result.push_back(show.name + " " + show.feed_url);
    return result;
}

// A directory on 127.0.0.1 serving one chart and one lookup answer, or failing every request.
class ChartServer {
  public:
    // The handlers hold `this` and look at the texts when a request arrives, so assigning `chart`
    // or `lookup` changes the next answer without a new server.
    ChartServer()
        : server_([this](httplib::Server& s) {
              // Every country, limit and genre gets the same chart; what was asked for shows only
              // in the recorded targets.
              s.Get(R"(/(\w+)/rss/toppodcasts/.*)",
                    [this](const auto& req, auto& res) { answer(req, res, chart); });
              s.Get("/lookup", [this](const auto& req, auto& res) { answer(req, res, lookup); });
          }) {}

    // The mutex guards the list of targets and not these three settings, so tests change them
    // between calls, while no request is running.
    std::string chart = chart_of({entry("11", "One"), entry("22", "Two")});
    std::string lookup =
        lookup_of({{"11", "https://one.example/rss"}, {"\"22\"", "https://two.example/rss"}});
    bool down = false;

    std::string url() const { return server_.url(""); }
    // Returns a copy made under the lock, because the handlers add to the list on the server's
    // threads.
    std::vector<std::string> targets() const {
        std::lock_guard lock(mutex_);
        return targets_;
    }
    std::size_t requests() const { return targets().size(); }

  private:
    void answer(const httplib::Request& req, httplib::Response& res, const std::string& body) {
        {
            // The request is recorded before `down` is looked at, so a request answered with 503
            // counts too. The block ends the lock before the answer is written.
            std::lock_guard lock(mutex_);
            targets_.push_back(req.target);
        }
        if (down) {
            res.status = 503;
            return;
        }
        res.set_content(body, "application/json");
    }

    // Mutable so that the const `targets()` can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> targets_;
    // Declared last, so it is built after the members its handlers use and destroyed before them.
    base::testing::HttpServer server_;
};

// A client whose requests, cache and clock all belong to the test. The cache directory is only
// named here, not made, so the first load has to create it.
class Charts : public ::testing::Test {
  protected:
    Charts() {
        apple.base_url = server.url();
        apple.charts_cache_dir = cache.path() / "charts";
        // Reads `now` at each call, so a test moves time by assigning to it. A copy of `apple`,
        // such as the worker tests pass, still follows the fixture's clock.
        apple.clock = [this] { return now; };
        // Cache trouble arrives here and not in the result of a load, so an empty list means that
        // no cache failure was reported.
        apple.cache_failed = [this](base::Error error) {
            cache_errors.push_back(error.to_string());
        };
    }

    // Uses lstat, which describes a link itself and not its target. The mask drops the file type
    // and leaves the nine permission bits.
    static unsigned mode_of(const std::filesystem::path& path) {
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0);
        return info.st_mode & 0777;
    }

    // The key is country, genre and limit, with "all" where no genre is given: "us-1497-10" or
    // "us-all-50". It holds the limit really asked for, so a call for 500 shows is found under
    // "us-all-100".
    std::filesystem::path cache_file(const std::string& key) const {
        return cache.path() / "charts" / ("chart-" + key + ".json");
    }
    // Meant for times from 1970 on: the cast would turn a negative count into a huge one.
    std::uint64_t now_seconds() const {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
    }
    void write_cache(const std::string& key, std::uint64_t fetched_at, const std::string& chart,
                     const std::string& lookup) {
        write_text(cache_file(key), chart_cache_text({fetched_at, chart, lookup}));
    }

    TempDir cache;
    ChartServer server;
    AppleDirectory apple;
    std::vector<std::string> cache_errors;
    // The same number is expected as `fetched_at` in the file the join test compares byte by byte.
    std::chrono::system_clock::time_point now{std::chrono::seconds(1'700'000'000)};
};

TEST_F(Charts, ValidatesTheRequestBeforeAnyRequest) {
    for (const std::string country : {"usa", "u1", "", "\u00fc", "u", " u s "}) {
        auto result = apple.top_shows(country, {}, 50);
        ASSERT_FALSE(result) << country;
        EXPECT_EQ(result.error().to_string(), "country must be a two-letter code such as \"us\"");
    }
    EXPECT_EQ(apple.top_shows("us", 9999, 50).error().to_string(), "unknown podcast genre id 9999");
    // 1300 lies just below the lowest id in the genre tree, 1301.
    EXPECT_EQ(apple.top_shows("us", 1300, 50).error().to_string(), "unknown podcast genre id 1300");
    // A limit of zero is answered with an empty list at once, without a request and, as the next
    // checks show, without making the cache directory.
    EXPECT_EQ(must(apple.top_shows("us", {}, 0)).size(), 0u);
    EXPECT_EQ(server.requests(), 0u);
    EXPECT_FALSE(std::filesystem::exists(cache.path() / "charts"));

    // The country is trimmed and put in lower case before use, so " US\t" appears as "us" both in
    // the address and in the cache file's name.
    must(apple.top_shows(" US\t", 1497, 10));
    must(apple.top_shows("gb", 1303, 50));
    EXPECT_EQ(server.targets(), (std::vector<std::string>{
                                    "/us/rss/toppodcasts/limit=10/genre=1497/json",
                                    "/lookup?id=11%2C22&entity=podcast",
                                    "/gb/rss/toppodcasts/limit=50/genre=1303/json",
                                    "/lookup?id=11%2C22&entity=podcast",
                                }));
    EXPECT_TRUE(std::filesystem::exists(cache_file("us-1497-10")));
    EXPECT_TRUE(std::filesystem::exists(cache_file("gb-1303-50")));
}

TEST_F(Charts, JoinsTheChartWithItsLookupAndCachesBothAnswers) {
    // Each entry but the first stands for one rule: 2 gets no lookup result, 3 gets a feed that is
    // not HTTP, 4 is matched by a JSON number, the second 1 repeats an id, and the last has no id
    // at all.
    server.chart = chart_of({
        entry("1", "Kept", R"(,"im:artist":{"label":" Artist "})"),
        entry("2", "No lookup result"),
        entry("3", "Ftp feed"),
        entry("4", "Number id"),
        entry("1", "Kept twice"),
        R"({"id":{"attributes":{}},"im:name":{"label":"No id"}})",
    });
    // Two results carry id 1, and the later one decides. The results -5 and 4.0 match nothing: if
    // 4.0 were read as 4, its address would replace the one of "Number id".
    server.lookup = lookup_of({
        {"\"1\"", "https://old.example/rss"},
        {"\"3\"", "ftp://three.example/rss"},
        {"4", "HTTPS://Four.Example/rss"},
        {"\"1\"", "https://one.example/rss"},
        {"-5", "https://negative.example/rss"},
        {"4.0", "https://float.example/rss"},
    });
    // The limit of 500 is cut to 100, which shows in the address and in the cache key below.
    const auto shows = must(apple.top_shows("us", {}, 500));
    EXPECT_EQ(names(shows), (std::vector<std::string>{"Kept https://one.example/rss",
                                                      "Number id https://four.example/rss",
                                                      "Kept twice https://one.example/rss"}));
    EXPECT_EQ(shows[0].artist, "Artist");
    // The repeated id is asked for twice, and the entry without an id is not asked for.
    EXPECT_EQ(server.targets(), (std::vector<std::string>{
                                    "/us/rss/toppodcasts/limit=100/json",
                                    "/lookup?id=1%2C2%2C3%2C4%2C1&entity=podcast",
                                }));
    // Both answers are stored as JSON strings holding the text as received, not as nested objects,
    // so a later load parses the same bytes the server sent.
    EXPECT_EQ(read_text(cache_file("us-all-100")),
              R"({"fetched_at":1700000000,"chart":)" + nlohmann::json(server.chart).dump() +
                  R"(,"lookup":)" + nlohmann::json(server.lookup).dump() + "}");
    EXPECT_EQ(read_chart_cache(cache.path() / "charts", "us-all-100"),
              (ChartCacheRecord{1'700'000'000, server.chart, server.lookup}));
    // Nothing but the cache file is left in the directory.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cache.path() / "charts"),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(Charts, AnEmptyChartNeedsNoLookup) {
    server.chart = R"({"feed":{"entry":[]}})";
    EXPECT_EQ(must(apple.top_shows("us", {}, 50)).size(), 0u);
    EXPECT_EQ(server.targets(), std::vector<std::string>{"/us/rss/toppodcasts/limit=50/json"});
    // The server was not asked for a lookup, yet the record holds one: a cache record without a
    // lookup text would not be read back.
    EXPECT_EQ(read_chart_cache(cache.path() / "charts", "us-all-50")->lookup,
              R"({"resultCount":0,"results":[]})");
}

TEST_F(Charts, ServesTheCacheForSixHours) {
    const std::string chart = chart_of({entry("7", "Cached")});
    const std::string lookup = lookup_of({{"7", "https://cached.example/rss"}});
    // Six hours are 21600 seconds: an age of 21599 is served from disk and 21600 fetches. A
    // negative age is a file stamped in the future, here by an hour, and counts as new.
    const struct {
        std::int64_t age;
        bool fetches;
    } cases[] = {{21'599, false}, {0, false}, {-3'600, false}, {21'600, true}, {90'000, true}};
    for (const auto& c : cases) {
        // Each round writes the file afresh, so what an earlier round fetched does not matter. The
        // signed age is converted to unsigned and the subtraction wraps, so an age of -3600 gives
        // a stamp of now plus 3600.
        write_cache("us-all-50", now_seconds() - c.age, chart, lookup);
        const std::size_t before = server.requests();
        const auto shows = must(apple.top_shows("us", {}, 50));
        EXPECT_EQ(server.requests() > before, c.fetches) << c.age;
        EXPECT_EQ(names(shows)[0],
                  c.fetches ? "One https://one.example/rss" : "Cached https://cached.example/rss")
            << c.age;
    }

    // While the clock reads a time before 1970 every cache file is new.
    write_cache("us-all-50", 1'000'000, chart, lookup);
    // The clock now stands before the epoch, so the stamp of 1000000 lies in its future.
    now = std::chrono::system_clock::time_point(-10s);
    const std::size_t before = server.requests();
    EXPECT_EQ(names(must(apple.top_shows("us", {}, 50)))[0], "Cached https://cached.example/rss");
    EXPECT_EQ(server.requests(), before);
}

TEST_F(Charts, AnOldCacheStandsInWhileTheDirectoryFails) {
    server.down = true;
    // There is no cache file yet, so the failure itself reaches the caller.
    auto failed = apple.top_shows("us", {}, 50);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "request podcast directory: HTTP status 503");

    write_cache("us-all-50", now_seconds() - 1'000'000, chart_of({entry("7", "Stale")}),
                lookup_of({{"7", "https://stale.example/rss"}}));
    EXPECT_EQ(names(must(apple.top_shows("us", {}, 50))),
              std::vector<std::string>{"Stale https://stale.example/rss"});

    // This address refuses the connection instead of answering 503: both kinds of failure fall
    // back to the old chart.
    apple.base_url = "http://127.0.0.1:1";
    EXPECT_EQ(names(must(apple.top_shows("us", {}, 50))),
              std::vector<std::string>{"Stale https://stale.example/rss"});
}

TEST_F(Charts, ABrokenAnswerIsNeitherCachedNorServedForSixHours) {
    // The server sends this page with status 200, so only parsing finds the fault. If the answers
    // were stored before they were parsed, the second call would read the broken text from disk
    // and ask nothing.
    server.lookup = "<html>Service unavailable</html>";
    for (int call = 0; call < 2; ++call) {
        auto result = apple.top_shows("us", {}, 50);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().contexts(), std::vector<std::string>{"invalid lookup response"});
    }
    EXPECT_EQ(server.requests(), 4u);  // both calls asked the directory
    EXPECT_FALSE(std::filesystem::exists(cache_file("us-all-50")));

    // An older chart is kept, and serves in place of the broken answer.
    const std::string old_chart = chart_of({entry("7", "Older")});
    const std::string old_lookup = lookup_of({{"7", "https://older.example/rss"}});
    // 30000 seconds are eight hours and twenty minutes, so the file is too old to be served
    // without asking first.
    write_cache("us-all-50", now_seconds() - 30'000, old_chart, old_lookup);
    EXPECT_EQ(names(must(apple.top_shows("us", {}, 50))),
              std::vector<std::string>{"Older https://older.example/rss"});
    EXPECT_EQ(read_chart_cache(cache.path() / "charts", "us-all-50"),
              (ChartCacheRecord{now_seconds() - 30'000, old_chart, old_lookup}));

    // A new cache file that does not read is fetched again and replaced.
    server.lookup = lookup_of({{"11", "https://one.example/rss"}});
    // The record is well formed and its stamp is current; only the chart text inside it cannot be
    // parsed. The age alone therefore does not decide whether a file is used.
    write_cache("us-all-50", now_seconds(), "not json", old_lookup);
    EXPECT_EQ(names(must(apple.top_shows("us", {}, 50))),
              std::vector<std::string>{"One https://one.example/rss"});
    EXPECT_EQ(read_chart_cache(cache.path() / "charts", "us-all-50")->chart, server.chart);
}

TEST_F(Charts, AnUnusableCacheChangesNothingButIsReported) {
    write_text(cache.path() / "charts", "a file where the directory should be");
    EXPECT_EQ(must(apple.top_shows("us", {}, 50)).size(), 2u);
    EXPECT_EQ(must(apple.top_shows("us", {}, 50)).size(), 2u);
    // Two loads with a chart and a lookup request each: nothing was kept between them.
    EXPECT_EQ(server.requests(), 4u);
    // One message for each load, not one for the failed read and another for the failed write.
    EXPECT_EQ(cache_errors, std::vector<std::string>(2, "use chart cache: check directory " +
                                                            (cache.path() / "charts").string() +
                                                            ": not a directory of its own"));
}

TEST_F(Charts, WithoutACacheDirectoryNothingIsKeptOnDisk) {
    // Not even in a shared temporary directory, which another local user could fill.
    ASSERT_EQ(::setenv("TMPDIR", cache.path().c_str(), 1), 0);
    // An unset directory turns the cache off, which differs from an unusable one: nothing is
    // reported.
    apple.charts_cache_dir.reset();
    must(apple.top_shows("us", {}, 50));
    must(apple.top_shows("us", {}, 50));
    ::unsetenv("TMPDIR");
    EXPECT_EQ(server.requests(), 4u);
    // TMPDIR points at the fixture's own directory, so a fallback to the system's temporary
    // directory would leave its files here.
    EXPECT_TRUE(std::filesystem::is_empty(cache.path()));
    EXPECT_TRUE(cache_errors.empty());
}

TEST_F(Charts, TheCacheDirectoryIsTheUsersAlone) {
    const std::filesystem::path charts = cache.path() / "charts";
    must(apple.top_shows("us", {}, 50));
    EXPECT_EQ(mode_of(charts), 0700u);
    // Opens the directory to everyone, to see that the next load narrows it again and does not
    // only set the mode when it makes the directory.
    std::filesystem::permissions(charts, std::filesystem::perms(0777));
    // Seven hours make the stored chart too old, so the next load fetches and writes again.
    now += std::chrono::hours(7);
    must(apple.top_shows("us", {}, 50));
    EXPECT_EQ(mode_of(charts), 0700u);
    EXPECT_TRUE(cache_errors.empty());

    // A directory of another user is neither read nor written.
    if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can give a directory away";
    // The superuser can still read and write the directory after this, so the refusal below has to
    // come from the check of the owner and not from a failed open.
    ASSERT_EQ(::chown(charts.c_str(), 12345, 12345), 0);
    write_cache("gb-all-50", now_seconds(), chart_of({entry("7", "Planted")}),
                lookup_of({{"7", "https://planted.example/rss"}}));
    // The planted file is stamped with the current time and would be served if it were read.
    EXPECT_EQ(names(must(apple.top_shows("gb", {}, 50)))[0], "One https://one.example/rss");
    EXPECT_EQ(cache_errors, std::vector<std::string>{"use chart cache: check directory " +
                                                     charts.string() + ": owned by another user"});
    EXPECT_FALSE(std::filesystem::exists(cache_file("us-all-100")));
}

TEST_F(Charts, ALinkPlantedAtTheCachePathIsReplacedNotFollowed) {
    // The link's target reads as a fresh cache file of another chart.
    const std::filesystem::path target = cache.path() / "elsewhere.json";
    const std::string planted =
        chart_cache_text({now_seconds(), chart_of({entry("7", "Planted")}),
                          lookup_of({{"7", "https://planted.example/rss"}})});
    write_text(target, planted);
    std::filesystem::create_directories(cache.path() / "charts");
    std::filesystem::create_symlink(target, cache_file("us-all-50"));

    // A read through the link would have found a fresh record and returned "Planted".
    EXPECT_EQ(names(must(apple.top_shows("us", {}, 50)))[0], "One https://one.example/rss");
    // The target is unchanged, so the new record was not written through the link either.
    EXPECT_EQ(read_text(target), planted);
    EXPECT_FALSE(std::filesystem::is_symlink(cache_file("us-all-50")));
    EXPECT_EQ(read_chart_cache(cache.path() / "charts", "us-all-50")->chart, server.chart);
    EXPECT_TRUE(cache_errors.empty());
}

TEST_F(Charts, AReaderNeverSeesHalfACacheFile) {
    // A large lookup answer, so that writing the file takes a while, and a clock that ages each
    // file past six hours before the next load, so that every load writes the file again.
    server.lookup = R"({"resultCount":2,"padding":")" + std::string(256 * 1024, 'p') +
                    R"(","results":[{"collectionId":11,"feedUrl":"https://one.example/rss"}]})";
    std::atomic<std::int64_t> hours{0};
    // Every reading of the clock moves it on by seven hours. The counter is atomic because the
    // writer thread reads the clock as well.
    apple.clock = [&] { return now + std::chrono::hours(hours.fetch_add(7)); };
    must(apple.top_shows("us", {}, 50));
    const std::filesystem::path file = cache_file("us-all-50");
    // Each rewrite has this same size: the answers do not change, and the stamp keeps its ten
    // digits over the few hundred hours that pass.
    const std::uintmax_t whole = std::filesystem::file_size(file);

    std::atomic<bool> writing{true};
    std::thread writer([&] {
        for (int i = 0; i < 10; ++i)
            must(apple.top_shows("us", {}, 50));
        writing = false;
    });
    // Looks at the file as often as it can while it is rewritten: it is always there and whole.
    std::size_t looks = 0;
    std::size_t broken = 0;
    while (writing) {
        std::error_code error;
        // On failure this overload returns the largest value and does not throw, so a file that is
        // missing for a moment counts as broken too.
        if (std::filesystem::file_size(file, error) != whole) ++broken;
        ++looks;
    }
    writer.join();
    EXPECT_EQ(broken, 0u) << "of " << looks << " looks";
    EXPECT_EQ(read_chart_cache(cache.path() / "charts", "us-all-50")->lookup, server.lookup);
    // One load before the thread and ten within it, with two requests each. A smaller number would
    // mean that some load was served from disk and wrote nothing.
    EXPECT_EQ(server.requests(), 22u);
}

TEST_F(Charts, WorkerSendsFiftyShowsStampedWithItsGeneration) {
    auto [sender, receiver] = base::channel<ChartResult>();
    // The limit of fifty is not passed in: the worker chooses it. Joining first means that the
    // result has been sent by the time `try_recv`, which does not wait, looks for it.
    std::thread(chart_worker, std::move(sender), apple, "us", 1303u, 7u).join();
    const auto result = receiver.try_recv();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->generation, 7u);
    ASSERT_TRUE(result->outcome);
    EXPECT_EQ(result->outcome->size(), 2u);
    EXPECT_EQ(server.targets().front(), "/us/rss/toppodcasts/limit=50/genre=1303/json");

    server.down = true;
    auto [failing_sender, failing_receiver] = base::channel<ChartResult>();
    // Without a genre the key is "us-all-50", and only "us-1303-50" was stored above, so no old
    // chart can stand in and the failure comes through.
    chart_worker(std::move(failing_sender), apple, "us", std::nullopt, 8);
    const auto failed = failing_receiver.try_recv();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->generation, 8u);
    EXPECT_FALSE(failed->outcome);
    // A directory that fails is the outcome's error and leaves the cache error empty.
    EXPECT_FALSE(failed->cache_error);

    // A cache that cannot be used is reported beside the chart.
    server.down = false;
    // The first load made a real directory here, which has to go before a file can take its name.
    std::filesystem::remove_all(cache.path() / "charts");
    write_text(cache.path() / "charts", "not a directory");
    auto [cache_sender, cache_receiver] = base::channel<ChartResult>();
    chart_worker(std::move(cache_sender), apple, "us", std::nullopt, 9);
    const auto uncached = cache_receiver.try_recv();
    ASSERT_TRUE(uncached);
    EXPECT_EQ(uncached->outcome->size(), 2u);
    ASSERT_TRUE(uncached->cache_error);
    EXPECT_EQ(uncached->cache_error->to_string(), "use chart cache: check directory " +
                                                      (cache.path() / "charts").string() +
                                                      ": not a directory of its own");
}

TEST(ChartCache, ReadsOnlyWholeRecords) {
    TempDir dir;
    // Members may come in any order, and unknown ones are passed over. The stamp must be a whole
    // number that fits 64 unsigned bits: 18446744073709551615 is read, and one more is refused
    // instead of wrapping or being rounded.
    const std::pair<std::string, std::optional<ChartCacheRecord>> cases[] = {
        {R"({"fetched_at":5,"chart":"c","lookup":"l"})", ChartCacheRecord{5, "c", "l"}},
        {R"({"lookup":"l","extra":[1],"chart":"c","fetched_at":18446744073709551615} )",
         ChartCacheRecord{18'446'744'073'709'551'615u, "c", "l"}},
        {R"({"fetched_at":-1,"chart":"c","lookup":"l"})", std::nullopt},
        {R"({"fetched_at":1.5,"chart":"c","lookup":"l"})", std::nullopt},
        {R"({"fetched_at":18446744073709551616,"chart":"c","lookup":"l"})", std::nullopt},
        {R"({"fetched_at":"5","chart":"c","lookup":"l"})", std::nullopt},
        {R"({"fetched_at":5,"chart":{},"lookup":"l"})", std::nullopt},
        {R"({"fetched_at":5,"chart":"c"})", std::nullopt},
        {R"({"fetched_at":5,"chart":"c","lookup":"l")", std::nullopt},
        {R"([5,"c","l"])", std::nullopt},
        {"{\"fetched_at\":5,\"chart\":\"\xFF\",\"lookup\":\"l\"}", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        write_text(dir / "chart-us-all-50.json", text);
        EXPECT_EQ(read_chart_cache(dir.path(), "us-all-50"), expected) << text;
    }
    // A missing file gives the same empty answer as a broken one.
    EXPECT_EQ(read_chart_cache(dir.path(), "gb-all-50"), std::nullopt);
}

TEST(ChartAnswer, TakesEachEntryFieldByItsRule) {
    const auto entries = must(parse_chart_response(chart_of({
        entry(
            "42", "  Name  ",
            R"(,"im:artist":{"label":"\tArtist"},"summary":{"label":"  one\n two\u00a0\u00a0three "},
                 "category":{"attributes":{"label":" Comedy ","im:id":"1303"}},
                 "im:image":[{"label":"https://img.example/55"},{"label":"https://img.example/60"},
                             {"label":"HTTPS://IMG.example/170"}])"),
        entry(" 7 ", "", R"(,"im:artist":{"label":5},"im:image":[])"),
        entry("8", "x", R"(,"im:image":[{"label":"https://img.example/1"},"last is no object"])"),
        entry("9", "y", R"(,"im:image":[{"label":"ftp://img.example/1"}],"category":"flat")"),
        entry("", "Empty id"),
        R"({"id":{"attributes":{"im:id":42}}})",
        R"("not an object")",
    })));
    // Seven elements give four entries: an empty id, a numeric id and a bare string are left out.
    // Name and artist are trimmed and blanks in the summary shrink to one, but the id " 7 " and
    // the category " Comedy " keep theirs. The last image decides alone: entry 8 ends with a
    // string, so its earlier address is not used.
    const std::vector<ChartEntry> expected = {
        {"42", "Name", "Artist", "one two three", " Comedy ", "https://img.example/170"},
        {" 7 ", "", "", "", "", std::nullopt},
        {"8", "x", "", "", "", std::nullopt},
        {"9", "y", "", "", "", std::nullopt},
    };
    EXPECT_EQ(entries, expected);

    // Here `entry` is a single object and not a list, and it is read as a list of one.
    const auto single =
        must(parse_chart_response(R"({"feed":{"entry":)" + entry("5", "Only") + "}}"));
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].name, "Only");
}

TEST(ChartAnswer, RefusesAnswersThatAreNotCharts) {
    const auto error_of = [](std::string_view chart, std::string_view lookup = "{\"results\":[]}") {
        auto result = parse_chart_shows(chart, lookup);
        return result ? std::string("parsed") : result.error().to_string();
    };
    std::string big_chart = R"({"feed":{"entry":[]}})";
    // Blanks after the JSON are allowed, so padding brings the text to the exact limit while it
    // stays valid. One more blank then fails for its length alone.
    big_chart.resize(max_chart_response_bytes, ' ');
    EXPECT_EQ(error_of(big_chart), "parsed");
    EXPECT_EQ(error_of(big_chart + " "), "chart response exceeds 4 MiB");
    std::string big_lookup = R"({"results":[]})";
    big_lookup.resize(max_lookup_response_bytes, ' ');
    // The limits are separate: each text may reach its own.
    EXPECT_EQ(error_of(big_chart, big_lookup), "parsed");
    EXPECT_EQ(error_of(big_chart, big_lookup + " "), "lookup response exceeds 8 MiB");

    for (const char* chart : {R"({"feed":{}})", R"({"feed":"entry"})", "[]", "{}"}) {
        EXPECT_EQ(error_of(chart), "chart response has no entries") << chart;
    }
    // Only the added phrase is compared, because the parser's own message lies below it.
    EXPECT_EQ(parse_chart_shows("{", "{}").error().contexts(),
              std::vector<std::string>{"invalid chart response"});
    EXPECT_EQ(parse_chart_shows("{\"feed\":{\"entry\":[]}}", "nope").error().contexts(),
              std::vector<std::string>{"invalid lookup response"});
    // The lookup answer is checked even when the chart is empty and there is nothing to join.
    for (const char* lookup : {R"({"results":{}})", R"({"resultCount":0})", "[]"}) {
        EXPECT_EQ(error_of(chart_of({}), lookup), "lookup response has no results list") << lookup;
    }
}

TEST(Genres, FormTheDirectorysTree) {
    std::size_t nodes = 0;
    std::set<std::uint32_t> ids;
    for (const Genre& genre : GENRES) {
        ++nodes;
        ids.insert(genre.id);
        for (const Genre& child : genre.children) {
            ++nodes;
            ids.insert(child.id);
            // Children have no children of their own, so these two loops reach the whole tree.
            EXPECT_TRUE(child.children.empty());
        }
    }
    EXPECT_EQ(nodes, 110u);
    // As many different ids as nodes: no id is used twice, so a search by id has one answer.
    EXPECT_EQ(ids.size(), 110u);
    EXPECT_EQ(*ids.begin(), 1301u);
    EXPECT_EQ(*ids.rbegin(), 1565u);
    EXPECT_EQ(GENRES.front().name, "Arts");
    EXPECT_EQ(GENRES.back().name, "True Crime");

    const Genre* wrestling = find_genre(GENRES, 1555);
    ASSERT_NE(wrestling, nullptr);
    EXPECT_EQ(wrestling->name, "Wrestling");
    // The addresses are compared, not the values: the search returns a pointer into the table and
    // makes no copy.
    EXPECT_EQ(wrestling, &find_genre(GENRES, 1545)->children.back());
    EXPECT_EQ(find_genre(GENRES, 1303)->name, "Comedy");
    EXPECT_EQ(find_genre(GENRES, 1300), nullptr);
    EXPECT_EQ(find_genre({}, 1301), nullptr);
}

}  // namespace
}  // namespace quillora::core::directory
