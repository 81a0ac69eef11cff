// Pairing the libraries of a device with the libraries of the sync account on the loopback sync
// server: by stored id, the account's default, name, or a new server library.

#include "quillora/core/libraries/pairing.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "quillora/sync/testing/sync_server.hpp"
#include "support.hpp"

namespace quillora::core {
namespace {

namespace fs = std::filesystem;
using sync::testing::SyncServer;
using sync_client::FileTokenStore;
using testing::must;

// A device with its original library at {dir}/quillora.sqlite and a second library "Work", and
// an account whose default library is "Home".
struct Device {
  public:
    Device() {
        LibraryRegistry registry = must(LibraryRegistry::load_or_create(base_database));
        work = must(registry.create("Work"));
    }

    LibraryRegistry load() { return must(LibraryRegistry::load_or_create(base_database)); }
    SyncStatus status(const fs::path& database) {
        Store store = must(Store::open(database));
        return must(store.sync_status(tokens, database));
    }
    // Signs the original library in with credentials that name no server library.
    void sign_in_original_without_library() {
        const SyncServer::Enrolment device = server.enroll("laptop");
        Store store = must(Store::open(base_database));
        must(store.sync_adopt_credentials(
            server.url(),
            sync_client::DeviceCredentials{device.device_id, device.token, std::nullopt,
                                           std::nullopt},
            tokens, base_database));
    }
    std::vector<std::string> server_names() {
        std::vector<std::string> names;
        const auto token = must(tokens.get(base_database));
        for (const auto& library : must(sync_client::fetch_server_libraries(server.url(), *token)))
            names.push_back(library.name);
        return names;
    }

    testing::TempDir dir;
    const fs::path base_database = dir / "quillora.sqlite";
    LibraryEntry work;
    SyncServer server{"Home"};
    FileTokenStore tokens;
};

TEST(Pairing, LinksTheOriginalToTheDefaultAndOthersByNameOrANewLibrary) {
    struct Case {
        std::vector<std::string> server_libraries;  // besides "Home"
        std::vector<std::string> names_after;
        std::vector<std::string> server_only;
    };
    for (const Case& c : {Case{{}, {"Home", "Work"}, {}},
                          Case{{"WORK", "Kids"}, {"Home", "WORK", "Kids"}, {"Kids"}}}) {
        SCOPED_TRACE(c.server_libraries.size());
        Device fresh;
        for (const std::string& name : c.server_libraries)
            fresh.server.add_library(name);
        fresh.sign_in_original_without_library();

        LibraryRegistry registry = fresh.load();
        const auto unlinked =
            must(sync_client::pair_libraries(registry, fresh.server.url(), "laptop", fresh.tokens));
        EXPECT_EQ(fresh.server_names(), c.names_after);

        const LibraryRegistry saved = fresh.load();
        ASSERT_EQ(saved.libraries.size(), 2u);
        EXPECT_EQ(saved.libraries[0].server_library_id, fresh.server.default_library_id());
        const SyncStatus work = fresh.status(fresh.work.path);
        EXPECT_TRUE(work.signed_in);
        ASSERT_TRUE(work.library_id);
        EXPECT_EQ(saved.libraries[1].server_library_id, work.library_id);
        EXPECT_NE(work.library_id, fresh.server.default_library_id());
        EXPECT_EQ(work.library_name, c.names_after[1]);

        std::vector<std::string> server_only;
        for (const ServerLibraryRef& library : saved.server_only)
            server_only.push_back(library.name);
        EXPECT_EQ(server_only, c.server_only);
        ASSERT_EQ(unlinked.size(), c.server_only.size());
        // Pairing again changes nothing.
        LibraryRegistry again = fresh.load();
        EXPECT_EQ(
            must(sync_client::pair_libraries(again, fresh.server.url(), "laptop", fresh.tokens)),
            unlinked);
        EXPECT_EQ(fresh.load().libraries, saved.libraries);
    }
}

TEST(Pairing, ALibraryKeepsTheServerLibraryItWasLinkedTo) {
    Device d;
    const std::string kids = d.server.add_library("Kids");
    d.server.add_library("Work");
    // Signed in through a code: its status names the default library.
    {
        Store store = must(Store::open(d.base_database));
        must(store.sync_sign_in(d.server.url(), d.server.issue_code(), d.tokens, d.base_database,
                                "a"));
    }
    // The other library remembers "Kids" from an earlier sign-in, though signed out since.
    {
        Store store = must(Store::open(d.work.path));
        must(store.set_sync_meta_value(sync_meta::library_id, kids));
    }
    LibraryRegistry registry = d.load();
    const auto unlinked =
        must(sync_client::pair_libraries(registry, d.server.url(), "a", d.tokens));
    EXPECT_EQ(d.status(d.work.path).library_id, kids);
    EXPECT_EQ(d.load().libraries[1].server_library_id, kids);
    ASSERT_EQ(unlinked.size(), 1u);
    EXPECT_EQ(unlinked[0].name, "Work");
}

TEST(Pairing, NeedsOneSignedInLibraryAndADefaultServerLibrary) {
    Device d;
    LibraryRegistry registry = d.load();
    auto refused = sync_client::pair_libraries(registry, d.server.url(), "a", d.tokens);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "no library on this device is signed in; sign in once first");
    EXPECT_TRUE(d.server.requests().empty());

    d.sign_in_original_without_library();
    d.server.answer("GET", "/v1/libraries",
                    SyncServer::Canned::json(200, R"({"libraries": [{"id": "x", "name": "X"}]})"));
    refused = sync_client::pair_libraries(registry, d.server.url(), "a", d.tokens);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "server account has no default library");
    EXPECT_FALSE(d.status(d.work.path).signed_in);
}

// The libraries a server lists and none here is linked to are kept up to a count and a size, in
// the server's order, so that the registry stays a file the next start reads.
TEST(Pairing, TheServerOnlyLibrariesKeptAreBounded) {
    const auto server_only_ids = [](const LibraryRegistry& registry) {
        std::vector<std::string> ids;
        for (const ServerLibraryRef& library : registry.server_only)
            ids.push_back(library.id);
        return ids;
    };
    {
        Device d;
        std::vector<std::string> listed;
        for (int n = 0; n < 1200; ++n)
            listed.push_back(d.server.add_library(fmt::format("L{:04}", n)));
        d.sign_in_original_without_library();
        LibraryRegistry registry = d.load();
        const auto unlinked =
            must(sync_client::pair_libraries(registry, d.server.url(), "a", d.tokens));
        EXPECT_EQ(unlinked.size(), 1200u);
        const LibraryRegistry started = must(LibraryRegistry::load_at_start(d.base_database));
        listed.resize(sync_client::kMaxServerOnlyLibraries);
        EXPECT_EQ(server_only_ids(started), listed);
    }
    {
        // Long identifiers: the size bound keeps fewer.
        Device d;
        d.sign_in_original_without_library();
        std::string libraries = fmt::format(R"({{"id": "{}", "name": "Home", "is_default": true}})",
                                            d.server.default_library_id());
        std::vector<std::string> listed;
        std::size_t within_bound = 0, bytes = 0;
        for (int n = 0; n < 400; ++n) {
            listed.push_back(fmt::format("{:04}", n) + std::string(2000, 'x'));
            const std::string name = fmt::format("L{}", n);
            libraries += fmt::format(R"(, {{"id": "{}", "name": "{}"}})", listed.back(), name);
            bytes += listed.back().size() + name.size();
            if (bytes <= sync_client::kMaxServerOnlyBytes) ++within_bound;
        }
        d.server.answer("GET", "/v1/libraries",
                        SyncServer::Canned::json(200, R"({"libraries": [)" + libraries + "]}", 1));
        LibraryRegistry registry = d.load();
        EXPECT_EQ(must(sync_client::pair_libraries(registry, d.server.url(), "a", d.tokens)).size(),
                  400u);
        const std::vector<std::string> kept =
            server_only_ids(must(LibraryRegistry::load_at_start(d.base_database)));
        ASSERT_EQ(kept.size(), within_bound);
        ASSERT_LT(within_bound, 400u);
        EXPECT_TRUE(std::equal(kept.begin(), kept.end(), listed.begin()));
    }
}

// What the server lists enters the registry only as text it can keep and show: a library whose id
// is empty or holds control characters is passed over, also where its name is that of a library
// here (which is given a server library of its own), and one whose name is made of control
// characters only is not offered; other names lose their control characters.
TEST(Pairing, KeepsOnlyServerLibrariesWithUsableIdsAndNames) {
    Device d;
    d.sign_in_original_without_library();
    const std::string libraries = fmt::format(
        R"({{"libraries": [{{"id": "{}", "name": "Home", "is_default": true}},)"
        R"( {{"id": "work\u0001", "name": "Work"}},)"
        R"( {{"id": "bad\u0001id", "name": "Bad"}}, {{"id": "", "name": "Empty"}},)"
        R"( {{"id": "tab\tid", "name": "Tab"}}, {{"id": "s-1", "name": "\u0007\u0008 \u009b"}},)"
        R"( {{"id": "s-2", "name": " Kids\u001b[0m "}}]}})",
        d.server.default_library_id());
    d.server.answer("GET", "/v1/libraries", SyncServer::Canned::json(200, libraries, 1));
    LibraryRegistry registry = d.load();
    const auto unlinked =
        must(sync_client::pair_libraries(registry, d.server.url(), "a", d.tokens));
    ASSERT_EQ(unlinked.size(), 1u);
    EXPECT_EQ(unlinked[0].id, "s-2");
    const LibraryRegistry saved = d.load();
    EXPECT_EQ(saved.server_only, (std::vector<ServerLibraryRef>{{"s-2", "Kids[0m"}}));
    const auto work = std::find_if(saved.libraries.begin(), saved.libraries.end(),
                                   [&](const LibraryEntry& e) { return e.id == d.work.id; });
    ASSERT_NE(work, saved.libraries.end());
    ASSERT_TRUE(work->server_library_id);
    EXPECT_TRUE(is_usable_server_library_id(*work->server_library_id)) << *work->server_library_id;
    EXPECT_EQ(d.server_names(), (std::vector<std::string>{"Home", "Work"}));
}

TEST(Pairing, TheWorkerPairsAndReports) {
    Device d;
    d.sign_in_original_without_library();
    auto [tx, rx] = base::channel<base::Result<PairingReport>>();
    library_pairing_worker(d.base_database, d.server.url(), tx,
                           std::make_shared<sync_client::FileTokenStore>());
    const auto first = rx.recv();
    ASSERT_TRUE(first);
    ASSERT_TRUE(*first) << first->error().to_string();
    EXPECT_FALSE((*first)->notice);
    EXPECT_TRUE(d.status(d.work.path).signed_in);

    // A server list past the registry's bound: the report says what was kept.
    for (std::size_t n = 0; n <= sync_client::kMaxServerOnlyLibraries; ++n)
        (void)d.server.add_library(fmt::format("L{:04}", n));
    library_pairing_worker(d.base_database, d.server.url(), tx,
                           std::make_shared<sync_client::FileTokenStore>());
    const auto bounded = rx.recv();
    ASSERT_TRUE(bounded && *bounded) << (*bounded).error().to_string();
    EXPECT_EQ((*bounded)->notice,
              fmt::format("The sync server lists {} libraries that no library here is linked to; "
                          "only the first {} are kept.",
                          sync_client::kMaxServerOnlyLibraries + 1,
                          sync_client::kMaxServerOnlyLibraries));

    library_pairing_worker(d.base_database, "ftp://nowhere", tx,
                           std::make_shared<sync_client::FileTokenStore>());
    const auto second = rx.recv();
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
}

}  // namespace
}  // namespace quillora::core
