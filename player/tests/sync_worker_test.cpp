// The sync worker over several libraries of a device against the loopback sync server and a
// loopback feed server: which libraries it syncs, the shows it imports for libraries not shown,
// and what the sync gate learns.

#include "quillora/player/sync_worker.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include "quillora/base/testing/helpers.hpp"
#include "quillora/base/testing/http_server.hpp"
#include "quillora/core/lock.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/sync/testing/sync_server.hpp"

namespace quillora::player {
namespace {

namespace fs = std::filesystem;
using base::testing::must;
using core::sync_client::FileTokenStore;
using core::sync_client::SyncErrorKind;
using sync::testing::SyncServer;

class FakeClock final : public GateClock {
  public:
    TimePoint now() override { return now_; }
    void wait(std::condition_variable&, std::unique_lock<std::mutex>&, Duration timeout) override {
        now_ += timeout;
    }
    void advance(Duration by) { now_ += by; }

  private:
    TimePoint now_{std::chrono::hours(1)};
};

constexpr const char* kRss = R"(<?xml version="1.0"?>
<rss version="2.0"><channel><title>Fetched show</title>
<item><title>One</title><guid>one</guid><enclosure url="https://cdn.example.com/one.mp3" type="audio/mpeg" length="1"/></item>
</channel></rss>)";

// A device with three libraries on one account, none signed in yet.
struct Device {
    Device() {
        for (const char* name : {"a.sqlite", "b.sqlite", "c.sqlite"}) {
            databases.push_back(dir / name);
            (void)must(core::Store::open(databases.back()));
        }
    }

    core::Store open(std::size_t n) { return must(core::Store::open(databases[n])); }
    void sign_in(std::size_t n, std::optional<std::string> library = std::nullopt) {
        core::Store store = open(n);
        must(store.sync_sign_in(server.url(), server.issue_code(std::move(library)), tokens,
                                databases[n], "pc"));
    }
    std::string token(std::size_t n) { return *must(tokens.get(databases[n])); }
    // Requests the server received with library n's token.
    std::size_t requests_of(std::size_t n, std::string_view method, std::string_view path) {
        const std::string bearer = "Bearer " + token(n);
        std::size_t count = 0;
        for (const auto& request : server.requests())
            count +=
                request.authorization == bearer && request.method == method && request.path == path
                    ? 1
                    : 0;
        return count;
    }
    SyncResult run(std::size_t current) {
        std::vector<SyncLibrary> libraries;
        for (std::size_t n = 0; n < databases.size(); ++n)
            libraries.push_back(SyncLibrary{databases[n], n == current});
        auto [tx, rx] = base::channel<SyncResult>();
        gate->begin_sync();
        sync_worker(tx, libraries, gate, std::make_shared<FileTokenStore>());
        auto result = rx.try_recv();
        EXPECT_TRUE(result);
        return result ? std::move(*result) : SyncResult{};
    }

    base::testing::TempDir dir;
    std::vector<fs::path> databases;
    SyncServer server;
    FileTokenStore tokens;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<SyncGate> gate = std::make_shared<SyncGate>(true, clock);
};

TEST(SyncWorker, SyncsTheSignedInLibrariesThatNoOtherProcessHolds) {
    Device device;
    device.sign_in(1);
    device.sign_in(2);
    // Library 2 is open in another process.
    auto held = core::LibraryLock::acquire(device.databases[2], "other");
    ASSERT_TRUE(held);

    const SyncResult result = device.run(0);
    EXPECT_EQ(result.report, core::SyncReport{});
    EXPECT_EQ(device.requests_of(1, "GET", "/v1/ops"), 1u);
    EXPECT_EQ(device.requests_of(2, "GET", "/v1/ops"), 0u);
    // The current library was not synced: the gate records a success.
    EXPECT_FALSE(device.gate->needs_sync());
    // Its lock is released after the pass.
    EXPECT_TRUE(core::LibraryLock::acquire(device.databases[1], "test"));
}

// A library whose file is gone (its whole folder with it) is not made again, empty, by syncing
// it; the others are synced.
TEST(SyncWorker, ALibraryWhoseFileIsGoneIsNotMadeAgain) {
    Device device;
    device.sign_in(1);
    const fs::path gone = device.dir / "gone" / "library.sqlite";
    device.databases.push_back(gone);
    device.run(0);
    EXPECT_EQ(device.requests_of(1, "GET", "/v1/ops"), 1u);
    EXPECT_FALSE(fs::exists(device.dir / "gone"));
}

TEST(SyncWorker, TheCurrentLibrarysFailureSetsTheGate) {
    struct Case {
        std::string name;
        std::function<void(Device&)> fail;
        SyncErrorKind kind;
        bool retries_later;
    };
    const std::vector<Case> cases = {
        {"unreachable", [](Device& d) { d.server.stop(); }, SyncErrorKind::Network, true},
        {"signed out", [](Device& d) { d.server.revoke(*d.open(0).sync_device_id().value()); },
         SyncErrorKind::SignedOut, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        device.sign_in(0);
        c.fail(device);
        const SyncResult result = device.run(0);
        ASSERT_TRUE(result.report.error);
        EXPECT_EQ(result.report.error->kind, c.kind);
        EXPECT_EQ(result.report.error->retry_after_seconds, 5u);

        device.clock->advance(std::chrono::milliseconds(4900));
        EXPECT_FALSE(device.gate->needs_sync());
        device.clock->advance(std::chrono::seconds(60));
        EXPECT_EQ(device.gate->needs_sync(), c.retries_later);
        EXPECT_EQ(device.tokens.has_token(device.databases[0]), c.retries_later);
    }
}

TEST(SyncWorker, ImportsTheShowsOfOtherLibrariesAndSyncsThemAgain) {
    base::testing::HttpServer feeds([](httplib::Server& server) {
        server.Get("/good.xml", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kRss, "application/rss+xml");
        });
    });
    Device device;
    device.sign_in(0);
    device.sign_in(1);
    // Library 2 belongs to another library of the account, which has no shows.
    device.sign_in(2, device.server.add_library("Other"));
    // The window's library has two shows; the feed server knows only one.
    {
        core::Store store = device.open(0);
        feed::FeedDocument document;
        document.title = "Subscribed show";
        must(store.import_feed(feeds.url("/good.xml"), document));
        must(store.import_feed(feeds.url("/gone.xml"), document));
    }

    const SyncResult result = device.run(0);
    ASSERT_FALSE(result.report.error) << result.report.error->message;
    EXPECT_TRUE(result.report.shows_to_fetch.empty());

    // Library 1 imported what it could fetch, with its synced state, and keeps the other to
    // fetch.
    core::Store other = device.open(1);
    const auto left = must(other.shows_to_fetch());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].show, feeds.url("/gone.xml"));
    const auto subscriptions = must(other.list_subscriptions(core::SubscriptionOrder::Title));
    ASSERT_EQ(subscriptions.size(), 1u);
    EXPECT_EQ(subscriptions[0].title, "Fetched show");
    EXPECT_NE(must(other.sync_meta_value("cursor")), "0");
    // Synced a second time after the import (each pass pulls once); the library without shows
    // once.
    EXPECT_EQ(device.requests_of(1, "GET", "/v1/ops"), 2u);
    EXPECT_EQ(device.requests_of(2, "GET", "/v1/ops"), 1u);
    EXPECT_EQ(device.requests_of(0, "GET", "/v1/ops"), 1u);
}

}  // namespace
}  // namespace quillora::player
