#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "artwork_support.hpp"
#include "library_support.hpp"
#include "quillora/base/testing/http_server.hpp"
#include "quillora/core/artwork/artwork.hpp"
#include "quillora/core/artwork/pass.hpp"

namespace quillora::core {
namespace {

namespace fs = std::filesystem;
using artwork::ArtworkCursor;
using artwork::ArtworkFailure;
using artwork::ArtworkPage;
using artwork::ArtworkPassRequest;
using testing::image_bytes;
using testing::must;
using testing::write_bytes;

// A library, its media directory, and an artwork server whose "/art/{name}" answers a small PNG
// ("/art/missing" a 404). A hook runs inside the server before it answers.
class ArtworkPass : public ::testing::Test {
  protected:
    testing::Library library_;
    fs::path media_ = library_.dir() / "media";
    fs::path artwork_dir_ = library_.dir() / "artwork";
    std::string png_ = image_bytes(200, 150, ".png");  // gets one variant, 128
    std::atomic<int> requests_{0};
    // Until set, "/art/missing" answers 404.
    std::atomic<bool> missing_found_{false};
    std::mutex hook_mutex_;
    std::function<void(const std::string&)> hook_;
    base::testing::HttpServer server_{[this](httplib::Server& s) {
        s.Get("/art/(.+)", [this](const httplib::Request& request, httplib::Response& response) {
            ++requests_;
            const std::string name = request.matches[1];
            {
                std::lock_guard lock(hook_mutex_);
                if (hook_) hook_(name);
            }
            if (name == "missing" && !missing_found_) {
                response.status = 404;
                return;
            }
            response.set_content(png_, "image/png");
        });
    }};

    std::string art(const std::string& name) { return server_.url("/art/" + name); }

    void add_show(const std::string& id, const std::optional<std::string>& artwork_url) {
        must(library_.db().execute(
            "INSERT INTO subscriptions (id, feed_url, title, artwork_url) VALUES (?1, ?2, ?1, ?3)",
            id, "https://feeds.example.com/" + id, artwork_url));
    }
    void add_episode(const std::string& id, const std::string& show,
                     const std::optional<std::string>& artwork_url) {
        must(library_.db().execute(
            "INSERT INTO episodes (id, subscription_id, publisher_id, title, enclosure_url, "
            "artwork_url) VALUES (?1, ?2, ?1, ?1, 'https://cdn.example.com/a.mp3', ?3)",
            id, show, artwork_url));
    }

    base::Result<ArtworkPage> pass(std::size_t limit = 8,
                                   std::optional<ArtworkCursor> cursor = std::nullopt) {
        return artwork::artwork_pass(library_.store(), media_, std::nullopt,
                                     ArtworkPassRequest{std::move(cursor), limit});
    }

    std::optional<std::string> cached(const std::string& url) {
        return must(artwork::cached_artwork_path(library_.db(), url));
    }

    // File names in the artwork directory, sorted.
    std::vector<std::string> artwork_files() {
        std::vector<std::string> names;
        if (!fs::exists(artwork_dir_)) return names;
        for (const auto& entry : fs::directory_iterator(artwork_dir_)) {
            names.push_back(entry.path().filename());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(ArtworkPass, LimitAndCursorScopeAreChecked) {
    for (std::size_t limit : {0u, 33u}) {
        auto page = pass(limit);
        ASSERT_FALSE(page);
        EXPECT_EQ(page.error().to_string(), "artwork batch limit must be between 1 and 32");
    }
    for (std::size_t limit : {1u, 32u})
        EXPECT_TRUE(pass(limit)) << limit;

    const ArtworkCursor episode_cursor{std::vector<std::string>{"a"}, {}, {}, false};
    const struct {
        artwork::ArtworkScope scope;
        ArtworkCursor cursor;
    } mismatches[] = {
        {std::nullopt, episode_cursor},
        {std::vector<std::string>{"b"}, episode_cursor},
        {std::vector<std::string>{"a", "b"}, episode_cursor},
        {std::vector<std::string>{"a"}, ArtworkCursor{}},
    };
    for (const auto& m : mismatches) {
        auto page = artwork::artwork_pass(library_.store(), media_, m.scope,
                                          ArtworkPassRequest{m.cursor, 8});
        ASSERT_FALSE(page);
        EXPECT_EQ(page.error().to_string(),
                  "artwork cursor belongs to a different scope or episode-ID set");
    }
}

TEST_F(ArtworkPass, PagesThroughShowArtworkThenCleansUp) {
    // Nine distinct addresses; two shows share the last one.
    std::vector<std::string> urls;
    for (int i = 1; i <= 9; ++i) {
        urls.push_back(art(fmt::format("{}.png", i)));
        add_show(fmt::format("show-{}", i), urls.back());
    }
    add_show("show-twin", urls.back());
    add_show("show-without", std::nullopt);

    const ArtworkPage first = must(pass());
    EXPECT_EQ(first.downloaded, 8u);
    EXPECT_EQ(first.variants_created, 8u);
    EXPECT_TRUE(first.failures.empty());
    ASSERT_TRUE(first.more);
    ASSERT_TRUE(first.next);
    EXPECT_EQ(first.next->after_url, urls[7]);
    EXPECT_FALSE(first.next->urls_done);
    // The shows whose artwork the page changed, for the lists to read again.
    EXPECT_EQ(first.changed_show_ids,
              (std::vector<std::string>{"show-1", "show-2", "show-3", "show-4", "show-5", "show-6",
                                        "show-7", "show-8"}));

    // An orphaned file waits for the clean-up that follows the last address.
    write_bytes(artwork_dir_ / "old.png", "old");
    must(library_.db().execute("INSERT INTO pending_file_deletions (path) VALUES (?1)",
                               (artwork_dir_ / "old.png").native()));

    const ArtworkPage second = must(pass(8, first.next));
    EXPECT_EQ(second.downloaded, 1u);
    EXPECT_EQ(second.changed_show_ids, (std::vector<std::string>{"show-9", "show-twin"}));
    EXPECT_FALSE(second.more);
    EXPECT_FALSE(second.next);
    EXPECT_TRUE(second.cleanup_failures.empty());
    EXPECT_FALSE(fs::exists(artwork_dir_ / "old.png"));

    EXPECT_EQ(requests_, 9);
    EXPECT_EQ(library_.count("artwork_cache"), 9);
    EXPECT_EQ(artwork_files().size(), 18u);  // nine files and their 128 variants
    for (const std::string& url : urls) {
        const auto path = cached(url);
        ASSERT_TRUE(path) << url;
        EXPECT_EQ(fs::path(*path).parent_path(), fs::canonical(artwork_dir_));
        EXPECT_TRUE(artwork::is_valid_cached_artwork(*path));
        EXPECT_TRUE(fs::path(*path).filename().native().ends_with(".png"));
    }
}

TEST_F(ArtworkPass, AsManyAddressesAsTheLimitFinishInOneCall) {
    for (int i = 1; i <= 8; ++i)
        add_show(fmt::format("show-{}", i), art(fmt::format("{}.png", i)));
    const ArtworkPage page = must(pass());
    EXPECT_EQ(page.downloaded, 8u);
    EXPECT_FALSE(page.more);
}

TEST_F(ArtworkPass, ValidCachedFilesOnlyGetTheirMissingVariants) {
    const std::string url = art("big.png");
    add_show("show", url);
    const fs::path file = artwork_dir_ / "kept.png";
    write_bytes(file, image_bytes(1400, 1400, ".png"));
    must(artwork::ensure_variants(file));
    fs::remove(artwork::variant_path(file, 256));
    must(library_.db().execute("INSERT INTO artwork_cache (url, path) VALUES (?1, ?2)", url,
                               file.native()));

    const ArtworkPage page = must(pass());
    EXPECT_EQ(page.kept, 1u);
    EXPECT_EQ(page.variants_created, 1u);
    EXPECT_EQ(page.downloaded, 0u);
    EXPECT_EQ(page.changed_show_ids, std::vector<std::string>{});
    EXPECT_EQ(requests_, 0);
    EXPECT_TRUE(fs::exists(artwork::variant_path(file, 256)));
}

TEST_F(ArtworkPass, BrokenCachedFileIsReplacedAndItsFileRemoved) {
    const std::string url = art("cover.png");
    add_show("show", url);
    const fs::path old = artwork_dir_ / "broken.png";
    write_bytes(old, "");
    must(library_.db().execute("INSERT INTO artwork_cache (url, path) VALUES (?1, ?2)", url,
                               old.native()));

    const ArtworkPage page = must(pass());
    EXPECT_EQ(page.downloaded, 1u);
    const auto path = cached(url);
    ASSERT_TRUE(path);
    EXPECT_NE(*path, old.native());
    EXPECT_TRUE(artwork::is_valid_cached_artwork(*path));
    // The old file went through the pending deletions, cleaned in the same call.
    EXPECT_FALSE(fs::exists(old));
    EXPECT_EQ(library_.count("pending_file_deletions"), 0);
}

TEST_F(ArtworkPass, FailingAddressesAreListedAndThePassGoesOn) {
    add_show("a", "ftp://files.example.com/a.png");
    add_show("b", art("missing"));
    add_show("c", art("fine.png"));
    const ArtworkPage page = must(pass());
    EXPECT_EQ(page.downloaded, 1u);
    const std::vector<ArtworkFailure> expected{
        {"ftp://files.example.com/a.png", "only HTTP and HTTPS feed/media URLs are supported"},
        {art("missing"), "download artwork: HTTP status 404"},
    };
    // Failures come in address order: "ftp:" sorts before "http:".
    EXPECT_EQ(page.failures, expected);
    EXPECT_EQ(page.changed_show_ids, std::vector<std::string>{"c"});
    EXPECT_EQ(artwork_files().size(), 2u);
}

// A cover that failed is not asked for again until the back-off stored with its failure has run
// out, in this store or in one opened later; each failure in a row doubles the back-off, and a
// cover that arrives forgets it. A pass that only finds what it found before changes nothing.
TEST_F(ArtworkPass, AFailedAddressIsAskedForAgainOnlyAfterItsBackOff) {
    add_show("b", art("missing"));
    add_show("c", art("fine.png"));
    const ArtworkPage first = must(pass());
    EXPECT_EQ(requests_, 2);
    EXPECT_EQ(first.failures.size(), 1u);
    EXPECT_TRUE(first.changed_anything());
    const auto back_off = [&] {
        return library_.rows(
            "SELECT failures, error, "
            "retry_at > strftime('%Y-%m-%dT%H:%M:%fZ', 'now', "
            "'+' || (1800 * (1 << (failures - 1))) || ' seconds'), "
            "retry_at <= strftime('%Y-%m-%dT%H:%M:%fZ', 'now', "
            "'+' || (3600 * (1 << (failures - 1))) || ' seconds') "
            "FROM artwork_failures");
    };
    const std::vector<std::string> first_failure{"1", "download artwork: HTTP status 404", "1",
                                                 "1"};
    EXPECT_EQ(back_off(), std::vector<std::vector<std::string>>{first_failure});

    for (int restart = 0; restart < 2; ++restart) {
        Store later = must(Store::open(library_.path()));
        Store& store = restart == 0 ? library_.store() : later;
        const ArtworkPage again = must(artwork::artwork_pass(store, media_, std::nullopt,
                                                             ArtworkPassRequest{std::nullopt, 8}));
        EXPECT_EQ(requests_, 2) << restart;
        EXPECT_EQ(again.waiting, 1u);
        EXPECT_EQ(again.kept, 1u);
        EXPECT_TRUE(again.failures.empty());
        EXPECT_FALSE(again.changed_anything());
    }

    // Once the back-off has run out it is asked for again, and fails for twice as long.
    const std::string run_out =
        "UPDATE artwork_failures SET retry_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 second')";
    must(library_.db().execute(run_out));
    EXPECT_EQ(must(pass()).failures.size(), 1u);
    EXPECT_EQ(requests_, 3);
    EXPECT_EQ(back_off(), (std::vector<std::vector<std::string>>{
                              {"2", "download artwork: HTTP status 404", "1", "1"}}));

    missing_found_ = true;
    must(library_.db().execute(run_out));
    const ArtworkPage found = must(pass());
    EXPECT_EQ(requests_, 4);
    EXPECT_EQ(found.downloaded, 1u);
    EXPECT_TRUE(cached(art("missing")));
    EXPECT_EQ(library_.count("artwork_failures"), 0);
}

// The failed downloads of a page are stored together, each with a back-off of its own; when they
// cannot be stored, each one's failure says so and the stored back-offs stay as they were.
TEST_F(ArtworkPass, ThePagesFailedDownloadsAreStoredEachWithItsBackOff) {
    const std::vector<std::string> gone = {server_.url("/gone/a"), server_.url("/gone/b"),
                                           server_.url("/gone/c")};
    for (std::size_t i = 0; i < gone.size(); ++i)
        add_show("gone" + std::to_string(i), gone[i]);
    add_show("fine", art("fine.png"));
    const auto stored = [&] {
        return library_.rows("SELECT url, failures FROM artwork_failures ORDER BY url");
    };
    const std::vector<std::vector<std::string>> once = {
        {gone[0], "1"}, {gone[1], "1"}, {gone[2], "1"}};

    const ArtworkPage first = must(pass());
    EXPECT_EQ(first.failures.size(), 3u);
    EXPECT_EQ(first.downloaded, 1u);
    EXPECT_EQ(stored(), once);
    const ArtworkPage waiting = must(pass());
    EXPECT_EQ(waiting.waiting, 3u);
    EXPECT_TRUE(waiting.failures.empty());

    must(
        library_.db().execute("UPDATE artwork_failures SET retry_at = "
                              "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 second')"));
    must(library_.db().execute_batch(
        "CREATE TRIGGER refuse_failures BEFORE UPDATE ON artwork_failures "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    const ArtworkPage refused = must(pass());
    ASSERT_EQ(refused.failures.size(), 3u);
    for (const ArtworkFailure& failure : refused.failures) {
        EXPECT_EQ(failure.error.rfind("record artwork failure: ", 0), 0u) << failure.error;
        EXPECT_NE(failure.error.find("refused"), std::string::npos) << failure.error;
    }
    EXPECT_EQ(stored(), once);
}

// The failure of an address that nothing names any more goes with the prune of the cache.
TEST_F(ArtworkPass, FailuresOfUnnamedAddressesArePruned) {
    add_show("b", art("missing"));
    must(pass());
    EXPECT_EQ(library_.count("artwork_failures"), 1);
    must(library_.db().execute("UPDATE subscriptions SET artwork_url = NULL"));
    must(artwork::prune_artwork_cache(library_.store()));
    EXPECT_EQ(library_.count("artwork_failures"), 0);
}

TEST_F(ArtworkPass, ChangesWhileDownloadingWin) {
    const std::string dropped = art("dropped.png");
    const std::string raced = art("raced.png");
    add_show("dropped", dropped);
    add_show("raced", raced);
    const fs::path other = library_.dir() / "elsewhere.png";
    write_bytes(other, image_bytes(64, 64, ".png"));
    hook_ = [&](const std::string& name) {
        auto db = testing::raw_connection(library_.path());
        if (name == "dropped.png") {
            // The show is unsubscribed while its artwork downloads.
            must(db.execute("UPDATE subscriptions SET artwork_url = NULL WHERE id = 'dropped'"));
        } else {
            // Another worker caches the address first.
            must(db.execute("INSERT INTO artwork_cache (url, path) VALUES (?1, ?2)", raced,
                            other.native()));
        }
    };

    const ArtworkPage page = must(pass());
    EXPECT_EQ(page.skipped, 1u);
    EXPECT_EQ(page.kept, 1u);
    EXPECT_EQ(page.downloaded, 0u);
    EXPECT_TRUE(page.failures.empty());
    EXPECT_EQ(cached(dropped), std::nullopt);
    EXPECT_EQ(cached(raced), other.native());
    EXPECT_TRUE(artwork_files().empty());  // no download left a file behind
    EXPECT_FALSE(library_.store().in_transaction());
}

TEST_F(ArtworkPass, FailedCommitLeavesNoRowAndNoFile) {
    const std::string url = art("cover.png");
    add_show("show", url);
    // A constraint checked only at commit: every new cache row adds a dangling reference.
    testing::exec(library_.db(), R"sql(
        CREATE TABLE commit_gate (id TEXT PRIMARY KEY);
        CREATE TABLE gated (ref TEXT REFERENCES commit_gate(id) DEFERRABLE INITIALLY DEFERRED);
        CREATE TRIGGER gate_cache AFTER INSERT ON artwork_cache
        BEGIN INSERT INTO gated (ref) VALUES ('nothing'); END;
    )sql");

    const ArtworkPage page = must(pass());
    EXPECT_EQ(page.downloaded, 0u);
    ASSERT_EQ(page.failures.size(), 1u);
    EXPECT_EQ(page.failures[0].url, url);
    EXPECT_NE(page.failures[0].error.find("FOREIGN KEY constraint failed"), std::string::npos)
        << page.failures[0].error;
    EXPECT_EQ(cached(url), std::nullopt);
    EXPECT_TRUE(artwork_files().empty());
    EXPECT_FALSE(library_.store().in_transaction());
}

TEST_F(ArtworkPass, EpisodeSetsCoverOnlyTheirOwnArtwork) {
    add_show("show", art("show.png"));
    add_episode("a", "show", art("a.png"));
    add_episode("b", "show", art("b.png"));
    add_episode("c", "show", art("c.png"));
    add_show("other", std::nullopt);
    add_episode("d", "other", art("a.png"));

    std::vector<std::string> too_many(257, "x");
    auto refused = library_.store().fetch_episode_artwork(media_, too_many, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "at most 256 episode IDs per artwork pass");

    const ArtworkPage first = must(library_.store().fetch_episode_artwork(
        media_, {"b", "a", "b"}, ArtworkPassRequest{std::nullopt, 1}));
    ASSERT_TRUE(first.next);
    EXPECT_EQ(first.next->episode_ids, (std::vector<std::string>{"a", "b"}));
    const ArtworkPage second = must(library_.store().fetch_episode_artwork(
        media_, {"a", "b"}, ArtworkPassRequest{first.next, 1}));
    EXPECT_EQ(first.downloaded + second.downloaded, 2u);
    // An episode's own artwork changes its show's rows, and those of every show naming it.
    EXPECT_EQ(first.changed_show_ids, (std::vector<std::string>{"other", "show"}));
    EXPECT_EQ(second.changed_show_ids, std::vector<std::string>{"show"});
    EXPECT_TRUE(cached(art("a.png")));
    EXPECT_TRUE(cached(art("b.png")));
    EXPECT_FALSE(cached(art("c.png")));
    EXPECT_FALSE(cached(art("show.png")));

    EXPECT_TRUE(must(
        artwork::artwork_url_in_scope(std::vector<std::string>{"c"}, library_.db(), art("c.png"))));
    EXPECT_FALSE(must(
        artwork::artwork_url_in_scope(std::vector<std::string>{"a"}, library_.db(), art("c.png"))));
    EXPECT_TRUE(must(artwork::artwork_url_in_scope(std::nullopt, library_.db(), art("show.png"))));
}

// The worker runs each page asked for and answers each, in order, with one store: open between
// the pages of a pass, closed once no page came for a while and opened again for the next, and
// gone with the worker when no page can come any more. The worker opens the library through a
// link: once the link is gone, only a store still open can run a page.
TEST_F(ArtworkPass, TheWorkerRunsEveryPageWithOneStoreClosedWhenIdle) {
    add_show("show", art("show.png"));
    add_show("other", art("other.png"));
    add_episode("a", "show", art("a.png"));
    const fs::path link = library_.dir() / "link.sqlite";
    fs::create_symlink(library_.path(), link);
    auto [pages, page_receiver] = base::channel<artwork::ArtworkPageRequest>();
    auto [sender, results] = base::channel<artwork::ArtworkPassResult>();
    std::thread worker(artwork::artwork_worker, link, media_, std::move(page_receiver),
                       std::move(sender), std::chrono::milliseconds(50));
    const auto run = [&pages = pages, &results = results](artwork::ArtworkPageRequest page) {
        EXPECT_TRUE(pages.send(std::move(page)));
        auto result = results.recv_for(std::chrono::seconds(20));
        EXPECT_TRUE(result) << "a page unanswered";
        return result ? std::move(*result) : artwork::ArtworkPassResult{{}, base::Error("none")};
    };

    // A pass over every show, a page of one address at a time.
    auto first = run({std::nullopt, ArtworkPassRequest{std::nullopt, 1}});
    ASSERT_TRUE(first.outcome) << first.outcome.error().to_string();
    EXPECT_EQ(first.outcome->downloaded, 1u);
    ASSERT_TRUE(first.outcome->next);
    fs::remove(link);
    auto second = run({std::nullopt, ArtworkPassRequest{first.outcome->next, 1}});
    ASSERT_TRUE(second.outcome) << "the store stays open between pages: "
                                << second.outcome.error().to_string();
    EXPECT_EQ(second.outcome->downloaded, 1u);
    EXPECT_TRUE(cached(art("other.png")));
    EXPECT_TRUE(cached(art("show.png")));

    // Idle: the store is closed, and the next page opens the library again.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto after_idle = run({std::vector<std::string>{"a"}, ArtworkPassRequest{}});
    EXPECT_EQ(after_idle.episode_ids, (std::vector<std::string>{"a"}));
    ASSERT_FALSE(after_idle.outcome) << "closed when idle";
    EXPECT_EQ(after_idle.outcome.error().contexts().back(), "open podcast database");
    fs::create_symlink(library_.path(), link);
    auto episodes = run({std::vector<std::string>{"a"}, ArtworkPassRequest{}});
    ASSERT_TRUE(episodes.outcome) << episodes.outcome.error().to_string();
    EXPECT_EQ(episodes.outcome->downloaded, 1u);

    // The pass ends: the worker does too.
    { auto ended = std::move(pages); }
    worker.join();
    EXPECT_FALSE(results.try_recv());
}

// A library that cannot be opened fails each page with the reason, and the worker goes on.
TEST_F(ArtworkPass, TheWorkerTellsEachPageThatTheLibraryCannotBeOpened) {
    auto [pages, page_receiver] = base::channel<artwork::ArtworkPageRequest>();
    auto [sender, results] = base::channel<artwork::ArtworkPassResult>();
    std::thread worker(artwork::artwork_worker, library_.dir() / "no" / "such.sqlite", media_,
                       std::move(page_receiver), std::move(sender), artwork::kArtworkStoreIdle);
    ASSERT_TRUE(pages.send({std::nullopt, ArtworkPassRequest{}}));
    ASSERT_TRUE(pages.send({std::vector<std::string>{"a"}, ArtworkPassRequest{}}));
    { auto ended = std::move(pages); }
    worker.join();
    for (const bool episodes : {false, true}) {
        auto result = results.try_recv();
        ASSERT_TRUE(result) << episodes;
        EXPECT_EQ(result->episode_ids.has_value(), episodes);
        ASSERT_FALSE(result->outcome);
        EXPECT_EQ(result->outcome.error().contexts().back(), "open podcast database");
    }
    EXPECT_FALSE(results.try_recv());
}

}  // namespace
}  // namespace quillora::core
