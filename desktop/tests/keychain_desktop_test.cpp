// The window with its device token in the desktop's Secret Service.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "../src/root/status_room.hpp"
#include "../src/sync/sync_room.hpp"
#include "desktop_fixture.hpp"
#include "quillora/core/sync_client/token_store.hpp"
#include "quillora/desktop/keychain_token_store.hpp"
#include "quillora/sync/testing/sync_server.hpp"
#include "quillora/ui/window.hpp"
#include "secret_service.hpp"

namespace quillora::desktop {
namespace {

namespace fs = std::filesystem;
using core::sync_client::token_path_beside;
using testing::on_worker;
using testing::pump_until;
using testing::SecretService;

class KeychainDesktopTest : public testing::DesktopTest {
  protected:
    // The application is made ready before the base fixture sets up, so everything that setup
    // creates already finds it in place.
    void SetUp() override {
        ui::ensure_application();
        DesktopTest::SetUp();
    }
};

TEST_F(KeychainDesktopTest, SecretServiceTheWindowReadsItsTokenFromTheKeyringAndSignsOut) {
    SecretService service;
    ASSERT_TRUE(service.ready());
    sync::testing::SyncServer server;
    const auto enrolment = server.enroll("desk");
    {
        // This store ends with the block, and the window gets a new one below, so the token has to
        // come back from the keyring and not from this object's memory.
        KeychainTokenStore tokens;
        // The worker has finished by the time this returns, so the entry can be counted straight
        // away without pumping events.
        const auto adopted = on_worker([&] {
            return store().sync_adopt_credentials(
                server.url(),
                core::sync_client::DeviceCredentials{enrolment.device_id, enrolment.token,
                                                     enrolment.library_id, "Library"},
                tokens, database_);
        });
        ASSERT_TRUE(adopted) << adopted.error().to_string();
    }
    ASSERT_EQ(service.entries_of(database_), 1);

    // The window learns of the token once the keyring has answered.
    DesktopEnvironment environment = without_player();
    environment.tokens = std::make_shared<KeychainTokenStore>();
    Desktop& d = start_listed(std::move(environment));
    d.status_room().clear_error();  // the player this test goes without
    // The answer arrives through the event loop, so the signed-in state has to be pumped for, not
    // read at once.
    ASSERT_TRUE(pump_until([&] { return d.sync_state().sync_status().signed_in; }));
    EXPECT_TRUE(d.sync_room().any_library_signed_in());

    d.sync_room().turn_off_sync();
    // The first call may only raise a confirmation; a second call then confirms it.
    if (d.sync_state().turn_off_confirm()) d.sync_room().turn_off_sync();
    // The window shows the sign-out at once, while the keyring entry goes later, which is why only
    // the next check pumps.
    EXPECT_FALSE(d.sync_state().sync_status().signed_in);
    EXPECT_TRUE(pump_until([&] { return service.entries_of(database_) == 0; }));
    EXPECT_FALSE(fs::exists(token_path_beside(database_)));
    // The message is evaluated only when the check fails, which is exactly when the optional holds
    // a line to print.
    EXPECT_FALSE(d.status_lines().error_line().has_value()) << *d.status_lines().error_line();
}

}  // namespace
}  // namespace quillora::desktop
