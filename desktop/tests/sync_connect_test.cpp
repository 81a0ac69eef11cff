// The browser sign-in's loopback listener against hostile and well-formed callbacks, the checks
// of what it receives, and the adoption of device credentials on a loopback sync server.

#include "quillora/desktop/sync_connect.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "loopback_client.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/core/sync_client/token_store.hpp"
#include "quillora/sync/testing/sync_server.hpp"
#include "scratch_dir.hpp"

namespace quillora::desktop::connect {
namespace {

using namespace std::chrono_literals;
using testing::get;
using testing::location_of;
using testing::RawClient;
using testing::request;

// Sixty-four characters, the length new_state_value gives, so the tests can change the last
// character or drop one and get a near miss.
const std::string kState(64, 'a');
// The text is distinctive enough that finding it in captured stderr can only mean the token was
// written out.
const std::string kToken = "tok-SECRET-1234567890";
// Only the text of the redirect address is compared and the tests never follow it, so nothing has
// to listen there.
const std::string kAccount = "http://127.0.0.1:9";

TEST(SyncConnectText, AccountAddressCheck) {
    struct Case {
        std::string input;
        // Decides the branch taken for the row: a value is the normalised address expected back,
        // and nullopt means the input must be refused with exactly the text in error.
        std::optional<std::string> accepted;
        std::string error;
    };
    const Case cases[] = {
        {"https://account.example.com///", "https://account.example.com", ""},
        {"  https://account.example.com/base/ ", "https://account.example.com/base", ""},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080", ""},
        {"http://localhost:1", "http://localhost:1", ""},
        {"https://account.example.com/?next=1", std::nullopt,
         "account URL must not contain a query, fragment or control characters"},
        {"https://account.example.com/#top", std::nullopt,
         "account URL must not contain a query, fragment or control characters"},
        {"https://account.example.com/\x01", std::nullopt,
         "account URL must not contain a query, fragment or control characters"},
        {"http://account.example.com", std::nullopt,
         "account URL must be https (plain http only on this computer)"},
        {"https://user:pw@account.example.com", std::nullopt,
         "URLs with embedded credentials are not supported"},
        {"ftp://account.example.com", std::nullopt,
         "only HTTP and HTTPS feed/media URLs are supported"},
    };
    for (const auto& c : cases) {
        const auto checked = check_account_url(c.input);
        if (c.accepted) {
            // A fatal check, because the next line dereferences the result and an error holds no
            // address to read.
            ASSERT_TRUE(checked) << c.input << ": " << checked.error().to_string();
            EXPECT_EQ(*checked, *c.accepted);
        } else {
            ASSERT_FALSE(checked) << c.input;
            EXPECT_EQ(checked.error().message(), c.error) << c.input;
        }
    }
}

TEST(SyncConnectText, EncodingAndCredentials) {
    EXPECT_EQ(percent_encode("My Mac (2)"), "My%20Mac%20%282%29");
    // Escaping works on UTF-8 bytes, so é becomes two escapes, while the four marks after it stay
    // as they are.
    EXPECT_EQ(percent_encode("é-._~"), "%C3%A9-._~");
    EXPECT_EQ(percent_encode("http://127.0.0.1:4242/callback"),
              "http%3A%2F%2F127.0.0.1%3A4242%2Fcallback");

    // The escape is decoded after the pairs are split, and the first usable pair wins, so the
    // later z is ignored.
    EXPECT_EQ(query_value("a=1&token=x%2By&token=z", "token"), "x+y");
    // A bare plus reads as a space, as in form encoding. A token that really contains a plus must
    // therefore arrive as %2B.
    EXPECT_EQ(query_value("token=a+b", "token"), "a b");
    // A bad escape or a value that is not UTF-8 is passed over for the next pair.
    EXPECT_EQ(query_value("token=%zz&token=ok", "token"), "ok");
    // The byte FF never occurs in UTF-8 and no later pair follows, so there is nothing to return.
    EXPECT_EQ(query_value("token=%FF", "token"), std::nullopt);
    // A key with no equals sign counts as absent, not as an empty value.
    EXPECT_EQ(query_value("token", "token"), std::nullopt);

    // The limit is inclusive: 8192 characters pass unchanged, and one more is refused outright,
    // not cut to fit.
    EXPECT_EQ(clean_credential(std::string(8192, 't'), 8192), std::string(8192, 't'));
    EXPECT_EQ(clean_credential(std::string(8193, 't'), 8192), std::nullopt);
    EXPECT_EQ(clean_credential(std::string(), 8192), std::nullopt);
    EXPECT_EQ(clean_credential(std::string("a b"), 8192), std::nullopt);
    EXPECT_EQ(clean_credential(std::string("a\x7f"), 8192), std::nullopt);
    // The no-break space lies outside ASCII, so this value would get past a check for plain spaces
    // and control characters alone.
    EXPECT_EQ(clean_credential(std::string("a\u00a0b"), 8192), std::nullopt);

    EXPECT_TRUE(states_equal(kState, kState));
    // Differs only in the 64th character, so a comparison that stopped early would wrongly pass.
    // The next check does the same for a bare prefix.
    EXPECT_FALSE(states_equal(kState.substr(0, 63) + "b", kState));
    EXPECT_FALSE(states_equal(kState.substr(0, 63), kState));
    const std::string state = new_state_value();
    EXPECT_EQ(state.size(), 64u);
    EXPECT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(new_state_value(), state);
}

// A waiting sign-in on a real listener, run on a thread as the application runs it.
class SyncConnectListener : public ::testing::Test {
  protected:
    // Everything the wait needs is set before the thread starts, since the thread uses the same
    // object without a lock.
    void SetUp() override {
        auto listener = CallbackListener::bind_loopback();
        ASSERT_TRUE(listener) << listener.error().to_string();
        // Read now because the listener is moved into the wait on the next line.
        port_ = listener->port();
        // The receiving half of the channel is dropped at once. These tests call wait_for_callback
        // directly and read its outcome from the future instead.
        wait_.emplace(std::move(*listener), kState, ResponseContext{"Test (desk)", kAccount},
                      std::filesystem::path(), cancel_, base::channel<SignInResult>().first);
        // Far longer than a test should take, so an early end of the wait comes from a callback or
        // from cancelling, not from this timeout.
        wait_->timeout = 60s;
        // Leaves time after a success for a second callback to be answered with already_used.
        wait_->late_window = 2s;
        wait_->limits.connection_deadline = 400ms;
        outcome_ = std::async(std::launch::async, [this] { return wait_for_callback(*wait_); });
    }
    // Raises the flag first so that a wait still running ends soon, not after its 60 seconds. The
    // future is invalid if SetUp failed early or the test already took the outcome, hence the
    // check.
    void TearDown() override {
        cancel_->store(true);
        if (outcome_.valid()) outcome_.wait();
    }

    std::string callback(std::string_view query) {
        return request(port_, get("/callback?" + std::string(query)));
    }
    std::string good_query() const {
        return "token=" + kToken + "&state=" + kState + "&device_id=dev-1";
    }
    // A zero wait only polls. Because the task was launched with std::launch::async it is never
    // deferred, so timeout means it is still running.
    bool still_waiting() { return outcome_.wait_for(0ms) == std::future_status::timeout; }

    std::uint16_t port_ = 0;
    std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
    std::optional<BrowserWait> wait_;
    // Declared last so that it is destroyed first: the destructor of a std::async future blocks
    // until the task ends, which keeps wait_ alive for as long as the thread uses it.
    std::future<std::variant<CallbackCredentials, ConnectError>> outcome_;
};

TEST_F(SyncConnectListener, HostileCallbacksAreRefusedAndTheWaitGoesOn) {
    ::testing::internal::CaptureStderr();
    const std::string failed = kAccount + "/connect/failed?reason=";
    const std::string long_line = get("/callback?x=" + std::string(40 * 1024, 'a'));
    const std::string long_headers =
        "GET /callback HTTP/1.1\r\nX-Pad: " + std::string(20 * 1024, 'h') + "\r\n\r\n";
    struct Case {
        std::string name;
        std::string data;
        std::string reason;
    };
    // Several rows wrap the full good query in a single defect, such as an extra key, a trailing &
    // or the wrong method, so a correct token and state alone must not be enough.
    const Case cases[] = {
        {"oversized request line", long_line, "invalid_request"},
        {"oversized headers", long_headers, "invalid_request"},
        {"wrong state", get("/callback?token=t&state=" + kState.substr(0, 63) + "b&device_id=d"),
         "state_mismatch"},
        {"short state", get("/callback?token=t&state=" + kState.substr(1) + "&device_id=d"),
         "state_mismatch"},
        {"extra key", get("/callback?" + good_query() + "&x=1"), "invalid_request"},
        {"repeated key", get("/callback?token=t&token=t&state=" + kState), "invalid_request"},
        {"trailing &", get("/callback?" + good_query() + "&"), "invalid_request"},
        {"token with +", get("/callback?token=a+b&state=" + kState + "&device_id=d"),
         "invalid_request"},
        {"POST", "POST /callback?" + good_query() + " HTTP/1.1\r\n\r\n", "invalid_request"},
        {"HTTP/2", "GET /callback?" + good_query() + " HTTP/2\r\n\r\n", "invalid_request"},
        {"other path", get("/callbackx?" + good_query()), "invalid_request"},
        {"no request line end", "GET /callback?" + good_query(), "invalid_request"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(request(port_, c.data), failed + c.reason) << c.name;
        // A refusal must not use up the sign-in, or any local process could end it by sending one
        // bad request.
        EXPECT_TRUE(still_waiting()) << c.name;
    }

    // A client that sends half a request and stalls is cut off at the connection's deadline.
    {
        RawClient slow(port_);
        slow.send("GET /callback?tok");
        EXPECT_EQ(location_of(slow.answer()), failed + "invalid_request");
    }
    EXPECT_TRUE(still_waiting());

    // The right callback after all of them succeeds, once.
    EXPECT_EQ(callback(good_query()),
              kAccount + "/connected?device=Test%20%28desk%29&kind=desktop");
    // Fatal, because get() on an unfinished wait would block the test until the 60-second timeout.
    ASSERT_EQ(outcome_.wait_for(5s), std::future_status::ready);
    // Taking the outcome leaves the future invalid, so TearDown skips its wait.
    auto outcome = outcome_.get();
    ASSERT_TRUE(std::holds_alternative<CallbackCredentials>(outcome));
    EXPECT_EQ(std::get<CallbackCredentials>(outcome).token, kToken);
    EXPECT_EQ(std::get<CallbackCredentials>(outcome).device_id, "dev-1");
    // By now wait_for_callback has returned, so this answer depends on the listener still serving
    // within late_window.
    EXPECT_EQ(callback(good_query()), failed + "already_used");

    // Nothing of what came in was written out.
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed.find(kToken), std::string::npos);
    EXPECT_EQ(printed.find("state="), std::string::npos);
}

TEST_F(SyncConnectListener, AnswerHeadersAndCancel) {
    RawClient client(port_);
    client.send(get("/nothing"));
    const std::string answer = client.answer();
    // The whole answer is compared, so a new or reordered header fails here. The no-store and
    // no-referrer headers matter because a callback address carries the token.
    EXPECT_EQ(answer, "HTTP/1.1 303 See Other\r\nLocation: " + kAccount +
                          "/connect/failed?reason=invalid_request\r\nContent-Type: text/html; "
                          "charset=utf-8\r\nContent-Length: 0\r\nCache-Control: no-store\r\n"
                          "Referrer-Policy: no-referrer\r\nConnection: close\r\n\r\n");
    cancel_->store(true);
    // Two seconds against a 60-second timeout shows that the flag is noticed during the wait and
    // not just at its end.
    ASSERT_EQ(outcome_.wait_for(2s), std::future_status::ready);
    auto outcome = outcome_.get();
    ASSERT_TRUE(std::holds_alternative<ConnectError>(outcome));
    EXPECT_EQ(std::get<ConnectError>(outcome).text(), "Cancelled.");
}

// Runs the wait on the test's own thread with a null cancel flag, which must be accepted. The
// message is fixed text: it says 10 minutes although this wait lasts 100 ms.
TEST(SyncConnectWait, TimesOut) {
    auto listener = CallbackListener::bind_loopback();
    ASSERT_TRUE(listener);
    auto [tx, rx] = base::channel<SignInResult>();
    BrowserWait wait(std::move(*listener), kState, ResponseContext{"d", kAccount},
                     std::filesystem::path(), nullptr, tx);
    wait.timeout = 100ms;
    auto outcome = wait_for_callback(wait);
    ASSERT_TRUE(std::holds_alternative<ConnectError>(outcome));
    EXPECT_EQ(std::get<ConnectError>(outcome).text(),
              "No answer from the browser within 10 minutes.");
}

class SyncConnectAdopt : public testing::ScratchDirTest {};

TEST_F(SyncConnectAdopt, BrowserCallbackSignsTheLibraryInOnceOnly) {
    // The wait below is given no sync server address, so the environment variable must be set
    // before its thread starts.
    sync::testing::SyncServer server;
    ::setenv("QUILLORA_SYNC_SERVER", server.url().c_str(), 1);
    const auto database = dir_ / "quillora.sqlite";
    // The opened store is a temporary that closes at the end of this statement, before the sign-in
    // works on the same library.
    ASSERT_TRUE(core::Store::open(database));
    const auto enrolment = server.enroll("desk");

    auto listener = CallbackListener::bind_loopback();
    ASSERT_TRUE(listener);
    const std::uint16_t port = listener->port();
    auto [tx, rx] = base::channel<SignInResult>();
    BrowserWait wait(std::move(*listener), kState, ResponseContext{"desk", kAccount}, database,
                     std::make_shared<std::atomic<bool>>(false), tx);
    wait.late_window = 200ms;
    // The thread owns the wait. The lambda is mutable because the captured object is moved on into
    // wait_for_browser.
    std::thread waiting([w = std::move(wait)]() mutable { wait_for_browser(std::move(w)); });
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(request(port, get("/callback?token=" + enrolment.token + "&state=" + kState +
                                "&device_id=" + enrolment.device_id)),
              kAccount + "/connected?device=desk&kind=desktop");
    auto result = rx.recv();
    // Joined before the capture ends, so that anything the thread writes on its way out is
    // searched too.
    waiting.join();
    const std::string printed = ::testing::internal::GetCapturedStderr();
    // Two layers are checked: the outer one is empty if no result arrived, and the inner one holds
    // either the device ID or the adoption error.
    ASSERT_TRUE(result && *result) << (result ? result->error().to_string() : "no result");
    EXPECT_EQ(**result, enrolment.device_id);
    EXPECT_EQ(printed.find(enrolment.token), std::string::npos);
    // A store object separate from the sign-in's own, so finding the token here shows that it was
    // saved and not just held in memory.
    core::sync_client::FileTokenStore tokens;
    EXPECT_EQ(*tokens.get(database), enrolment.token);

    // A library that already holds a token is not signed in again, by any path.
    const auto other = server.enroll("desk 2");
    auto adopted =
        adopt_credentials(server.url(), {other.device_id, other.token}, database, "d", tokens);
    ASSERT_FALSE(adopted);
    EXPECT_EQ(adopted.error().message(), kAlreadySignedIn);
    auto [code_tx, code_rx] = base::channel<SignInResult>();
    sign_in_with_code_worker(database, server.url(), server.issue_code(), "d", code_tx,
                             std::make_shared<core::sync_client::FileTokenStore>());
    auto by_code = code_rx.recv();
    ASSERT_TRUE(by_code && !*by_code);
    EXPECT_EQ(by_code->error().message(), kAlreadySignedIn);
    // Neither refused attempt may replace the first token.
    EXPECT_EQ(*tokens.get(database), enrolment.token);
    ::unsetenv("QUILLORA_SYNC_SERVER");
}

TEST_F(SyncConnectAdopt, AdoptionFailuresAreTold) {
    sync::testing::SyncServer server;
    const auto database = dir_ / "quillora.sqlite";
    ASSERT_TRUE(core::Store::open(database));
    ::testing::internal::CaptureStderr();
    core::sync_client::FileTokenStore tokens;
    // The server is running but never issued this token, so the refusal is its own answer, unlike
    // the next call, where no server is expected to answer.
    auto refused = adopt_credentials(server.url(), {"dev", "not-a-token"}, database, "d", tokens);
    auto unreachable =
        adopt_credentials("http://127.0.0.1:9", {"dev", "tok"}, database, "d", tokens);
    // Plain http to a host that is not this computer. Only the refusal is checked, not its
    // wording.
    auto bad_address =
        adopt_credentials("http://example.com", {"dev", "tok"}, database, "d", tokens);
    // Capture ends before the first fatal check, so an early return cannot leave stderr redirected
    // for later tests.
    const std::string printed = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "The sync server did not accept this device. Turn on sync again, or copy the device "
              "ID and token from your account page again.");
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().message(),
              "Could not reach the sync server. Check your connection and try again.");
    ASSERT_FALSE(bad_address);
    EXPECT_EQ(printed.find("not-a-token"), std::string::npos);
    // None of the three failures may leave a token behind, or the library would count as signed in
    // and refuse a later, valid attempt.
    EXPECT_FALSE(core::sync_client::FileTokenStore().has_token(database));
}

}  // namespace
}  // namespace quillora::desktop::connect
