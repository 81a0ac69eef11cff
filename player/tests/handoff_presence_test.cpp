// The root view's side of playback handoff on a fake clock: the state poll's cadence, obeying
// pause requests, what is offered, the presence reports that player snapshots call for, the 30 s
// window of a handed-over episode, and the last reports when the thread stops or the application
// quits. Real library, a real handoff thread against the loopback sync server, and the real
// player on the null output where a player is needed.

#include "quillora/player/handoff_presence.hpp"

#include <gtest/gtest.h>

#include "quillora/base/json_value.hpp"
#include "quillora/feed/identity.hpp"
#include "quillora/sync/testing/sync_server.hpp"
#include "support.hpp"

namespace quillora::player::handoff {
namespace {

using namespace std::chrono_literals;
using core::sync_client::SyncHttpClient;
using core::sync_client::handoff::Device;
using core::sync_client::handoff::EpisodeRef;
using core::sync_client::handoff::State;
using sync::testing::SyncServer;
using testing::eventually;
using testing::Library;
using testing::must;

// Times in this file are offsets from this instant and are handed in by the tests, so thirty
// seconds of handoff cost no waiting. What must survive from one call to the next sits in a
// HandoffFields, which a test fills by hand or through a Rig. A test then makes the calls in the
// order the events would come and checks both what they return and what they left in the fields.
const Instant t0{std::chrono::hours(1)};

// A library of episodes "a" and "b" with its handoff thread running against the sync server.
struct Rig {
    // The list names just the library, but the other members are built by their own initializers
    // before this body runs. The thread can therefore be given the server's address and the token
    // and library id from the enrolment.
    Rig() : library({{"a", "https://example.com/a.mp3"}, {"b", "https://example.com/b.mp3"}}) {
        fields.handoff.emplace(
            spawn_handoff_thread(Client(SyncHttpClient(server.url()), here.token, here.library_id),
                                 HandoffIdentity{library.path()}));
    }
    ~Rig() {
        // A test that stopped the thread itself leaves fields.handoff empty, so the result is
        // tested before it is joined. With false as the last argument the thread goes without a
        // final report. The join comes before the members are destroyed, because the thread still
        // uses the server.
        if (auto stopped = take_now_playing(fields, Playback{}, false)) stopped->join();
    }

    // The snapshot of an episode that plays normally. Tests copy it and change a field or two,
    // such as paused, loading, error or adopted, so that a difference in the reports can be put
    // down to that field.
    Playback playing(const std::string& publisher, std::uint64_t position_ms) {
        Playback snapshot;
        snapshot.episode_id = library.episode(publisher).id;
        snapshot.position_ms = position_ms;
        snapshot.paused = false;
        return snapshot;
    }
    // Reports name an episode by this id, while snapshots and HandoffStart::episode_id carry the
    // library's local one. The lookup is dereferenced unchecked, so pass an episode that the
    // library has.
    std::string wire_id(const std::string& publisher) {
        return must(library.store().handoff_episode(library.episode(publisher).id))->id;
    }
    // The reports of one poll.
    std::vector<Presence> poll(const Playback& snapshot, Instant now) {
        // A poll is not a pure question: it also updates the fields, so the order of polls and
        // their times are part of each test. The turn's `changed` flag is dropped here, and a test
        // that needs it calls presence_turn itself.
        return presence_turn(fields, snapshot, now, &library.store()).reports;
    }

    // The order of these members matters. Enrolling `here` needs the server, and destruction runs
    // backwards, so the server goes last, after the fields that talk to it.
    SyncServer server;
    SyncServer::Enrolment here = server.enroll("Phone");
    Library library;
    HandoffFields fields;
};

// Two things hold back a state request: an unanswered one, however old, and one made less than 5 s
// ago. The answer at line two of the steps does not restart the interval. Asked at t0 and then
// answered, the next request is refused at 4.999 s and allowed at 5 s, counted from the asking.
TEST(HandoffStatePoll, AsksAtMostEveryFiveSecondsAndNeverWhileAnAnswerIsOutstanding) {
    HandoffFields fields;
    EXPECT_TRUE(take_state_turn(fields, t0));
    EXPECT_FALSE(take_state_turn(fields, t0 + 6s)) << "in flight";
    note_state(fields, State{});
    EXPECT_FALSE(take_state_turn(fields, t0 + 4999ms));
    EXPECT_TRUE(take_state_turn(fields, t0 + 5s));
    // The new interval starts at the instant passed in, so the following request would be due at
    // t0 + 10s at the earliest.
    EXPECT_EQ(fields.handoff_state_requested_at, t0 + 5s);
}

// A request is obeyed when its session and episode match this device's presence, the player's
// snapshot shows that same episode, and it is not paused already. Each case below breaks one of
// these conditions and leaves the others whole.
TEST(HandoffPauseRequests, PauseOnlyThePresenceTheyNameAndOnlyOnce) {
    HandoffFields fields;
    // The local and the wire id differ on purpose of the check: the snapshot is matched by
    // "local-a" and the request by "wire-a", so code that mixed them up would obey nothing here.
    fields.handoff_presence_episode = "local-a";
    fields.handoff_presence = Presence{"wire-a", "session-1", 1000, 1.0, true};
    Playback playing;
    playing.episode_id = "local-a";
    playing.paused = false;
    const PauseRequest request{EpisodeRef{"wire-a", "", ""},
                               Device{"", "d2", "  My \n Laptop ", false}, "session-1", 100, 200};
    // Changes a copy, so `request` itself stays as it was for the repeat check after the cases.
    const auto with = [&](auto change) {
        PauseRequest changed = request;
        change(changed);
        return State{std::nullopt, changed};
    };
    Playback paused = playing;
    paused.paused = true;
    Playback other = playing;
    other.episode_id = "local-b";
    const struct {
        std::string name;
        State state;
        Playback playback;
        bool obeyed;
    } cases[] = {
        {"its session", State{std::nullopt, request}, playing, true},
        {"no request", State{}, playing, false},
        {"another session", with([](PauseRequest& r) { r.session_id = "session-0"; }), playing,
         false},
        {"another episode", with([](PauseRequest& r) { r.episode.id = "wire-b"; }), playing, false},
        {"already paused", State{std::nullopt, request}, paused, false},
        {"playing another episode", State{std::nullopt, request}, other, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pause_to_obey(fields, c.state, c.playback).has_value(), c.obeyed);
    }

    // Noting does two jobs: it remembers the request as done and returns the message for the user.
    // The device name comes from elsewhere and is tidied for one line, so "  My \n Laptop " is
    // shown as "My Laptop".
    EXPECT_EQ(note_pause_obeyed(fields, request), "Paused: now playing on My Laptop");
    // The same request in the next reply pauses nothing; a later one for the session does.
    EXPECT_FALSE(pause_to_obey(fields, State{std::nullopt, request}, playing));
    // Session and episode are unchanged here, so the creation time alone, 101 after 100, marks
    // this as a new request.
    EXPECT_TRUE(
        pause_to_obey(fields, with([](PauseRequest& r) { r.created_at_ms = 101; }), playing));
    // With no presence there is no session that a request could name, even though the player is
    // playing the episode.
    HandoffFields without_presence;
    EXPECT_FALSE(pause_to_obey(without_presence, State{std::nullopt, request}, playing));
}

// Two questions are asked of the same entry. An offer needs status "playing" or "recent", another
// device and an identity; another_device_plays needs just "playing" and another device. The last
// case keeps them apart: with an empty identity nothing can be offered, yet the other device still
// counts as playing.
TEST(HandoffOffer, IsAnotherDevicesPlayingOrRecentEpisode) {
    Rig rig;
    // The identity is the show and the guid with \x1e between them. The escape ends where it
    // should because "g" is not a hex digit; a guid starting with a to f would be read as part of
    // the escape.
    const NowPlaying entry{EpisodeRef{"wire", "show\x1eguid", ""},
                           Device{"", "d2", "Laptop", false},
                           "s",
                           0,
                           1.0,
                           "playing",
                           1};
    const struct {
        std::string name;
        std::string status;
        bool current;
        bool offered;
        bool plays;
        // The default lets the other cases leave the identity out; the last one overrides it with
        // an empty string.
        std::string identity = "show\x1eguid";
    } cases[] = {
        {"playing", "playing", false, true, true},
        {"recent", "recent", false, true, false},
        {"any other status", "stopped", false, false, false},
        {"this device", "playing", true, false, false},
        {"an episode the server cannot name", "playing", false, false, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NowPlaying now_playing = entry;
        now_playing.status = c.status;
        now_playing.device.current = c.current;
        now_playing.episode.identity = c.identity;
        rig.fields.handoff_now_playing = now_playing;
        EXPECT_EQ(handoff_offer(rig.fields, true) != nullptr, c.offered);
        EXPECT_EQ(another_device_plays(rig.fields), c.plays);
    }
    rig.fields.handoff_now_playing = entry;
    EXPECT_EQ(handoff_offer(rig.fields, false), nullptr) << "no device token";
    // Taking a number also marks that request as pending, which is what hides the offer on the
    // next line.
    EXPECT_EQ(next_request_number(rig.fields), 1u);
    EXPECT_EQ(handoff_offer(rig.fields, true), nullptr) << "a request is pending";
    forget_pending(rig.fields);
    // The offer is a pointer to the entry inside the fields, not a copy, so it must not be kept
    // across a change of handoff_now_playing.
    EXPECT_EQ(handoff_offer(rig.fields, true), &*rig.fields.handoff_now_playing);
    // The number after 1 is 3, not 2, because forgetting the pending request uses up a number too.
    // A late answer to request 1 can thus not be taken for the answer to a newer one.
    EXPECT_EQ(next_request_number(rig.fields), 3u) << "numbers only grow";
    // These fields never got a thread, and an offer that no thread could carry out is not made.
    HandoffFields stopped;
    stopped.handoff_now_playing = entry;
    EXPECT_EQ(handoff_offer(stopped, true), nullptr) << "no thread";
}

// The player's position goes into the takeover when the episode is the one it holds and the
// library is the same: 5000 in the first case. For another episode, or the same id in another
// library, that position means nothing and 0 is sent. The optional doubles as the expectation that
// no takeover is made.
TEST(HandoffRequests, ATakeoverIsAskedForOnlyWhileAnotherDevicePlays) {
    Playback playback;
    playback.episode_id = "local-a";
    playback.position_ms = 5000;
    playback.speed = 1.5;
    const struct {
        std::string name;
        std::string status;
        std::string episode;
        bool same_library;
        std::optional<std::uint64_t> position;  // none: no takeover
    } cases[] = {
        {"the player's own episode", "playing", "local-a", true, 5000},
        {"another library", "playing", "local-a", false, 0},
        {"another episode", "playing", "local-b", true, 0},
        {"the other device stopped", "recent", "local-a", true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandoffFields fields;
        // An older request, number 7, is still pending when the episode is played. Both outcomes
        // move the counter to 8: either 8 becomes the pending number, or nothing is pending. An
        // answer to 7 matches in neither case.
        fields.handoff_request_counter = 7;
        fields.handoff_pending = 7;
        fields.handoff_now_playing = NowPlaying{};
        fields.handoff_now_playing->status = c.status;
        const auto request = takeover_request(fields, c.episode, playback, c.same_library);
        EXPECT_EQ(fields.handoff_request_counter, 8u);
        if (!c.position) {
            EXPECT_FALSE(request);
            EXPECT_FALSE(fields.handoff_pending);
            continue;
        }
        ASSERT_TRUE(request);
        const auto& takeover = std::get<HandoffRequest::Takeover>(request->kind);
        EXPECT_EQ(takeover.number, 8u);
        EXPECT_EQ(fields.handoff_pending, 8u);
        EXPECT_EQ(takeover.episode_id, c.episode);
        EXPECT_EQ(takeover.position_ms, *c.position);
        // The player's speed is passed on even for another library. Whether it is used is decided
        // later by the handoff thread, which looks at same_library.
        EXPECT_EQ(takeover.speed, 1.5);
        EXPECT_EQ(takeover.same_library, c.same_library);
    }

    // Continuing here starts from an offer, and an offer needs a running thread, so this half uses
    // a Rig where bare fields were enough above.
    Rig rig;
    EXPECT_FALSE(continue_here_request(rig.fields, true)) << "nothing offered";
    rig.fields.handoff_now_playing = NowPlaying{};
    rig.fields.handoff_now_playing->status = "recent";
    rig.fields.handoff_now_playing->position_ms = 1234;
    rig.fields.handoff_now_playing->episode.identity = "show\x1eguid";
    const auto request = continue_here_request(rig.fields, true);
    ASSERT_TRUE(request);
    const auto& continuing = std::get<HandoffRequest::ContinueHere>(request->kind);
    // The refused call before this one used up no number, so the first real request is 1.
    EXPECT_EQ(continuing.number, 1u);
    // The request carries the offer by value; the entry in the fields may be replaced while the
    // thread works on it.
    EXPECT_EQ(continuing.offer, *rig.fields.handoff_now_playing);
    EXPECT_FALSE(continue_here_request(rig.fields, true)) << "one at a time";
}

// Two identities are the same when the device, the server address, the library id and the database
// file agree. The file is compared by what the path leads to, so a link to the library is the
// library itself.
TEST(HandoffIdentities, AreTheSameForTheSameFileAndAccount) {
    testing::TempDir dir;
    { std::ofstream(dir / "library.sqlite") << "x"; }
    std::filesystem::create_symlink(dir / "library.sqlite", dir / "link.sqlite");
    const HandoffIdentity base{dir / "library.sqlite", "device", "https://sync.example", "lib"};
    const auto with = [&](auto change) {
        HandoffIdentity changed = base;
        change(changed);
        return changed;
    };
    // Each case changes one field of the base. The file other.sqlite is never created, so that
    // case also sets a file that exists against one that does not.
    const struct {
        std::string name;
        HandoffIdentity other;
        bool same;
    } cases[] = {
        {"itself", base, true},
        {"through a link", with([&](HandoffIdentity& i) { i.database = dir / "link.sqlite"; }),
         true},
        {"another file", with([&](HandoffIdentity& i) { i.database = dir / "other.sqlite"; }),
         false},
        {"another device", with([](HandoffIdentity& i) { i.device_id = "device-2"; }), false},
        {"another server", with([](HandoffIdentity& i) { i.server_url = "https://other.example"; }),
         false},
        {"no library id", with([](HandoffIdentity& i) { i.library_id.reset(); }), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(base.same_as(c.other), c.same);
        // Asked from both sides, because the answer must not depend on which identity is the
        // caller, not even when one of them lacks a library id.
        EXPECT_EQ(c.other.same_as(base), c.same);
    }
    HandoffIdentity missing{dir / "gone.sqlite", std::nullopt, "s", std::nullopt};
    EXPECT_TRUE(missing.same_as(missing)) << "a file not made yet, by its name";
}

// One session is followed through its life. A change of play state, a seek or a new episode is
// reported in the poll that sees it; steady playback is reported again 10 s after the last report;
// a position that merely moves on is no change.
TEST(HandoffPresence, ReportsChangesAtOnceAndPlaybackEveryTenSeconds) {
    Rig rig;
    const std::string a = rig.wire_id("a");
    Playback loading = rig.playing("a", 0);
    // An episode still loading has no presence yet, so nothing is reported and no session is made
    // for it.
    loading.loading = true;
    EXPECT_TRUE(rig.poll(loading, t0).empty());
    EXPECT_FALSE(rig.fields.handoff_presence_episode);

    // The first poll that sees the episode loaded makes a presence and reports it.
    auto reports = rig.poll(rig.playing("a", 1000), t0);
    ASSERT_EQ(reports.size(), 1u);
    const std::string session = reports[0].session_id;
    EXPECT_EQ(reports[0].episode_id, a);
    EXPECT_EQ(reports[0].position_ms, 1000);
    EXPECT_TRUE(reports[0].playing);

    // The position moved on by 9.9 s, but the last report is 9.999 s old, one millisecond short of
    // the interval.
    EXPECT_TRUE(rig.poll(rig.playing("a", 10'900), t0 + 9999ms).empty());
    reports = rig.poll(rig.playing("a", 11'000), t0 + 10s);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].position_ms, 11'000);

    // A pause reports at once; while paused nothing is sent.
    Playback paused = rig.playing("a", 11'200);
    paused.paused = true;
    // This is 200 ms after the last report, so a change of play state does not wait for the
    // interval.
    reports = rig.poll(paused, t0 + 10200ms);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_FALSE(reports[0].playing);
    EXPECT_TRUE(rig.poll(paused, t0 + 40s).empty());
    // A seek reports at once, paused or not.
    paused.seek_count = 1;
    // The raised seek count goes along with the new position. Without it a moving position is
    // ordinary progress, as in the polls above.
    paused.position_ms = 30'000;
    reports = rig.poll(paused, t0 + 41s);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].position_ms, 30'000);
    // A failed report is sent again after 10 s even while paused.
    rig.fields.handoff_report_wanted = true;
    // The last report went out at 41 s, so the repeat is due at 51 s and not yet at 50 s. Sending
    // it clears the wanted flag, which would otherwise ask for another one.
    EXPECT_TRUE(rig.poll(paused, t0 + 50s).empty());
    EXPECT_EQ(rig.poll(paused, t0 + 51s).size(), 1u);
    EXPECT_FALSE(rig.fields.handoff_report_wanted);
    // A resume reports at once, under the same session all along.
    reports = rig.poll(rig.playing("a", 30'000), t0 + 52s);
    // The fresh snapshot differs from the last in two ways, being unpaused and without the seek
    // count of 1, and still makes one report.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].playing);
    EXPECT_EQ(reports[0].session_id, session);
    // A finished or failed episode is not playing.
    Playback failed = rig.playing("a", 30'500);
    // The snapshot's paused flag stays false here; the error alone makes the report say not
    // playing.
    failed.error = "stream lost";
    reports = rig.poll(failed, t0 + 53s);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_FALSE(reports[0].playing);

    // A new episode ends the old presence and starts one with a new session.
    reports = rig.poll(rig.playing("b", 0), t0 + 54s);
    // The closing report of "a" goes ahead of the opening one of "b". It is sent although the
    // report just before already said that "a" was not playing; that differs from a session which
    // was paused and then ends by an adopted position.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].episode_id, a);
    EXPECT_EQ(reports[0].session_id, session);
    EXPECT_FALSE(reports[0].playing);
    EXPECT_EQ(reports[1].episode_id, rig.wire_id("b"));
    EXPECT_NE(reports[1].session_id, session);
    EXPECT_TRUE(reports[1].playing);
}

// An adopted snapshot shows a position that came from elsewhere, so it can end a session of this
// device but never start one.
TEST(HandoffPresence, APositionAdoptedFromAnotherDeviceIsNotThisDevicesPlayback) {
    Rig rig;
    ASSERT_EQ(rig.poll(rig.playing("a", 1000), t0).size(), 1u);
    Playback adopted = rig.playing("b", 42'000);
    adopted.adopted = true;
    adopted.paused = true;
    // The session that played until then ends with one not-playing report, where it stopped.
    const auto ended = rig.poll(adopted, t0 + 1s);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].episode_id, rig.wire_id("a"));
    // The position is the last one seen of "a" itself. Taking it from the current snapshot would
    // report 42'000, which this player never reached in that episode.
    EXPECT_EQ(ended[0].position_ms, 1000);
    EXPECT_FALSE(ended[0].playing);
    EXPECT_FALSE(rig.fields.handoff_presence_episode);
    // The last snapshot goes together with the presence, so later polls have nothing of the ended
    // session to compare with.
    EXPECT_FALSE(rig.fields.handoff_last_snapshot);
    EXPECT_TRUE(rig.poll(adopted, t0 + 2s).empty());
    // Nor while a request is pending, nor without a thread.
    next_request_number(rig.fields);
    EXPECT_TRUE(rig.poll(rig.playing("a", 1000), t0 + 2s).empty());
    HandoffFields without_thread;
    EXPECT_TRUE(presence_turn(without_thread, rig.playing("a", 1000), t0, &rig.library.store())
                    .reports.empty());
    // Not just the report is left out: without a thread no presence is made at all.
    EXPECT_FALSE(without_thread.handoff_presence_episode);
}

// A session paused here (by a pause request of the device that took over, or by hand) ended with
// its not-playing report; a position adopted at the next sync or Play sends no second one.
TEST(HandoffPresence, ASessionEndedByAPauseIsReportedNotPlayingOnce) {
    Rig rig;
    ASSERT_EQ(rig.poll(rig.playing("a", 1000), t0).size(), 1u);
    Playback paused = rig.playing("a", 5000);
    paused.paused = true;
    const auto ended = rig.poll(paused, t0 + 4s);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_FALSE(ended[0].playing);
    EXPECT_EQ(ended[0].position_ms, 5000);
    EXPECT_TRUE(rig.poll(paused, t0 + 30s).empty());

    Playback adopted = rig.playing("a", 42'000);
    // The episode is still "a", so the adopted flag, not a change of episode, is what ends the
    // session here.
    adopted.adopted = true;
    adopted.paused = true;
    EXPECT_TRUE(rig.poll(adopted, t0 + 55s).empty());
    // The presence is dropped without a report, as the server was already told at 4 s that this
    // session is not playing.
    EXPECT_FALSE(rig.fields.handoff_presence_episode);
    // Playing here again is a new session.
    const auto resumed = rig.poll(rig.playing("a", 42'000), t0 + 60s);
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_TRUE(resumed[0].playing);
    EXPECT_NE(resumed[0].session_id, ended[0].session_id);

    // A not-playing report that failed is still owed when the session ends so.
    Rig failed;
    ASSERT_EQ(failed.poll(failed.playing("a", 1000), t0).size(), 1u);
    Playback stopped = failed.playing("a", 5000);
    stopped.paused = true;
    ASSERT_EQ(failed.poll(stopped, t0 + 4s).size(), 1u);
    // Set by hand, as after a report that could not be delivered. The closing report is then sent
    // at 5 s, one second after the failed one, because the session ends now and cannot wait for
    // the 10 s repeat.
    failed.fields.handoff_report_wanted = true;
    Playback taken = failed.playing("a", 42'000);
    taken.adopted = true;
    taken.paused = true;
    const auto owed = failed.poll(taken, t0 + 5s);
    ASSERT_EQ(owed.size(), 1u);
    EXPECT_FALSE(owed[0].playing);
}

// A handed-over episode has a session on the server before the player has started it. These cases
// cover the three ways out of that state: the window runs out, the player fails, or playback
// begins.
TEST(HandoffPresence, AHandedOverEpisodeMustStartWithinThirtySeconds) {
    const HandoffStart start{"", {}, Presence{"wire", "new-session", 600'000, 1.5, true}};
    const auto begin = [&](Rig& rig) {
        HandoffStart mine = start;
        mine.episode_id = rig.library.episode("a").id;
        mine.presence.episode_id = rig.wire_id("a");
        // A pending request and an entry of another device are set up first, so that the checks
        // after begin_handover show it clearing both. The window is counted from the t0 given to
        // it.
        next_request_number(rig.fields);
        rig.fields.handoff_now_playing = NowPlaying{};
        begin_handover(rig.fields, mine, t0);
        EXPECT_FALSE(rig.fields.handoff_pending);
        EXPECT_FALSE(rig.fields.handoff_now_playing);
    };
    // Not started in time: one not-playing report, then nothing.
    {
        Rig rig;
        begin(rig);
        Playback loading = rig.playing("a", 0);
        loading.loading = true;
        EXPECT_TRUE(rig.poll(loading, t0 + 30s).empty()) << "exactly 30 s is inside";
        const PresenceTurn ended =
            presence_turn(rig.fields, loading, t0 + 30001ms, &rig.library.store());
        EXPECT_TRUE(ended.changed);
        ASSERT_EQ(ended.reports.size(), 1u);
        EXPECT_EQ(ended.reports[0].session_id, "new-session");
        // This is the loading player's position, not the 600'000 that the start carried: nothing
        // was played under this session.
        EXPECT_EQ(ended.reports[0].position_ms, 0);
        EXPECT_FALSE(ended.reports[0].playing);
        EXPECT_FALSE(rig.fields.handoff_starting);
        // The loading episode gets a presence of its own only once it has loaded.
        EXPECT_TRUE(rig.poll(loading, t0 + 31s).empty());
    }
    // An error ends it at once.
    {
        Rig rig;
        begin(rig);
        // The player has failed after 1 s, so there is no point in waiting for the rest of the
        // window.
        Playback failed = rig.playing("a", 0);
        failed.error = "file not found";
        const auto reports = rig.poll(failed, t0 + 1s);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_FALSE(reports[0].playing);
        EXPECT_FALSE(rig.fields.handoff_presence_episode);
    }
    // Started in time: it goes on with the normal reports under its session.
    {
        Rig rig;
        begin(rig);
        EXPECT_TRUE(rig.poll(rig.playing("b", 0), t0 + 1s).empty()) << "another episode still";
        // The first poll that sees "a" playing reports it and ends the starting state.
        auto reports = rig.poll(rig.playing("a", 600'500), t0 + 12s);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].session_id, "new-session");
        EXPECT_TRUE(reports[0].playing);
        EXPECT_FALSE(rig.fields.handoff_starting);
        // At 40 s the window is long over, but it no longer applies once playback has begun. This
        // is the periodic report, due since 22 s.
        EXPECT_TRUE(rig.poll(rig.playing("a", 620'000), t0 + 40s).size() == 1u);
    }
}

// Reports are gathered over several polls and counted at the end, so an extra one at any step
// would fail the test. The expected order is the end of "a", then the new session playing, then
// the new session stopped.
TEST(HandoffStarts, ATakeoverEndsTheSessionItReplacesAndItsOwnPlaysBeforeItStops) {
    Rig rig;
    const auto first = rig.poll(rig.playing("a", 5000), t0);
    ASSERT_EQ(first.size(), 1u);
    const std::string replaced = first[0].session_id;
    // Playing "b" while another device plays asks for a takeover, whose start replaces "a".
    next_request_number(rig.fields);
    // The presence of "a" is still in the fields when the handover replaces it. Its closing report
    // is handed out by the next poll.
    begin_handover(rig.fields,
                   HandoffStart{rig.library.episode("b").id,
                                {},
                                Presence{rig.wire_id("b"), "taken-over", 0, 1.0, true}},
                   t0 + 1s);
    Playback loading = rig.playing("b", 0);
    loading.loading = true;
    std::vector<Presence> sent = rig.poll(loading, t0 + 1100ms);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].session_id, replaced);
    // The position is that of "a", though the snapshot in this poll already shows "b" at 0.
    EXPECT_EQ(sent[0].position_ms, 5000);
    EXPECT_FALSE(sent[0].playing);

    // Loaded but not yet playing: nothing, so that no not-playing report comes before it plays.
    Playback loaded = rig.playing("b", 0);
    loaded.paused = true;
    EXPECT_TRUE(rig.poll(loaded, t0 + 1200ms).empty());
    for (const Presence& report : rig.poll(rig.playing("b", 100), t0 + 1300ms))
        sent.push_back(report);
    Playback stopped = rig.playing("b", 900);
    stopped.paused = true;
    for (const Presence& report : rig.poll(stopped, t0 + 2s))
        sent.push_back(report);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].session_id, "taken-over");
    EXPECT_TRUE(sent[1].playing);
    EXPECT_EQ(sent[2].session_id, "taken-over");
    EXPECT_FALSE(sent[2].playing);
}

// A sync pass may adopt the other device's position of the same episode in the moment between
// the takeover's start and its playing: the takeover's session goes on, unreported until it plays.
TEST(HandoffStarts, APositionAdoptedBeforeTheTakeoverPlaysDoesNotEndIt) {
    Rig rig;
    next_request_number(rig.fields);
    begin_handover(rig.fields,
                   HandoffStart{rig.library.episode("a").id,
                                {},
                                Presence{rig.wire_id("a"), "taken-over", 600'000, 1.0, true}},
                   t0);
    // In a session that has played, such a snapshot would be the end. Here the start is still
    // under way, so the presence stays and the poll is silent.
    Playback adopted = rig.playing("a", 590'000);
    adopted.adopted = true;
    adopted.paused = true;
    EXPECT_TRUE(rig.poll(adopted, t0 + 90ms).empty());
    EXPECT_TRUE(rig.fields.handoff_presence_episode);
    const auto reports = rig.poll(rig.playing("a", 600'200), t0 + 300ms);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].session_id, "taken-over");
    EXPECT_TRUE(reports[0].playing);
}

// The session a takeover replaced is not offered back once it stopped there (its device paused
// it for this one); it is again when it plays there anew.
TEST(HandoffOffer, TheSessionATakeoverReplacedIsNotOfferedBack) {
    Rig rig;
    const std::string identity = feed::identity::episode_sync_id("https://example.com/feed", "a");
    NowPlaying theirs{EpisodeRef{rig.wire_id("a"), identity, "A"},
                      Device{"laptop", "device-a", "Laptop", false},
                      "their-session",
                      600'000,
                      1.0,
                      "playing",
                      1};
    // The other device's session id is known from this entry alone, and the handover clears the
    // entry. The id has to be put aside by then, or the last checks could not tell the replaced
    // session from a new one.
    rig.fields.handoff_now_playing = theirs;
    // Offered at first, which shows that the missing offer further down is due to the takeover and
    // not to a fault in the entry.
    ASSERT_TRUE(handoff_offer(rig.fields, true));
    next_request_number(rig.fields);
    begin_handover(rig.fields,
                   HandoffStart{rig.library.episode("a").id,
                                {},
                                Presence{rig.wire_id("a"), "taken-over", 600'000, 1.0, true}},
                   t0);
    ASSERT_EQ(rig.poll(rig.playing("a", 600'100), t0 + 1s).size(), 1u);
    Playback stopped = rig.playing("a", 700'000);
    stopped.paused = true;
    ASSERT_EQ(rig.poll(stopped, t0 + 100s).size(), 1u);

    // An entry is held back when it has the replaced session's id and is merely "recent". The two
    // variants below change one of these each, a new session id or status "playing", and both are
    // offered again.
    NowPlaying paused_there = theirs;
    paused_there.status = "recent";
    paused_there.position_ms = 601'000;
    rig.fields.handoff_now_playing = paused_there;
    EXPECT_EQ(handoff_offer(rig.fields, true), nullptr);
    NowPlaying another = paused_there;
    another.session_id = "their-next-session";
    rig.fields.handoff_now_playing = another;
    EXPECT_NE(handoff_offer(rig.fields, true), nullptr);
    NowPlaying playing_again = paused_there;
    playing_again.status = "playing";
    rig.fields.handoff_now_playing = playing_again;
    EXPECT_NE(handoff_offer(rig.fields, true), nullptr);
}

// Play pressed a minute after a pause, while another device plays, takes playback over: the
// paused session ended with its not-playing report, and the takeover sends it no second one.
TEST(HandoffStarts, ATakeoverAfterAPauseSendsThePausedSessionNoSecondReport) {
    Rig rig;
    ASSERT_EQ(rig.poll(rig.playing("a", 1000), t0).size(), 1u);
    Playback paused = rig.playing("a", 5000);
    paused.paused = true;
    const auto ended = rig.poll(paused, t0 + 4s);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_FALSE(ended[0].playing);

    // Unlike a session replaced while it plays, this one was last reported as not playing, so the
    // handover has nothing left to close for it.
    next_request_number(rig.fields);
    begin_handover(rig.fields,
                   HandoffStart{rig.library.episode("a").id,
                                {},
                                Presence{rig.wire_id("a"), "taken-over", 64'000, 1.0, true}},
                   t0 + 64s);
    std::vector<Presence> sent = rig.poll(rig.playing("a", 64'100), t0 + 64500ms);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].session_id, "taken-over");
    EXPECT_TRUE(sent[0].playing);
}

TEST(HandoffStarts, AReplacedOrFailedStartEndsItsSessionWithOneReport) {
    // The two functions serve different moments. stale_start_report works from the start alone and
    // touches no fields; handover_failed takes the presence that begin_handover stored, and clears
    // it together with the starting state. Both only build the request and send nothing.
    const HandoffStart start{"local", {}, Presence{"wire", "s", 5000, 1.5, true}};
    const auto stale = std::get<HandoffRequest::Report>(stale_start_report(start).kind).presence;
    EXPECT_EQ(stale.session_id, "s");
    EXPECT_EQ(stale.position_ms, 5000);
    EXPECT_FALSE(stale.playing);

    HandoffFields fields;
    begin_handover(fields, start, t0);
    const auto failed = std::get<HandoffRequest::Report>(handover_failed(fields).kind).presence;
    EXPECT_EQ(failed.session_id, "s");
    EXPECT_FALSE(failed.playing);
    EXPECT_FALSE(fields.handoff_presence_episode);
    EXPECT_FALSE(fields.handoff_starting);
}

// A final report needs both the wish for one and a snapshot of this device's own playback; an
// adopted position is not published even when asked for.
TEST(HandoffStop, TheStoppedThreadPublishesTheLastPresenceWhenAsked) {
    const struct {
        std::string name;
        bool final_report;
        bool adopted;
        std::size_t reports;
    } cases[] = {{"final report", true, false, 1},
                 {"no final report", false, false, 0},
                 {"adopted snapshot", true, true, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // A poll returns its reports without sending them, so the server has seen nothing yet and
        // the count below is that of final reports.
        ASSERT_EQ(rig.poll(rig.playing("a", 1000), t0).size(), 1u);
        // The in-flight flag and a pending number are set so that their clearing can be seen. The
        // answers they stand for will not come once the thread is gone.
        rig.fields.handoff_state_in_flight = true;
        const std::uint64_t counter = next_request_number(rig.fields);
        Playback last = rig.playing("a", 7000);
        last.speed = 1.25;
        last.adopted = c.adopted;
        auto stopped = take_now_playing(rig.fields, last, c.final_report);
        ASSERT_TRUE(stopped);
        // The thread sends the final report itself, so the server's requests can be read only
        // after the join.
        stopped->join();
        EXPECT_FALSE(rig.fields.handoff);
        EXPECT_FALSE(rig.fields.handoff_presence_episode);
        EXPECT_FALSE(rig.fields.handoff_pending);
        EXPECT_FALSE(rig.fields.handoff_state_in_flight);
        // The counter is kept while the rest is cleared, so a thread started later does not reuse
        // old numbers.
        EXPECT_EQ(rig.fields.handoff_request_counter, counter);
        const auto requests = rig.server.requests();
        ASSERT_EQ(requests.size(), c.reports);
        if (c.reports) {
            // Position and speed come from the last snapshot, not from the presence reported at
            // 1000. The report says not playing although that snapshot was not paused.
            EXPECT_NE(requests[0].body.find(R"("position_ms":7000,"speed":1.25,"playing":false)"),
                      std::string::npos);
        }
    }
}

TEST(HandoffStop, TheReportAtQuitPausesThePlayerAndSendsWhereItStopped) {
    Rig rig;
    const std::filesystem::path audio = rig.library.dir() / "a.wav";
    testing::write_wav(audio, 20);
    rig.library.downloaded("a", audio);
    std::optional<Player> player =
        must(Player::with_sync_gate(rig.library.path().string(), nullptr));
    must(player->play(rig.library.episode("a")));
    // Waits for real playback to pass 300 ms, which gives the saved and the reported position
    // below a lower bound that an unplayed episode would miss.
    ASSERT_TRUE(eventually([&] {
        const Playback now = player->snapshot();
        return !now.loading && !now.paused && now.position_ms > 300;
    }));
    ASSERT_EQ(rig.poll(player->snapshot(), t0).size(), 1u);
    rig.server.clear_requests();

    // The player is taken out of the optional by reference, and the empty one left behind is
    // checked below. The snapshot given here is empty, so the position in the report must come
    // from the player itself.
    auto report = spawn_playback_report(rig.fields, player, Playback{});
    ASSERT_TRUE(report);
    EXPECT_FALSE(player) << "the report thread owns the player";
    EXPECT_FALSE(rig.fields.handoff);
    report->join();
    const auto requests = rig.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].body.find(R"("playing":false)"), std::string::npos);
    const auto saved = must(rig.library.store().resume_position(rig.library.episode("a").id));
    ASSERT_TRUE(saved);
    EXPECT_GT(*saved, 300);
    const auto body = must(base::json::parse_json(requests[0].body));
    const auto reported = body["action"]["position_ms"].get<std::int64_t>();
    EXPECT_GT(reported, 300);
    // The saved and the reported position are read at slightly different moments, hence the margin
    // of 250 ms instead of equality.
    EXPECT_LE(std::abs(reported - *saved), 250) << "where the paused player stopped";

    // Without a presence no report is due: nothing starts and the player stays.
    std::optional<Player> idle = must(Player::with_sync_gate(rig.library.path().string(), nullptr));
    // This holds although the player exists: the fields were emptied by the first call, so no
    // session is left to close.
    EXPECT_FALSE(spawn_playback_report(rig.fields, idle, Playback{}));
    EXPECT_TRUE(idle);
}

}  // namespace
}  // namespace quillora::player::handoff
