// The device-token store of a desktop session: against a real Secret Service (gnome-keyring-daemon
// on a private bus of the test's own, unlocked with a test password), and on a bus where none runs.

#include "quillora/desktop/keychain_token_store.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quillora/core/store/store.hpp"
#include "quillora/core/sync_client/token_store.hpp"
#include "quillora/ui/window.hpp"
#include "scratch_dir.hpp"
#include "secret_service.hpp"
#include "session_bus.hpp"

namespace quillora::desktop {
namespace {

namespace fs = std::filesystem;
using core::sync_client::FileTokenStore;
using core::sync_client::token_path_beside;
using testing::any_file_holds;
using testing::on_worker;
using testing::pump_until;
using testing::SecretService;

class KeychainTokenStoreTest : public testing::ScratchDirTest {
  protected:
    void SetUp() override {
        // The window's thread: the one that runs the application's event loop.
        ui::ensure_application();
        ScratchDirTest::SetUp();
        libraries_ = dir_ / "libraries";
        fs::create_directories(libraries_);
        database_ = libraries_ / "quillora.sqlite";
    }

    fs::path libraries_;
    fs::path database_;
};

TEST_F(KeychainTokenStoreTest, SecretServiceKeepsTheTokenInTheKeyringAndNeverOnDisk) {
    SecretService service;
    ASSERT_TRUE(service.ready());
    ASSERT_TRUE(secret_service_available());
    const std::string token = "device-token-7f3a9c";
    {
        auto store = open_token_store();
        ASSERT_NE(dynamic_cast<KeychainTokenStore*>(store.get()), nullptr);
        const auto stored = on_worker([&] { return store->set(database_, token); });
        ASSERT_TRUE(stored) << stored.error().to_string();
    }
    EXPECT_EQ(service.entries_of(database_), 1);
    EXPECT_FALSE(fs::exists(token_path_beside(database_)));
    EXPECT_FALSE(any_file_holds(libraries_, token));

    // A new store (the next start of the application) reads it back from the keyring; another
    // spelling of the same path finds the same entry.
    {
        KeychainTokenStore store;
        const auto read =
            on_worker([&] { return store.get(libraries_ / "." / "quillora.sqlite"); });
        ASSERT_TRUE(read) << read.error().to_string();
        EXPECT_EQ(*read, token);
        EXPECT_FALSE(on_worker([&] { return store.has_token(libraries_ / "other.sqlite"); }));

        // Signing out removes the entry.
        const auto removed = on_worker([&] { return store.remove(database_); });
        ASSERT_TRUE(removed) << removed.error().to_string();
        EXPECT_FALSE(on_worker([&] { return store.has_token(database_); }));
        // Removing a token that is not there succeeds.
        EXPECT_TRUE(on_worker([&] { return store.remove(database_); }));
    }
    EXPECT_EQ(service.entries_of(database_), 0);
    KeychainTokenStore fresh;
    EXPECT_FALSE(on_worker([&] { return fresh.has_token(database_); }));
}

TEST_F(KeychainTokenStoreTest, SecretServiceTheWindowThreadNeverWaitsForTheKeyring) {
    SecretService service;
    ASSERT_TRUE(service.ready());
    const std::string token = "window-thread-token";
    {
        KeychainTokenStore store;
        ASSERT_TRUE(on_worker([&] { return store.set(database_, token); }));
    }

    // A fresh store knows nothing yet: the window's thread hears "no token" at once, and the
    // listener once the keyring has answered.
    KeychainTokenStore store;
    std::vector<fs::path> heard;
    store.set_listener([&](const fs::path& database, const std::optional<base::Error>& failure) {
        EXPECT_FALSE(failure.has_value());
        heard.push_back(database);
    });
    EXPECT_FALSE(store.has_token(database_));
    ASSERT_TRUE(pump_until([&] { return !heard.empty(); }));
    EXPECT_EQ(heard, std::vector<fs::path>{database_});
    EXPECT_EQ(*store.get(database_), token);

    // Signing out from the window's thread shows at once and reaches the keyring in the
    // background; a worker asking afterwards never sees the old token.
    ASSERT_TRUE(store.remove(database_));
    EXPECT_FALSE(store.has_token(database_));
    EXPECT_FALSE(on_worker([&] { return store.has_token(database_); }));
    EXPECT_TRUE(pump_until([&] { return service.entries_of(database_) == 0; }));
    EXPECT_EQ(heard.size(), 1U);
}

TEST_F(KeychainTokenStoreTest, SecretServiceATokenFileIsReadAndMovesIntoTheKeyring) {
    SecretService service;
    ASSERT_TRUE(service.ready());
    ASSERT_TRUE(FileTokenStore().set(database_, "token-from-the-file"));

    KeychainTokenStore store;
    const auto read = on_worker([&] { return store.get(database_); });
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, "token-from-the-file");
    EXPECT_EQ(service.entries_of(database_), 1);
    EXPECT_FALSE(fs::exists(token_path_beside(database_)));

    KeychainTokenStore restarted;
    EXPECT_EQ(*on_worker([&] { return restarted.get(database_); }), "token-from-the-file");
}

// While sync is off for a library (its database holds no device identity) the keyring is not
// asked for its token, from the window's thread or a worker's: an entry the keyring holds for it
// is not seen, a token file beside it is. Turning sync on (storing a token) goes to the keyring.
TEST_F(KeychainTokenStoreTest, SecretServiceALibraryWithSyncOffIsNotLookedUpInTheKeyring) {
    SecretService service;
    ASSERT_TRUE(service.ready());
    ASSERT_TRUE(core::Store::open(database_));
    {
        KeychainTokenStore earlier;
        ASSERT_TRUE(on_worker([&] { return earlier.set(database_, "left-in-the-keyring"); }));
    }
    ASSERT_EQ(service.entries_of(database_), 1);

    KeychainTokenStore store;
    int heard = 0;
    store.set_listener([&](const fs::path&, const std::optional<base::Error>&) { ++heard; });
    EXPECT_FALSE(store.has_token(database_));
    EXPECT_FALSE(on_worker([&] { return store.has_token(database_); }));
    ASSERT_TRUE(FileTokenStore().set(database_, "token-from-the-file"));
    EXPECT_EQ(*on_worker([&] { return store.get(database_); }), "token-from-the-file");
    // The file stays where it is: nothing moved it into the keyring.
    EXPECT_TRUE(fs::exists(token_path_beside(database_)));
    testing::pump_for(std::chrono::milliseconds(300));
    EXPECT_EQ(heard, 0);

    ASSERT_TRUE(on_worker([&] { return store.set(database_, "signed-in"); }));
    EXPECT_EQ(*on_worker([&] { return store.get(database_); }), "signed-in");
    EXPECT_FALSE(fs::exists(token_path_beside(database_)));
}

TEST_F(KeychainTokenStoreTest, SessionBusWithoutASecretServiceTheTokenLivesInAnOwnerOnlyFile) {
    testing::SessionBus bus;
    ASSERT_FALSE(bus.address().empty());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    EXPECT_FALSE(secret_service_available());

    auto store = open_token_store();
    ASSERT_TRUE(store->set(database_, "token-in-a-file"));
    const fs::path file = token_path_beside(database_);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    EXPECT_EQ(*store->get(database_), "token-in-a-file");
    ASSERT_TRUE(store->remove(database_));
    EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace quillora::desktop
