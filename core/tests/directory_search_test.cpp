/*
 * Checks the podcast search from the term typed to the result handed over. The first tests feed
 * JSON texts straight to the reader and fix the rule for each field, the size limit and the error
 * messages. The later ones run the client and `directory_get` against local servers that record
 * requests, redirect or fail, and so cover the address built, the redirects followed and the
 * contexts added to errors. The last tests run the worker, which sends its result through a
 * channel, and a request that is still going while the process exits.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quillora/base/testing/corpus.hpp"
#include "quillora/base/testing/http_server.hpp"
#include "quillora/core/directory/directory.hpp"
#include "quillora/core/directory/workers.hpp"
#include "quillora/feed/user_agent.hpp"
#include "support.hpp"

namespace quillora::core::directory {

// GoogleTest finds this through the namespace of the argument's type. That lookup does not see
// into an unnamed namespace, so the function has to stand before the one that opens below.
void PrintTo(const SearchResult& r, std::ostream* out) {
    *out << "{" << r.title << ", " << r.feed_url << ", art " << r.artwork_url.value_or("-")
         << ", artist " << r.artist.value_or("-") << ", genre " << r.genre.value_or("-")
         << ", count " << (r.episode_count ? std::to_string(*r.episode_count) : "-") << ", date "
         << r.latest_release_date.value_or("-") << "}";
}

namespace {

using testing::must;

std::string corpus_file(const std::string& name) {
    return base::testing::corpus_text("directory/itunes/" + name);
}

std::string error_of(const base::Result<std::vector<SearchResult>>& result) {
    return result ? "parsed" : result.error().to_string();
}

// The one result an element of a search answer gives, if any.
std::optional<SearchResult> read_one(const std::string& element) {
    // The answer as a whole has to parse, so an empty result means that the reader left this one
    // element out and not that it refused the text.
    auto results = must(parse_apple_response(R"({"results":[)" + element + "]}"));
    if (results.empty()) return std::nullopt;
    EXPECT_EQ(results.size(), 1u);
    return results[0];
}

// A valid feed member without comma or braces, so that a case can be about the other fields only.
constexpr auto kFeed = R"("feedUrl":"https://feed.example/rss")";

TEST(SearchAnswer, TakesEachFieldByItsRule) {
    // With several candidates the collection name goes before the track name, and the 600 artwork
    // before the 100. Texts are trimmed, the no-break space included, the feed's scheme and host
    // become lower case, and the release time is cut down to its date.
    const auto full = read_one(
        R"({"collectionName":"  The Show ","trackName":"Other","feedUrl":" HTTP://Feed.Example/rss ",
            "artworkUrl600":"https://art.example/600.jpg","artworkUrl100":"https://art.example/100.jpg",
            "artistName":"\u00a0Someone\t","primaryGenreName":" Tech News ","trackCount":12,
            "releaseDate":" 2024-03-05T08:00:00Z"})");
    EXPECT_EQ(full,
              (SearchResult{"The Show", "http://feed.example/rss", "https://art.example/600.jpg",
                            "Someone", "Tech News", 12, "2024-03-05"}));
    // The track name steps in for the missing collection name, and the optional fields stay absent
    // instead of becoming empty strings.
    const auto bare = read_one(std::string("{\"trackName\":\"Name\",") + kFeed + "}");
    EXPECT_EQ(bare, (SearchResult{"Name", "https://feed.example/rss", {}, {}, {}, {}, {}}));
}

TEST(SearchAnswer, LeavesOutElementsWithoutTitleOrFeed) {
    // A title must be a string that is not blank, and a feed must be an HTTP or HTTPS address
    // without a user name and password. An element that fails is dropped without an error.
    for (const std::string& element : {
             std::string(R"("not an object")"),
             std::string(R"({"collectionName":"   ","trackName":"",)") + kFeed + "}",
             std::string(R"({"collectionName":42,)") + kFeed + "}",
             std::string(R"({"collectionName":"Show"})"),
             std::string(R"({"collectionName":"Show","feedUrl":"ftp://feed.example/rss"})"),
             std::string(R"({"collectionName":"Show","feedUrl":"https://u:p@feed.example/rss"})"),
             std::string(R"({"collectionName":"Show","feedUrl":"  "})"),
             std::string(R"({"collectionName":"Show","feedUrl":["https://feed.example/"]})"),
         }) {
        EXPECT_EQ(read_one(element), std::nullopt) << element;
    }
    // A blank collection name counts as missing, so the track name is used.
    EXPECT_EQ(
        read_one(std::string(R"({"collectionName":" ","trackName":"Track",)") + kFeed + "}")->title,
        "Track");
}

TEST(SearchAnswer, OptionalFieldsFollowTheirRules) {
    // `fields` goes behind a valid title and feed; the other members are what the result must then
    // hold, with an empty one meaning absent.
    struct Case {
        std::string fields;
        std::optional<std::string> artwork;
        std::optional<std::string> genre;
        std::optional<std::uint32_t> count;
        std::optional<std::string> date;
    };
    // A count must be written as a whole number from 1 to 4294967295, so 12.0 and 1.2e1 are
    // refused although both equal twelve. A genre of exactly "Podcasts" after trimming is dropped,
    // while "podcasts" stays. A date needs ASCII digits and dashes in its first ten characters:
    // "2024-03-05 and more" passes, and "2024-03-0" is one short.
    const Case cases[] = {
        // The first artwork key with a value decides, even when its address is refused.
        {R"("artworkUrl600":"ftp://a/600","artworkUrl100":"https://a.example/100")",
         {},
         {},
         {},
         {}},
        {R"("artworkUrl600":" ","artworkUrl100":"https://a.example/100")",
         "https://a.example/100",
         {},
         {},
         {}},
        {R"("artworkUrl600":7,"artworkUrl30":"https://a.example/30")",
         "https://a.example/30",
         {},
         {},
         {}},
        {R"("primaryGenreName":" Podcasts ")", {}, {}, {}, {}},
        {R"("primaryGenreName":"podcasts")", {}, "podcasts", {}, {}},
        {R"("trackCount":0)", {}, {}, {}, {}},
        {R"("trackCount":-3)", {}, {}, {}, {}},
        {R"("trackCount":12.0)", {}, {}, {}, {}},
        {R"("trackCount":1.2e1)", {}, {}, {}, {}},
        {R"("trackCount":"12")", {}, {}, {}, {}},
        {R"("trackCount":4294967295)", {}, {}, 4294967295u, {}},
        {R"("trackCount":4294967296)", {}, {}, {}, {}},
        {R"("trackCount":99999999999999999999999)", {}, {}, {}, {}},
        {R"("releaseDate":"2024-03-05")", {}, {}, {}, "2024-03-05"},
        {R"("releaseDate":"2024-03-05 and more")", {}, {}, {}, "2024-03-05"},
        {R"("releaseDate":"2024-3-5")", {}, {}, {}, {}},
        {R"("releaseDate":"05.03.2024")", {}, {}, {}, {}},
        {R"("releaseDate":"2024-03-0")", {}, {}, {}, {}},
        {R"("releaseDate":"２024-03-05")", {}, {}, {}, {}},
        {R"("releaseDate":20240305)", {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        // The element must survive in every case: a bad optional field is left empty and does not
        // cost the whole result.
        const auto result =
            read_one(std::string(R"({"collectionName":"Show",)") + kFeed + "," + c.fields + "}");
        ASSERT_TRUE(result) << c.fields;
        EXPECT_EQ(result->artwork_url, c.artwork) << c.fields;
        EXPECT_EQ(result->genre, c.genre) << c.fields;
        EXPECT_EQ(result->episode_count, c.count) << c.fields;
        EXPECT_EQ(result->latest_release_date, c.date) << c.fields;
    }
}

TEST(SearchAnswer, RefusesAnswersWithoutAResultsList) {
    EXPECT_EQ(must(parse_apple_response(R"({"results": []})")).size(), 0u);
    EXPECT_EQ(must(parse_apple_response("{\"results\":[]} \n\t")).size(), 0u);
    // These are valid JSON of the wrong shape and get a message of their own, apart from the texts
    // below that are not valid JSON.
    for (const char* text : {R"({"resultCount": 0})", "[]", R"({"results": {}})"}) {
        EXPECT_EQ(error_of(parse_apple_response(text)), "search response has no results list");
    }
    // The last text ends its string after the first byte of a two-byte character, so broken UTF-8
    // is refused like broken syntax.
    for (const char* text : {"", "{\"results\":[]} x", "<html>", "{\"results\":[\"\xC3\"]}"}) {
        auto result = parse_apple_response(text);
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(result.error().contexts(), std::vector<std::string>{"invalid search response"});
    }
}

TEST(SearchAnswer, AcceptsTwoMebibytesAndNoMore) {
    std::string text = R"({"results":[]})";
    // Trailing blanks keep the JSON valid at exactly the limit, so the one added next fails for
    // its length alone.
    text.resize(max_search_response_bytes, ' ');
    EXPECT_TRUE(parse_apple_response(text));
    text += ' ';
    EXPECT_EQ(error_of(parse_apple_response(text)), "search response exceeds 2 MiB");
}

TEST(SearchAnswer, ReadsCorpusAnswers) {
    const auto apple = must(parse_apple_response(corpus_file("fanboy-apple.json")));
    EXPECT_EQ(apple.size(), 50u);
    const auto gruber = must(parse_apple_response(corpus_file("fanboy-gruber.json")));
    // Has to stop the test when the size is wrong, since the lines below index the list.
    ASSERT_EQ(gruber.size(), 13u);
    EXPECT_EQ(gruber[0].title, "The Talk Show With John Gruber");
    EXPECT_EQ(gruber[0].feed_url, "http://feeds.muleradio.net/thetalkshow");
    EXPECT_EQ(gruber[0].episode_count, 50u);
    EXPECT_EQ(gruber[0].latest_release_date, "2014-04-01");

    const auto german = must(parse_apple_response(corpus_file("fanboy-537879700.json")));
    // Compares a whole result, so a field that went to the wrong member would show.
    EXPECT_EQ(german, (std::vector<SearchResult>{{
                          "Seminargespr\u00e4che",
                          "http://feeds.feedburner.com/forum-politische-bildung",
                          "http://a1.mzstatic.com/us/r30/Podcasts6/v4/00/49/fc/"
                          "0049fc95-1329-4643-ad93-3baf54d8a928/"
                          "mza_2273418040917995716.600x600-75.jpg",
                          "Tim Pritlove",
                          "Education",
                          15,
                          "2014-01-07",
                      }}));
    // A list that is there but empty is a valid answer; the next file has no list and is an error.
    EXPECT_EQ(must(parse_apple_response(corpus_file("fanboy-lie.json"))).size(), 0u);
    EXPECT_EQ(error_of(parse_apple_response(corpus_file("fanboy-surprise.json"))),
              "search response has no results list");
}

// A search answer with two podcasts.
constexpr auto kTwoPodcasts = R"({"resultCount":2,"results":[
    {"collectionName":"One","feedUrl":"https://one.example/feed"},
    {"collectionName":"Two","feedUrl":"https://two.example/feed"}]})";

// A directory on 127.0.0.1 that records what it was asked.
class FakeDirectory {
  public:
    // The routes hold `this`, so the object must stay where it is while the server runs.
    explicit FakeDirectory(std::string answer)
        : answer_(std::move(answer)), server_([this](httplib::Server& s) { routes(s); }) {}

    std::string url(std::string_view path = "") const { return server_.url(path); }
    std::vector<std::string> targets() const {
        std::lock_guard lock(mutex_);
        return targets_;
    }
    std::string user_agent() const {
        std::lock_guard lock(mutex_);
        return user_agent_;
    }

  private:
    void routes(httplib::Server& s) {
        s.Get("/search", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_content(answer_, "application/json");
        });
        // /hop/N/... redirects N times before it reaches the path after it.
        s.Get(R"(/hop/(\d+)(/.*))", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            // With N = 2, /hop/2/search?term=x leads to /hop/1/search?term=x, and that one to
            // /search?term=x.
            const int n = std::stoi(req.matches[1]);
            const std::string rest = req.matches[2];
            // The target is the path with the query behind it, so what follows the path's length
            // is the query with its question mark. It is carried along, so the last request still
            // has the search term.
            const std::string query = req.target.substr(req.path.size());
            res.status = 302;
            res.set_header("Location",
                           (n > 1 ? "/hop/" + std::to_string(n - 1) + rest : rest) + query);
        });
        // Leads to a scheme the client must refuse to follow.
        s.Get("/away/search", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.status = 301;
            res.set_header("Location", "ftp://127.0.0.1/search");
        });
    }
    void record(const httplib::Request& req) {
        // Handlers run on the server's threads while the test reads the same members.
        std::lock_guard lock(mutex_);
        targets_.push_back(req.target);
        user_agent_ = req.get_header_value("User-Agent");
    }

    std::string answer_;
    mutable std::mutex mutex_;
    std::vector<std::string> targets_;
    std::string user_agent_;
    // Declared last, so that it is destroyed before the members its routes write to.
    base::testing::HttpServer server_;
};

TEST(DirectorySearch, AsksTheSearchEndpointWithTheTrimmedTerm) {
    FakeDirectory directory(kTwoPodcasts);
    AppleDirectory apple;
    apple.base_url = directory.url("");
    EXPECT_EQ(must(apple.search(" rock & roll ")).size(), 2u);
    // The blanks around the term are gone, the inner ones become plus signs, and the ampersand is
    // escaped, as it would otherwise start a new parameter.
    EXPECT_EQ(directory.targets(),
              std::vector<std::string>{
                  "/search?term=rock+%26+roll&media=podcast&entity=podcast&limit=25"});
    EXPECT_EQ(directory.user_agent(), feed::user_agent::app());

    // Each UTF-8 byte is escaped by itself, so the accented letter gives %C3%A9. The tilde is
    // escaped and the asterisk is not.
    must(apple.search("caf\u00e9 ~*"));
    EXPECT_EQ(directory.targets().back(),
              "/search?term=caf%C3%A9+%7E*&media=podcast&entity=podcast&limit=25");
}

TEST(DirectorySearch, RefusesABlankTermWithoutARequest) {
    FakeDirectory directory("{}");
    AppleDirectory apple;
    apple.base_url = directory.url("");
    // The last character is the ideographic space, so trimming has to know more than the ASCII
    // blanks.
    auto result = apple.search(" \t\u3000");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "search query must not be empty");
    EXPECT_TRUE(directory.targets().empty());
}

TEST(DirectorySearch, FollowsRedirectsByHandUpToFive) {
    FakeDirectory directory(R"({"results":[]})");
    AppleDirectory apple;
    // The client appends /search to the base address, so this asks for /hop/5/search. Five
    // redirects and the final answer make six requests.
    apple.base_url = directory.url("/hop/5");
    EXPECT_TRUE(apple.search("x"));
    EXPECT_EQ(directory.targets().size(), 6u);
    EXPECT_EQ(directory.targets().back(), "/search?term=x&media=podcast&entity=podcast&limit=25");

    // One redirect more is an error and not an empty result.
    apple.base_url = directory.url("/hop/6");
    EXPECT_EQ(apple.search("x").error().to_string(),
              "request podcast directory: directory redirects more than five times");

    apple.base_url = directory.url("/away");
    auto refused = apple.search("x");
    ASSERT_FALSE(refused);
    // The last context is the one added outermost, which stands first in the message.
    EXPECT_EQ(refused.error().contexts().back(), "request podcast directory");
    EXPECT_NE(refused.error().to_string().find("only HTTP and HTTPS"), std::string::npos);
}

TEST(DirectoryGet, ReportsEachFailureUnderItsContext) {
    // Captured by reference in a handler, so it is declared before the server and outlives it.
    const std::string not_utf8 = "{\"results\":[\"\xFF\"]}";
    base::testing::HttpServer server([&](httplib::Server& s) {
        s.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(1000, 'x'), "text/plain");
        });
        s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("not here", "text/plain");
        });
        s.Get("/latin1", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(not_utf8, "application/json");
        });
    });
    // The cap is inclusive: 1000 bytes pass under a cap of 1000, and the first case below fails
    // with 999.
    EXPECT_EQ(must(directory_get(server.url("/ok"), 1000)).size(), 1000u);

    struct Case {
        std::string address;
        std::uint64_t cap;
        std::string context;
        bool unreachable = false;  // the directory could not be reached at all
    };
    // Only the refused connection counts as unreachable. A 404 shows that the directory answered,
    // and the last two addresses fail without one being reached.
    const Case cases[] = {
        {server.url("/ok"), 999, "read directory response"},
        {server.url("/missing"), 1000, "request podcast directory"},
        {server.url("/latin1"), 1000, "directory response must be UTF-8"},
        {"http://127.0.0.1:1/", 1000, "request podcast directory", true},
        {"ftp://127.0.0.1/", 1000, "request podcast directory"},
        {"not an address", 1000, "request podcast directory"},
    };
    for (const auto& c : cases) {
        auto result = directory_get(c.address, c.cap);
        ASSERT_FALSE(result) << c.address;
        EXPECT_EQ(result.error().contexts().back(), c.context) << result.error().to_string();
        EXPECT_EQ(is_unreachable(result.error()), c.unreachable) << c.address;
    }
    // Offline, a chart says so by its condition, through every phrase added above the request.
    AppleDirectory offline;
    offline.base_url = "http://127.0.0.1:1";
    // The chart code adds its own context to the error, and the condition must still be found
    // beneath it.
    const auto chart = offline.top_shows("us", std::nullopt, 10);
    ASSERT_FALSE(chart.has_value());
    EXPECT_TRUE(is_unreachable(chart.error())) << chart.error().to_string();
    EXPECT_EQ(directory_get(server.url("/missing"), 1000).error().to_string(),
              "request podcast directory: HTTP status 404");
}

// A directory worker is detached: the window may quit while it still asks. What it reads must
// outlive the process's static objects, or the exit reads freed memory (the sanitizers abort).
TEST(DirectoryGetDeathTest, AWorkerStillAskingWhileTheProcessExitsReadsNothingFreed) {
    // The statement runs in a child process, whose exit status is what counts. The counter is
    // allocated and never freed, because the detached thread goes on using it during the exit.
    // Waiting for three finished requests makes sure that the thread is in the middle of its work
    // when `std::exit` destroys the static objects.
    EXPECT_EXIT(
        {
            auto* asked = new std::atomic<int>(0);
            std::thread([asked] {
                // Has no end of its own: only the end of the process stops it.
                for (;;) {
                    (void)directory_get("http://127.0.0.1:1/", 1000);
                    asked->fetch_add(1);
                }
            }).detach();
            while (asked->load() < 3)
                std::this_thread::yield();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(DirectorySearchWorker, SendsOneResultWithTheQueryAsGivenAndDropsItWhenNobodyWaits) {
    FakeDirectory directory(kTwoPodcasts);
    AppleDirectory apple;
    apple.base_url = directory.url("");
    auto [sender, receiver] = base::channel<DirectorySearchResult>();
    // The join comes first because `try_recv` does not wait for a result still on its way.
    std::thread(directory_search_worker, std::move(sender), apple, " gruber ", 3u, true).join();
    const auto result = receiver.try_recv();
    ASSERT_TRUE(result);
    // The query comes back with its blanks, although the request itself uses the trimmed term, so
    // a receiver can compare it with what it handed in.
    EXPECT_EQ(result->query, " gruber ");
    EXPECT_EQ(result->generation, 3u);
    EXPECT_TRUE(result->explicit_search);
    ASSERT_TRUE(result->outcome);
    EXPECT_EQ(result->outcome->size(), 2u);
    // One search sends one result and nothing after it.
    EXPECT_FALSE(receiver.try_recv());

    auto [live_sender, live_receiver] = base::channel<DirectorySearchResult>();
    // A term refused without a request still gives a result, so the receiver hears of every
    // search.
    directory_search_worker(std::move(live_sender), apple, " ", 4, false);
    const auto blank = live_receiver.try_recv();
    ASSERT_TRUE(blank);
    EXPECT_FALSE(blank->explicit_search);
    ASSERT_FALSE(blank->outcome);
    EXPECT_EQ(blank->outcome.error().to_string(), "search query must not be empty");

    // The receiver is moved into a block and destroyed at its end, before the worker starts.
    auto [orphan_sender, orphan_receiver] = base::channel<DirectorySearchResult>();
    { auto gone = std::move(orphan_receiver); }
    // There is nothing to check afterwards: the worker has to finish and return although its
    // result can no longer be delivered.
    directory_search_worker(std::move(orphan_sender), apple, "gruber", 5, false);
}

}  // namespace
}  // namespace quillora::core::directory
