/*
 * Tests how the store lists episodes and changes their played and current flags. The usual test
 * writes shows, episodes and checkpoints through the support helpers, adds queue, saved and
 * artwork rows by SQL where it needs them, then reads back through the store. Listings exist in a
 * full form with show notes and a lighter form without them, and several tests hold the two equal
 * row for row, so a change to the order or to a field's source has to be made in both. The flag
 * tests at the end also compare the sync operations recorded along with each change.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "episode_support.hpp"
#include "quillora/core/artwork/artwork.hpp"

// Rows and settings are written with designated initializers that leave the other fields at
// their defaults, which GCC 12 reports as missing.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillora::core {
namespace {

using testing::add_checkpoint;
using testing::add_episode;
using testing::add_show;
using testing::ids_of;
using testing::Library;
using testing::must;
using testing::recorded;
using Ids = std::vector<std::string>;

// GoogleTest builds a new fixture for each test, so no rows carry over from one to the next. The
// show "s1" is there from the start, and an episode row that names no show belongs to it.
class EpisodeListings : public ::testing::Test {
  protected:
    EpisodeListings() { add_show(library, {.id = "s1", .title = "First show"}); }

    Store& store() { return library.store(); }

    Library library;
};

// Two episodes share the time 2024-03-01, and the one stored later, "new-b", comes first. Equal
// times are thus settled by falling row order, in line with the falling dates.
TEST_F(EpisodeListings, AllEpisodesNewestFirstWithUndatedLast) {
    add_episode(library, {.id = "undated"});
    add_episode(library, {.id = "old", .published_at = "2024-01-01T00:00:00Z"});
    add_episode(library, {.id = "new-a", .published_at = "2024-03-01T00:00:00Z"});
    add_episode(library, {.id = "new-b", .published_at = "2024-03-01T00:00:00Z"});
    add_episode(library, {.id = "mid", .published_at = "2024-02-01T00:00:00Z"});
    EXPECT_EQ(ids_of(must(store().episodes())), (Ids{"new-b", "new-a", "mid", "old", "undated"}));
}

TEST_F(EpisodeListings, RecordFieldsComeFromTheRowsOfTheEpisode) {
    add_episode(library, {.id = "measured",
                          .title = "Measured",
                          .published_at = "2024-01-03T00:00:00Z",
                          .summary = "Short",
                          .played = true,
                          .current = false,
                          .duration_ms = 1000,
                          .measured_duration_ms = 1500});
    // Each of the three episodes covers one source of the duration: "measured" has both a feed
    // value of 1000 and a measured one of 1500, "feed" has only 2000 and "none" has neither. Their
    // falling dates fix them at indexes 0, 1 and 2.
    add_episode(library,
                {.id = "feed", .published_at = "2024-01-02T00:00:00Z", .duration_ms = 2000});
    add_episode(library, {.id = "none", .published_at = "2024-01-01T00:00:00Z"});
    add_checkpoint(library, "measured", 4200, "2024-05-01T00:00:00Z");
    must(library.db().execute_batch(
        "INSERT INTO queue_entries (id, episode_id, position) VALUES ('q1', 'feed', 0);"
        "INSERT INTO saved_episodes (episode_id) VALUES ('none');"));

    const auto episodes = must(store().episodes());
    // The checks below index into the vector, so a wrong size has to end the test here.
    ASSERT_EQ(episodes.size(), 3u);
    const Episode& measured = episodes[0];
    EXPECT_EQ(measured.subscription_id, "s1");
    EXPECT_EQ(measured.show_title, "First show");
    EXPECT_EQ(measured.title, "Measured");
    EXPECT_EQ(measured.enclosure_url, "https://cdn.example.com/measured.mp3");
    // The measured duration wins over the 1000 given by the feed.
    EXPECT_EQ(measured.duration_ms, 1500);
    EXPECT_EQ(measured.published_at, "2024-01-03T00:00:00Z");
    EXPECT_EQ(measured.show_notes, "<p></p>");
    EXPECT_EQ(measured.position_ms, 4200);
    EXPECT_TRUE(measured.played);
    EXPECT_FALSE(measured.current);
    EXPECT_EQ(measured.summary, "Short");
    EXPECT_FALSE(measured.queued || measured.saved);

    EXPECT_EQ(episodes[1].duration_ms, 2000);
    EXPECT_TRUE(episodes[1].queued);
    // An episode with no checkpoint reads as position 0, while an unknown duration stays empty
    // instead of becoming 0.
    EXPECT_EQ(episodes[1].position_ms, 0);
    EXPECT_EQ(episodes[2].duration_ms, std::nullopt);
    EXPECT_TRUE(episodes[2].saved);
    // Compares whole records, so the lookup by id has to fill the fields from the same sources as
    // the listing does.
    EXPECT_EQ(must(store().episode_by_id("measured")), measured);
}

TEST_F(EpisodeListings, ARowOfTheWrongTypeFailsTheListing) {
    add_episode(library, {.id = "e1"});
    // SQLite keeps a blob as a blob even in a text column, so the title no longer reads as a
    // string. The listing must then fail as a whole; it may not skip the row or return a partial
    // result.
    must(library.db().execute_batch("UPDATE episodes SET title = x'00ff'"));
    EXPECT_FALSE(store().episodes().has_value());
    EXPECT_FALSE(store().episode_by_id("e1").has_value());
}

// The choice runs from the episode's own cached file to the show's cached file to no artwork. A
// file is passed over when it is absent, empty, a directory or larger than kMaxArtworkBytes; a
// symbolic link to a good file is accepted.
TEST_F(EpisodeListings, ArtworkFallsBackFromUnusableFilesToTheShowsAndThenToNone) {
    const auto dir = library.dir().path() / "artwork";
    testing::write_file(dir / "good.png", 10);
    testing::write_file(dir / "show.png", 10);
    testing::write_file(dir / "empty.png", 0);
    // One byte above the limit is refused, while "largest.png" at exactly the limit is accepted,
    // so the bound is inclusive.
    testing::write_file(dir / "huge.png", artwork::kMaxArtworkBytes + 1);
    testing::write_file(dir / "largest.png", artwork::kMaxArtworkBytes);
    std::filesystem::create_directories(dir / "folder.png");
    std::filesystem::create_symlink(dir / "good.png", dir / "link.png");
    // "missing" gets a cache row although no such file is written. That differs from "uncached" in
    // the cases below, whose address has no cache row at all; both must fall back.
    for (const char* name :
         {"good", "show", "empty", "huge", "largest", "folder", "link", "missing", "bad-show"}) {
        must(library.db().execute("INSERT INTO artwork_cache (url, path) VALUES (?1, ?2)",
                                  std::string("https://img.example.com/") + name,
                                  (dir / (std::string(name) + ".png")).string()));
    }
    add_show(library, {.id = "good-show", .artwork_url = "https://img.example.com/show"});
    // This show's own cover is the empty file, so an episode here with unusable artwork has
    // nothing left to fall back to.
    add_show(library, {.id = "bad-show", .artwork_url = "https://img.example.com/empty"});

    struct Case {
        std::string episode_art;  // name of the episode's cache entry; "" for none
        std::string show;
        std::optional<std::string> expected;  // file name chosen
    };
    const std::vector<Case> cases = {
        {"good", "good-show", "good.png"},
        {"link", "good-show", "link.png"},
        {"largest", "bad-show", "largest.png"},
        {"empty", "good-show", "show.png"},
        {"huge", "good-show", "show.png"},
        {"folder", "good-show", "show.png"},
        {"missing", "good-show", "show.png"},
        {"", "good-show", "show.png"},
        {"uncached", "good-show", "show.png"},
        {"empty", "bad-show", std::nullopt},
        {"", "s1", std::nullopt},
    };
    // The index of the case goes into the episode id, "e7" for case 7, so the checks can find the
    // case again whatever order the listing returns.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        std::optional<std::string> url;
        if (!c.episode_art.empty()) url = "https://img.example.com/" + c.episode_art;
        add_episode(library, {.id = "e" + std::to_string(i), .show = c.show, .artwork_url = url});
    }
    const auto listed = must(store().episodes());
    ASSERT_EQ(listed.size(), cases.size());
    for (const auto& episode : listed) {
        const auto& c = cases[std::stoul(episode.id.substr(1))];
        const auto expected =
            c.expected ? std::optional<std::filesystem::path>(dir / *c.expected) : std::nullopt;
        EXPECT_EQ(episode.artwork_path, expected) << episode.id;
        EXPECT_EQ(must(store().episode_by_id(episode.id)).artwork_path, expected) << episode.id;
    }
    // The window's listing of every episode chooses the same.
    const auto listing = must(store().episode_listing());
    ASSERT_EQ(listing.size(), cases.size());
    for (const auto& episode : listing) {
        const auto& c = cases[std::stoul(episode.id.substr(1))];
        const auto expected =
            c.expected ? std::optional<std::filesystem::path>(dir / *c.expected) : std::nullopt;
        EXPECT_EQ(episode.artwork_path, expected) << episode.id;
    }
    // The rows given the show's cover hold one path between them, not a copy each.
    const auto expect_one_cover = [&](const auto& rows) {
        // Collects the addresses of the held paths, not the paths themselves: equal strings in
        // separate copies would have different addresses and fail the count below.
        std::vector<const std::filesystem::path*> covers;
        for (const auto& episode : rows) {
            if (episode.artwork_path == dir / "show.png") covers.push_back(&*episode.artwork_path);
        }
        // Six cases expect "show.png": empty, huge, folder, missing, no address and uncached, all
        // in "good-show". On a mismatch the assertion returns from the lambda, so front() is not
        // reached with an empty vector.
        ASSERT_EQ(covers.size(), 6u);
        EXPECT_EQ(std::count(covers.begin(), covers.end(), covers.front()), 6);
    };
    expect_one_cover(listed);
    expect_one_cover(listing);
}

// Equality goes by the path held and not by which object holds it, so two separately made holders
// of "/art/a.png" are equal. A default holder, one made from nullopt and one made from an empty
// optional all count as the same "no path".
TEST(SharedPathTest, ComparesByThePathItHolds) {
    const std::filesystem::path a = "/art/a.png";
    const SharedPath held(a);
    const SharedPath copy = held;
    struct Case {
        SharedPath left;
        SharedPath right;
        bool equal;
    };
    const std::vector<Case> cases = {
        {held, copy, true},
        {held, SharedPath(a), true},
        {held, SharedPath(std::filesystem::path("/art/b.png")), false},
        {held, SharedPath(), false},
        {SharedPath(), SharedPath(std::nullopt), true},
        {SharedPath(std::optional<std::filesystem::path>()), SharedPath(), true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Both operand orders are checked, and then the comparison with a plain optional, since
        // each of these forms has to give the same answer.
        EXPECT_EQ(cases[i].left == cases[i].right, cases[i].equal) << i;
        EXPECT_EQ(cases[i].right == cases[i].left, cases[i].equal) << i;
        EXPECT_EQ(cases[i].left == cases[i].right.optional(), cases[i].equal) << i;
    }
    EXPECT_TRUE(held == a);
    EXPECT_FALSE(SharedPath() == a);
    EXPECT_TRUE(SharedPath() == std::nullopt);
    EXPECT_FALSE(held == std::nullopt);
    EXPECT_TRUE(std::optional<std::filesystem::path>() == SharedPath());
    EXPECT_FALSE(std::optional<std::filesystem::path>() == held);

    // Listings compare by contents: the same cover held apart is equal, another is not.
    EpisodeListing first;
    first.id = "e1";
    first.artwork_path = a;
    EpisodeListing second = first;
    second.artwork_path = std::filesystem::path("/art/a.png");
    EXPECT_EQ(first, second);
    second.artwork_path = std::filesystem::path("/art/b.png");
    EXPECT_NE(first, second);
    second.artwork_path = std::nullopt;
    EXPECT_NE(first, second);
}

// An episode is listed when its position is above 0, it is current and it is unplayed. The order
// follows the checkpoint times: the checkpoints are stored as older, newest, newer, so neither
// their stored order nor its reverse would pass.
TEST_F(EpisodeListings, ContinueListeningTakesStartedCurrentUnplayedEpisodesLatestFirst) {
    add_episode(library, {.id = "older"});
    add_episode(library, {.id = "newer"});
    add_episode(library, {.id = "newest"});
    add_episode(library, {.id = "at-start"});
    add_episode(library, {.id = "played", .played = true});
    add_episode(library, {.id = "archived", .current = false});
    add_episode(library, {.id = "never-started"});
    add_checkpoint(library, "older", 1000, "2024-01-01T00:00:00.000Z");
    add_checkpoint(library, "newest", 1000, "2024-01-03T00:00:00.000Z");
    add_checkpoint(library, "newer", 1000, "2024-01-02T00:00:00.000Z");
    // The three episodes to be left out that have a checkpoint carry the latest time of all. If
    // one got through, it would head the list and also push a right one out of the listing limited
    // to 2.
    add_checkpoint(library, "at-start", 0, "2024-01-04T00:00:00.000Z");
    add_checkpoint(library, "played", 1000, "2024-01-04T00:00:00.000Z");
    add_checkpoint(library, "archived", 1000, "2024-01-04T00:00:00.000Z");

    EXPECT_EQ(ids_of(must(store().continue_listening(200))), (Ids{"newest", "newer", "older"}));
    EXPECT_EQ(ids_of(must(store().continue_listening(2))), (Ids{"newest", "newer"}));
    // A limit of 0 means no rows; it does not mean "no limit".
    EXPECT_TRUE(must(store().continue_listening(0)).empty());
    EXPECT_EQ(must(store().continue_listening(1))[0].position_ms, 1000);
}

TEST_F(EpisodeListings, TheWindowsListingsAreTheFullListingsWithoutTheNotes) {
    const auto dir = library.dir().path() / "artwork";
    testing::write_file(dir / "art.png", 10);
    must(library.db().execute("INSERT INTO artwork_cache (url, path) VALUES (?1, ?2)",
                              std::string("https://img.example.com/art"),
                              (dir / "art.png").string()));
    add_episode(library, {.id = "started",
                          .published_at = "2024-01-03T00:00:00Z",
                          .summary = "Short",
                          .notes_text = "Long notes",
                          .duration_ms = 1000,
                          .measured_duration_ms = 1500,
                          .artwork_url = "https://img.example.com/art"});
    add_episode(library, {.id = "queued", .published_at = "2024-01-02T00:00:00Z"});
    add_episode(library, {.id = "saved-first", .played = true});
    // One saved episode is played and the other is not current, so the saved ids checked at the
    // end also show that neither flag removes an episode from them.
    add_episode(library, {.id = "saved-last", .current = false});
    add_checkpoint(library, "started", 4200, "2024-05-01T00:00:00Z");
    must(library.db().execute_batch(
        "INSERT INTO queue_entries (id, episode_id, position) VALUES ('q1', 'queued', 0);"
        "INSERT INTO saved_episodes (episode_id, saved_at) VALUES "
        "('saved-first', '2024-01-01T00:00:00Z'), ('saved-last', '2024-02-01T00:00:00Z');"));

    const auto full = must(store().episodes());
    const auto listed = must(store().episode_listing());
    ASSERT_EQ(listed.size(), full.size());
    // The cast narrows the full record to the part both listings share, which leaves the show
    // notes out of the comparison. An index may be used for both because the order must match too.
    for (std::size_t i = 0; i < full.size(); ++i)
        EXPECT_EQ(listed[i], static_cast<const EpisodeListing&>(full[i])) << full[i].id;
    EXPECT_EQ(full[0].show_notes, "<p>Long notes</p>");
    EXPECT_EQ(listed[0].artwork_path, dir / "art.png");

    const auto continued = must(store().continue_listening_listing(200));
    ASSERT_EQ(continued.size(), 1u);
    EXPECT_EQ(continued[0],
              static_cast<const EpisodeListing&>(must(store().continue_listening(200))[0]));
    EXPECT_TRUE(must(store().continue_listening_listing(0)).empty());

    // Saved ids come latest saved first, by saved_at: February's "saved-last" before January's
    // "saved-first".
    EXPECT_EQ(must(store().saved_episode_ids()), (Ids{"saved-last", "saved-first"}));
}

// The window's whole listing is read in stored order and put in date order itself, with the
// shows, positions, queue and saved episodes looked up apart: it must give what the one
// statement of the full listing gives, row for row.
TEST_F(EpisodeListings, TheWholeListingMatchesTheFullListingRowForRow) {
    const auto dir = library.dir().path() / "artwork";
    testing::write_file(dir / "show.png", 10);
    testing::write_file(dir / "episode.png", 10);
    // "gone" has a cache row but no file behind it, which makes "missing-art" fall back to the
    // cover of its show.
    for (const char* name : {"show", "episode", "gone"}) {
        must(library.db().execute("INSERT INTO artwork_cache (url, path) VALUES (?1, ?2)",
                                  std::string("https://img.example.com/") + name,
                                  (dir / (std::string(name) + ".png")).string()));
    }
    add_show(library,
             {.id = "s2", .title = "Second show", .artwork_url = "https://img.example.com/show"});
    // Stored out of date order, with ties, undated rows, fractions of seconds (which sort as
    // text sorts) and every flag and artwork case.
    const std::vector<testing::EpisodeRow> rows = {
        {.id = "tie-first", .show = "s2", .published_at = "2024-03-01T00:00:00Z"},
        {.id = "undated-a", .show = "s2"},
        {.id = "oldest", .published_at = "2023-12-31T23:59:59Z", .played = true},
        {.id = "fraction", .published_at = "2024-03-01T00:00:00.5Z", .current = false},
        {.id = "tie-second", .published_at = "2024-03-01T00:00:00Z", .summary = "Tied"},
        {.id = "own-art",
         .show = "s2",
         .published_at = "2024-02-01T00:00:00Z",
         .artwork_url = "https://img.example.com/episode"},
        {.id = "missing-art",
         .show = "s2",
         .published_at = "2024-01-15T00:00:00Z",
         .artwork_url = "https://img.example.com/gone"},
        {.id = "undated-b", .duration_ms = 5000, .measured_duration_ms = 4000},
        {.id = "newest", .published_at = "2025-01-01T00:00:00Z", .duration_ms = 1000},
    };
    for (const auto& row : rows)
        add_episode(library, row);
    add_checkpoint(library, "fraction", 900, "2024-05-01T00:00:00Z");
    // A checkpoint at position 0 must read the same in both listings, like the positive one above.
    add_checkpoint(library, "undated-a", 0, "2024-05-02T00:00:00Z");
    must(library.db().execute_batch(
        "INSERT INTO queue_entries (id, episode_id, position) VALUES ('q1', 'oldest', 0), "
        "('q2', 'own-art', 1);"
        "INSERT INTO saved_episodes (episode_id) VALUES ('undated-b'), ('tie-first');"));

    const auto listing_ids = [](const std::vector<EpisodeListing>& listing) {
        Ids ids;
        for (const auto& episode : listing)
            ids.push_back(episode.id);
        return ids;
    };
    const auto full = must(store().episodes());
    const auto listed = must(store().episode_listing());
    // "...00Z" comes after "...00.5Z" as text.
    EXPECT_EQ(listing_ids(listed), (Ids{"newest", "tie-second", "tie-first", "fraction", "own-art",
                                        "missing-art", "oldest", "undated-b", "undated-a"}));
    ASSERT_EQ(listed.size(), full.size());
    for (std::size_t i = 0; i < full.size(); ++i)
        EXPECT_EQ(listed[i], static_cast<const EpisodeListing&>(full[i])) << full[i].id;
    // The show's artwork stands in where the episode has none that can be used.
    EXPECT_EQ(listed[4].artwork_path, dir / "episode.png");
    EXPECT_EQ(listed[5].artwork_path, dir / "show.png");

    // A cache of many episodes' images, more than the listing holds while it reads, gives the
    // same rows.
    must(library.db().execute_batch(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
        "INSERT INTO artwork_cache (url, path) "
        "SELECT 'https://img.example.com/other-' || i, '/nowhere/other-' || i || '.png' FROM n"));
    // None of the 5000 added addresses is used by an episode or a show, so they may not change a
    // single row, nor crowd out the entries that are used.
    const auto with_large_cache = must(store().episode_listing());
    ASSERT_EQ(with_large_cache.size(), full.size());
    for (std::size_t i = 0; i < full.size(); ++i)
        EXPECT_EQ(with_large_cache[i], static_cast<const EpisodeListing&>(full[i])) << full[i].id;
    EXPECT_EQ(with_large_cache[4].artwork_path, dir / "episode.png");

    // Inside a transaction of the caller's the listing reads the same and leaves it open.
    auto transaction = must(store().transaction(sqlite::TransactionMode::Deferred));
    // SQLite refuses a BEGIN while a transaction is open, so the listing has to read within the
    // caller's.
    EXPECT_EQ(listing_ids(must(store().episode_listing())), listing_ids(listed));
    EXPECT_TRUE(store().in_transaction());
}

// The whole listing is read a few thousand rows at a time: over several of them it still gives
// what the one statement of the full listing gives, row for row, every row once.
TEST_F(EpisodeListings, TheWholeListingReadInPartsMatchesTheFullListing) {
    add_show(library, {.id = "s2", .title = "Second show"});
    // Puts all the inserts into one transaction; in autocommit mode SQLite would commit after each
    // statement.
    must(library.db().execute_batch("BEGIN"));
    for (int i = 0; i < 5000; ++i) {
        std::optional<std::string> published;
        // Every seventh episode, starting with 0, has no date. The others get months 10 to 12 and
        // days 10 to 28, always two digits, so text order is date order: i = 8 gives 56 % 3 = 2
        // and so "2024-12-18". Only 57 different dates are possible, so long runs of equal times
        // have to be settled by row order, also where they span two parts of the read.
        if (i % 7 != 0) {
            published = "2024-" + std::to_string(10 + i * 7 % 3) + "-" +
                        std::to_string(10 + i % 19) + "T00:00:00Z";
        }
        add_episode(library, {.id = "e" + std::to_string(i),
                              .show = i % 3 == 0 ? "s2" : "s1",
                              .published_at = published,
                              .played = i % 5 == 0});
    }
    must(library.db().execute_batch("COMMIT"));
    const auto full = must(store().episodes());
    const auto listed = must(store().episode_listing());
    ASSERT_EQ(full.size(), 5000u);
    ASSERT_EQ(listed.size(), full.size());
    // Stops at the first row that differs, as one misplaced row would otherwise report thousands
    // of failures after it.
    for (std::size_t i = 0; i < full.size(); ++i)
        ASSERT_EQ(listed[i], static_cast<const EpisodeListing&>(full[i])) << i;

    // Row by row, in the order stored, every row once; a reader's error ends the read there and
    // leaves no transaction open.
    std::vector<std::int64_t> rows;
    // The callback's status steers the read: Ok asks for the next row, an error ends it. Rows
    // arrive here in stored order, not in the date order that episode_listing returns.
    must(store().each_episode_listing([&](EpisodeListing&& episode) -> Status {
        rows.push_back(episode.store_row);
        return Ok{};
    }));
    ASSERT_EQ(rows.size(), full.size());
    EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end()));
    // Sorted with no equal neighbours means strictly rising, and together with the matching size
    // this shows that no row was repeated or left out where one part ends and the next begins.
    EXPECT_EQ(std::adjacent_find(rows.begin(), rows.end()), rows.end());
    // Each show's count is told before the first row, and is what follows of it.
    std::map<std::string, std::size_t> told;
    std::map<std::string, std::size_t> taken_by_show;
    // The second callback receives a show's id and its number of episodes. The two callbacks check
    // each other: a row finds the counts already told, and a count finds no row taken yet.
    must(store().each_episode_listing(
        [&](EpisodeListing&& episode) -> Status {
            EXPECT_FALSE(told.empty());
            ++taken_by_show[episode.subscription_id];
            return Ok{};
        },
        [&](std::string_view show_id, std::size_t episodes) {
            EXPECT_TRUE(taken_by_show.empty());
            told[std::string(show_id)] = episodes;
        }));
    // With i % 3 choosing the show, "s2" has 1667 episodes and "s1" has 3333. The maps are equal
    // only if the counts told match the rows that really followed.
    EXPECT_EQ(told, taken_by_show);
    EXPECT_EQ(told.size(), 2u);
    int taken = 0;
    const Status stopped = store().each_episode_listing([&](EpisodeListing&&) -> Status {
        // The error is returned on the 3000th call, and the count still being 3000 afterwards
        // shows that the callback was not called again. The error has to reach the caller with its
        // text unchanged.
        if (++taken == 3000) return base::Error("enough");
        return Ok{};
    });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().to_string(), "enough");
    EXPECT_EQ(taken, 3000);
    EXPECT_FALSE(store().in_transaction());
}

// With the last argument false, a show lists all its episodes; with true, the played and the
// archived ones are left out. Episodes of other shows appear in neither.
TEST_F(EpisodeListings, ShowEpisodesFollowTheShowsOrderAndScope) {
    add_show(library, {.id = "s2"});
    add_episode(library, {.id = "undated"});
    add_episode(library, {.id = "old", .published_at = "2024-01-01T00:00:00Z"});
    add_episode(library, {.id = "new", .published_at = "2024-02-01T00:00:00Z"});
    add_episode(library, {.id = "played", .published_at = "2024-01-15T00:00:00Z", .played = true});
    add_episode(library,
                {.id = "archived", .published_at = "2024-01-20T00:00:00Z", .current = false});
    add_episode(library, {.id = "other-show", .show = "s2"});

    EXPECT_EQ(ids_of(must(store().show_episodes_in_scope("s1", false))),
              (Ids{"new", "archived", "played", "old", "undated"}));
    EXPECT_EQ(ids_of(must(store().show_episodes_in_scope("s1", true))),
              (Ids{"new", "old", "undated"}));

    ShowSettings oldest_first;
    // The stored setting turns the whole order round, undated episodes included: they move from
    // the end to the front.
    oldest_first.sort_oldest_first = true;
    must(store().set_show_settings("s1", oldest_first));
    EXPECT_EQ(ids_of(must(store().show_episodes_in_scope("s1", false))),
              (Ids{"undated", "old", "played", "archived", "new"}));
    EXPECT_EQ(ids_of(must(store().show_episodes_in_scope("s1", true))),
              (Ids{"undated", "old", "new"}));

    oldest_first.sort_oldest_first = false;
    must(store().set_show_settings("s1", oldest_first));
    EXPECT_EQ(ids_of(must(store().show_episodes_in_scope("s1", true))),
              (Ids{"new", "old", "undated"}));

    // An unknown show is an error, not an empty list, so callers can tell it from a show without
    // episodes.
    const auto unknown = store().show_episodes_in_scope("nope", false);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().to_string(), "unknown subscription nope");
}

TEST_F(EpisodeListings, UnknownEpisodeIsNotFound) {
    const auto missing = store().episode_by_id("nope");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().to_string(), "episode nope not found");
}

// The next episode is the nearest unplayed one after the given one, by time and then by row,
// within the same show. This runs opposite to the newest-first listings, so "ended" leads to
// "later-b", then "later-a", then "much-later".
TEST_F(EpisodeListings, NextUnplayedInShowIsTheOldestLaterEpisode) {
    add_show(library, {.id = "s2"});
    add_episode(library, {.id = "later-b", .published_at = "2024-03-01T00:00:00Z"});
    add_episode(library, {.id = "ended", .published_at = "2024-02-01T00:00:00Z"});
    add_episode(library,
                {.id = "same-time-after", .published_at = "2024-02-01T00:00:00Z", .played = true});
    add_episode(library, {.id = "later-a", .published_at = "2024-03-01T00:00:00Z"});
    add_episode(library,
                {.id = "much-later", .published_at = "2024-04-01T00:00:00Z", .current = false});
    add_episode(library, {.id = "earlier", .published_at = "2024-01-01T00:00:00Z"});
    add_episode(library, {.id = "undated"});
    // Dated between "ended" and "later-b", this would be the next after "ended" if the search were
    // not kept to one show.
    add_episode(library,
                {.id = "other-show", .show = "s2", .published_at = "2024-02-15T00:00:00Z"});

    auto next_of = [&](const char* id) -> std::optional<std::string> {
        const auto next = must(store().next_unplayed_in_show(id));
        return next ? std::optional(next->id) : std::nullopt;
    };
    // Equal times: the smaller row id first; a played one is passed over.
    EXPECT_EQ(next_of("ended"), "later-b");
    EXPECT_EQ(next_of("later-b"), "later-a");
    EXPECT_EQ(next_of("later-a"), "much-later");  // archived episodes count
    EXPECT_EQ(next_of("much-later"), std::nullopt);
    EXPECT_EQ(next_of("earlier"), "ended");
    // An episode without a date has no place in the order, so nothing follows it; an unknown id
    // likewise gives no next episode and not an error.
    EXPECT_EQ(next_of("undated"), std::nullopt);
    EXPECT_EQ(next_of("unknown"), std::nullopt);

    // Same time as the ended one, inserted later: the next.
    must(store().set_played("same-time-after", false));
    EXPECT_EQ(next_of("ended"), "same-time-after");
    EXPECT_FALSE(library.store().in_transaction());
}

TEST_F(EpisodeListings, CountsOfTheLibrary) {
    add_show(library, {.id = "s2"});
    add_episode(library, {.id = "in-progress"});
    add_episode(library, {.id = "queued"});
    add_episode(library, {.id = "played", .played = true});
    add_episode(library, {.id = "archived", .current = false});
    add_checkpoint(library, "in-progress", 10, "2024-01-01T00:00:00Z");
    // The played episode has a checkpoint as well, so counting checkpoints gives 2 while counting
    // started, unplayed episodes gives 1.
    add_checkpoint(library, "played", 10, "2024-01-01T00:00:00Z");
    must(library.db().execute_batch(
        "INSERT INTO queue_entries (id, episode_id, position) VALUES ('q1', 'queued', 0);"
        "INSERT INTO saved_episodes (episode_id) VALUES ('played'), ('archived');"));
    // The numbers are matched to the fields of LibraryCounts by position. Reordering those fields
    // would still compile but compare the wrong counts, so this line has to change with them.
    EXPECT_EQ(must(store().counts()), (LibraryCounts{2, 4, 1, 2, 1, 2}));
}

// Sets up one episode in a show with a sync identity, "e1", and one in a show without, "local".
// Enrolling comes after the rows are stored, and the tests expect recorded() to hold only
// operations from their own calls.
class EpisodeFlags : public EpisodeListings {
  protected:
    EpisodeFlags() {
        add_show(library, {.id = "synced", .sync_id = "https://example.com/synced"});
        add_episode(library, {.id = "e1", .show = "synced"});
        add_episode(library, {.id = "local"});
        library.enroll();
    }

    // Builds the operation expected for "e1". It names the show by its sync identity, not by the
    // store's own id "synced".
    static sync::OpKind played(bool value) {
        return {sync::OpKind::SetPlayed{{"https://example.com/synced", "e1"}, value}};
    }
    static sync::OpKind current(bool value) {
        return {sync::OpKind::SetCurrent{{"https://example.com/synced", "e1"}, value}};
    }
};

// Setting the played flag to the value it already has is recorded again, so three calls give three
// operations, in call order.
TEST_F(EpisodeFlags, SetPlayedRecordsEveryCall) {
    must(store().set_played("e1", true));
    must(store().set_played("e1", true));
    must(store().set_played("e1", false));
    EXPECT_FALSE(must(store().is_played("e1")));
    EXPECT_EQ(recorded(library), (std::vector{played(true), played(true), played(false)}));
}

// "e1" starts out current, so the first call changes nothing and records nothing. Of the five
// calls only the first false and the first ensure_current alter the flag, which leaves two
// operations.
TEST_F(EpisodeFlags, SetCurrentRecordsOnlyChanges) {
    must(store().set_episode_current("e1", true));
    must(store().set_episode_current("e1", false));
    must(store().set_episode_current("e1", false));
    EXPECT_FALSE(must(store().episode_by_id("e1")).current);
    must(store().ensure_current("e1"));
    must(store().ensure_current("e1"));
    EXPECT_TRUE(must(store().episode_by_id("e1")).current);
    EXPECT_EQ(recorded(library), (std::vector{current(false), current(true)}));
}

// The flags still change in the store; only the recording is left out, because the show has no
// sync identity to name it by.
TEST_F(EpisodeFlags, EpisodesOfShowsWithoutSyncIdentityRecordNothing) {
    must(store().set_played("local", true));
    must(store().set_episode_current("local", false));
    EXPECT_TRUE(must(store().is_played("local")));
    EXPECT_FALSE(must(store().episode_by_id("local")).current);
    must(store().ensure_current("local"));
    EXPECT_TRUE(must(store().episode_by_id("local")).current);
    EXPECT_TRUE(recorded(library).empty());
}

// The calls treat an unknown id differently: set_played succeeds and records nothing, while
// set_episode_current, is_played and ensure_current return errors. Callers of set_played therefore
// can't learn from its result whether the episode exists.
TEST_F(EpisodeFlags, UnknownEpisodes) {
    must(store().set_played("nope", true));
    EXPECT_TRUE(recorded(library).empty());
    const auto current = store().set_episode_current("nope", true);
    ASSERT_FALSE(current.has_value());
    EXPECT_EQ(current.error().to_string(), "episode not found");
    EXPECT_EQ(store().is_played("nope").error().to_string(), "query returned no rows");
    EXPECT_EQ(store().ensure_current("nope").error().to_string(), "query returned no rows");
    EXPECT_FALSE(library.store().in_transaction());
}

TEST_F(EpisodeFlags, AFailedRecordingRollsTheFlagBack) {
    // A stored state that does not read makes every recording fail.
    must(library.db().execute(
        "INSERT OR REPLACE INTO sync_meta (key, value) VALUES ('state', '{')"));
    EXPECT_FALSE(store().set_played("e1", true).has_value());
    EXPECT_FALSE(store().set_episode_current("e1", false).has_value());
    // "e1" began unplayed and current, and both calls asked for the opposite, so a flag written
    // without its operation would show up here. Flag and operation have to be stored together or
    // not at all.
    EXPECT_FALSE(must(store().is_played("e1")));
    EXPECT_TRUE(must(store().episode_by_id("e1")).current);
    EXPECT_FALSE(library.store().in_transaction());
}

}  // namespace
}  // namespace quillora::core
