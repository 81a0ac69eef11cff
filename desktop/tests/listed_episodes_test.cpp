#include "quillora/desktop/listed_episodes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace quillora::desktop {
namespace {

using Episode = core::EpisodeListing;

Episode episode(std::string id, std::string show, std::optional<std::string> published,
                std::int64_t row) {
    Episode e;
    e.id = std::move(id);
    e.subscription_id = std::move(show);
    e.title = e.id;
    e.published_at = std::move(published);
    e.store_row = row;
    return e;
}

// Every episode of every show, in the order a full read of the store gives them.
std::vector<Episode> in_list_order(const std::map<std::string, std::vector<Episode>>& shows) {
    std::vector<Episode> all;
    for (const auto& [show, episodes] : shows)
        all.insert(all.end(), episodes.begin(), episodes.end());
    std::sort(all.begin(), all.end(), listed_before);
    return all;
}

// A library of `shows` shows whose episodes interleave in time, with undated ones and equal
// publication times among them.
std::map<std::string, std::vector<Episode>> library(int shows, int per_show) {
    std::map<std::string, std::vector<Episode>> library;
    std::int64_t row = 0;
    for (int s = 0; s < shows; ++s) {
        const std::string show = "show-" + std::to_string(s);
        std::vector<Episode>& episodes = library[show];
        for (int e = 0; e < per_show; ++e) {
            std::optional<std::string> published;
            if (e % 7 != 3)
                published = "2026-01-" + std::to_string(10 + (e * 3 + s) % 19) + "T00:00:00Z";
            episodes.push_back(episode(show + "-" + std::to_string(e), show, published, ++row));
        }
        std::sort(episodes.begin(), episodes.end(), listed_before);
    }
    return library;
}

// Episodes gathered one at a time in the order they are stored (shows interleaved, each show's
// oldest first) make the same list, blocks, index and tallies as the list read in order.
TEST(ListedEpisodesTest, GatheringInStoredOrderGivesWhatAFullReadGives) {
    const auto shows = library(7, 15);
    const std::vector<Episode> expected = in_list_order(shows);
    std::vector<Episode> stored = expected;
    std::sort(stored.begin(), stored.end(),
              [](const Episode& a, const Episode& b) { return a.store_row < b.store_row; });
    std::rotate(stored.begin(), stored.begin() + 40, stored.end());
    ListedEpisodes::Gathering gathering;
    for (const Episode& e : stored)
        gathering.add(e);
    ListedEpisodes listed = std::move(gathering).finish();
    const ListedEpisodes read(expected);
    EXPECT_TRUE(listed == expected);
    for (const Episode& e : expected) {
        const Episode* found = listed.find(e.id);
        ASSERT_NE(found, nullptr) << e.id;
        EXPECT_EQ(*found, e);
    }
    for (const auto& [show, episodes] : shows)
        EXPECT_EQ(listed.of_show(show), episodes) << show;
    EXPECT_EQ(listed.episode_counts(), read.episode_counts());
    EXPECT_EQ(listed.newest(), read.newest());
    EXPECT_TRUE(std::move(ListedEpisodes::Gathering()).finish().empty());

    // A gathered list takes changes as a list read in order does.
    auto without = shows;
    without.erase("show-3");
    (void)listed.replace_shows(std::map<std::string, std::vector<Episode>>{{"show-3", {}}});
    EXPECT_TRUE(listed == in_list_order(without));
    EXPECT_EQ(listed.find(shows.at("show-3").front().id), nullptr);
}

// The list compares publication times as text, whatever their length: times with an offset,
// with fractions that run past what a place in the list holds of a time (equal there, differing
// after it), a time that begins another, and many shows published at the same time. However a
// show's episodes come (newest first, oldest first, mixed), gathering them and replacing a show
// give the order of the full read.
TEST(ListedEpisodesTest, PublicationTimesOfAnyLengthKeepTheOrderOfAFullRead) {
    const std::vector<std::string> times = {
        "2026-01-10T06:00:00+00:00",
        "2026-01-10T06:00:00+01:00",
        "2026-01-10T06:00:00Z",
        "2026-01-10T06:00:00",
        "2026-01-10T06:00:00.123456789012+00:00",
        "2026-01-10T06:00:00.123456789012+01:00",
        "2026-01-10T06:00:00.12345678901",
        "2026-01-10T06:00:00.123456789012",
        "2026-01-09T23:59:59.999+00:00",
        "2026-01-11",
    };
    enum class Stored { NewestFirst, OldestFirst, Mixed };
    for (const Stored stored_as : {Stored::NewestFirst, Stored::OldestFirst, Stored::Mixed}) {
        SCOPED_TRACE(static_cast<int>(stored_as));
        std::map<std::string, std::vector<Episode>> shows;
        std::vector<Episode> stored;
        std::int64_t row = 0;
        for (int s = 0; s < 4; ++s) {
            const std::string show = "show-" + std::to_string(s);
            std::vector<Episode> episodes;
            for (std::size_t t = 0; t < times.size() * 2; ++t) {
                std::optional<std::string> published = times[(t * (s + 1)) % times.size()];
                if (t == 5 + static_cast<std::size_t>(s)) published.reset();
                episodes.push_back(
                    episode(show + "-" + std::to_string(t), show, std::move(published), 0));
            }
            std::sort(episodes.begin(), episodes.end(), [](const Episode& a, const Episode& b) {
                return a.published_at.value_or("") > b.published_at.value_or("");
            });
            if (stored_as == Stored::OldestFirst) std::reverse(episodes.begin(), episodes.end());
            if (stored_as == Stored::Mixed)
                std::rotate(episodes.begin(), episodes.begin() + 7, episodes.end());
            for (Episode& e : episodes) {
                e.store_row = ++row;
                stored.push_back(e);
            }
            std::sort(episodes.begin(), episodes.end(), listed_before);
            shows[show] = std::move(episodes);
        }
        ListedEpisodes::Gathering gathering;
        for (const Episode& e : stored)
            gathering.add(e);
        ListedEpisodes listed = std::move(gathering).finish();
        EXPECT_TRUE(listed == in_list_order(shows));
        for (const auto& [show, episodes] : shows)
            EXPECT_EQ(listed.of_show(show), episodes) << show;

        // A show given again in list order takes its places among the others.
        (void)listed.replace_shows(
            std::map<std::string, std::vector<Episode>>{{"show-2", shows.at("show-2")}});
        EXPECT_TRUE(listed == in_list_order(shows));
    }
}

// However many shows, and whether the reader was told each show's count ahead (one show told of
// brings nothing, one comes untold), the gathered list is the list read in order.
TEST(ListedEpisodesTest, GatheringWithCountsAheadGivesTheListReadInOrder) {
    for (const int count : {1, 2, 5, 8}) {
        for (const bool ahead : {false, true}) {
            SCOPED_TRACE(std::to_string(count) + (ahead ? " shows, counts ahead" : " shows"));
            const auto shows = library(count, 9);
            const std::vector<Episode> expected = in_list_order(shows);
            std::vector<Episode> stored = expected;
            std::sort(stored.begin(), stored.end(),
                      [](const Episode& a, const Episode& b) { return a.store_row < b.store_row; });
            ListedEpisodes::Gathering gathering;
            if (ahead) {
                for (const auto& [show, episodes] : shows) {
                    if (show != "show-0") gathering.expect(show, episodes.size());
                }
                gathering.expect("show-without-episodes", 4);
            }
            for (const Episode& e : stored)
                gathering.add(e);
            const ListedEpisodes listed = std::move(gathering).finish();
            EXPECT_TRUE(listed == expected);
            EXPECT_EQ(listed.episode_counts(), ListedEpisodes(expected).episode_counts());
            EXPECT_TRUE(listed.of_show("show-without-episodes").empty());
        }
    }
}

TEST(ListedEpisodesTest, ReplacingShowsGivesWhatAFullReadGives) {
    struct Case {
        const char* what;
        std::map<std::string, std::vector<Episode>> changes;
    };
    const auto before = library(6, 12);
    std::vector<Episode> grown = before.at("show-2");
    grown.push_back(episode("show-2-new", "show-2", "2026-02-01T00:00:00Z", 1000));
    grown.push_back(episode("show-2-old", "show-2", "2025-01-01T00:00:00Z", 1001));
    grown.push_back(episode("show-2-undated", "show-2", std::nullopt, 1002));
    std::sort(grown.begin(), grown.end(), listed_before);
    std::vector<Episode> renamed = before.at("show-4");
    for (auto& e : renamed)
        e.title += " (new title)";
    std::vector<Episode> added;
    for (int e = 0; e < 5; ++e)
        added.push_back(episode("show-9-" + std::to_string(e), "show-9",
                                "2026-01-1" + std::to_string(e) + "T00:00:00Z", 2000 + e));
    std::sort(added.begin(), added.end(), listed_before);
    const Case cases[] = {
        {"a show gains episodes before, among and after the others", {{"show-2", grown}}},
        {"a show's episodes change in place", {{"show-4", renamed}}},
        {"a show goes", {{"show-1", {}}}},
        {"a new show arrives", {{"show-9", added}}},
        {"several at once",
         {{"show-0", {}}, {"show-2", grown}, {"show-4", renamed}, {"show-9", added}}},
    };
    // The changes go in as one map, or as arrivals made on another thread as the reload worker
    // makes them, with the last show added after they were put in order, as the view adds the
    // shows whose episodes it completes from its own list.
    enum class Way { Map, Arrivals };
    for (const Case& c : cases) {
        for (const Way way : {Way::Map, Way::Arrivals}) {
            const std::string what =
                std::string(c.what) + (way == Way::Map ? " (map)" : " (arrivals)");
            ListedEpisodes listed(in_list_order(before));
            auto expected_shows = before;
            for (const auto& [show, episodes] : c.changes) {
                if (episodes.empty()) {
                    expected_shows.erase(show);
                } else {
                    expected_shows[show] = episodes;
                }
            }
            if (way == Way::Map) {
                (void)listed.replace_shows(c.changes);
            } else {
                ListedEpisodes::Arrivals arrivals;
                auto last = std::prev(c.changes.end());
                std::thread worker([&] {
                    for (auto change = c.changes.begin(); change != last; ++change)
                        arrivals.add_show(change->first, change->second);
                    arrivals.order();
                });
                worker.join();
                arrivals.add_show(last->first, last->second);
                (void)listed.replace_shows(std::move(arrivals));
            }
            const std::vector<Episode> expected = in_list_order(expected_shows);
            EXPECT_TRUE(listed == expected) << what;
            ASSERT_EQ(listed.size(), expected.size()) << what;
            for (const Episode& e : expected) {
                const Episode* found = listed.find(e.id);
                ASSERT_NE(found, nullptr) << what << ": " << e.id;
                EXPECT_EQ(*found, e) << what;
            }
            std::map<std::string, std::uint64_t> counts;
            for (const auto& [show, episodes] : expected_shows) {
                counts[show] = episodes.size();
                EXPECT_EQ(listed.of_show(show), episodes) << what << ": " << show;
                EXPECT_EQ(listed.newest().at(show), *episodes.front().published_at) << what;
            }
            EXPECT_EQ(listed.episode_counts(), counts) << what;
            for (const auto& [show, episodes] : c.changes) {
                if (!episodes.empty()) continue;
                EXPECT_TRUE(listed.of_show(show).empty()) << what;
                EXPECT_EQ(listed.find(before.at(show).front().id), nullptr) << what;
            }
        }
    }
}

// Rounds of changes to a library of a few thousand episodes, through both ways in: shows that
// lose some episodes and gain others, shows that go and come back. After each round every
// listed id is found, every one taken out is not, and the order is a full read's.
TEST(ListedEpisodesTest, RoundsOfChangesKeepEveryIdFoundAndTheOrderOfAFullRead) {
    auto shows = library(40, 60);
    ListedEpisodes listed(in_list_order(shows));
    std::vector<std::string> gone;
    std::uint32_t seed = 7;
    const auto next = [&seed](std::uint32_t below) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % below;
    };
    std::int64_t row = 100000;
    for (int round = 0; round < 30; ++round) {
        std::map<std::string, std::vector<Episode>> changes;
        for (int n = 0; n < 6; ++n) {
            const std::string show = "show-" + std::to_string(next(40));
            if (changes.contains(show)) continue;
            std::vector<Episode> episodes;
            if (next(5) != 0) {
                for (const Episode& e : shows[show]) {
                    if (next(4) == 0) {
                        gone.push_back(e.id);
                    } else {
                        episodes.push_back(e);
                    }
                }
                for (std::uint32_t k = next(20); k > 0; --k) {
                    ++row;
                    episodes.push_back(
                        episode(show + "-r" + std::to_string(row), show,
                                "2026-01-" + std::to_string(10 + next(19)) + "T00:00:00Z", row));
                }
                std::sort(episodes.begin(), episodes.end(), listed_before);
            } else {
                for (const Episode& e : shows[show])
                    gone.push_back(e.id);
            }
            changes[show] = episodes;
        }
        for (const auto& [show, episodes] : changes) {
            if (episodes.empty()) {
                shows.erase(show);
            } else {
                shows[show] = episodes;
            }
        }
        if (round % 2 == 0) {
            (void)listed.replace_shows(changes);
        } else {
            ListedEpisodes::Arrivals arrivals;
            for (auto& [show, episodes] : changes)
                arrivals.add_show(show, std::move(episodes));
            arrivals.order();
            (void)listed.replace_shows(std::move(arrivals));
        }
        const std::vector<Episode> expected = in_list_order(shows);
        ASSERT_TRUE(listed == expected) << "round " << round;
        for (const Episode& e : expected) {
            const Episode* found = listed.find(e.id);
            ASSERT_NE(found, nullptr) << "round " << round << ": " << e.id;
            ASSERT_EQ(found->id, e.id);
        }
        // Ids once gone never come back: the new episodes have ids of their own.
        for (const std::string& id : gone)
            ASSERT_EQ(listed.find(id), nullptr) << "round " << round << ": " << id;
    }
}

TEST(ListedEpisodesTest, APatchChangesTheListedEpisodeAndAMoveKeepsTheIndex) {
    ListedEpisodes listed(in_list_order(library(3, 4)));
    listed.patch("show-1-2", [](Episode& e) { e.played = true; });
    listed.patch("not listed", [](Episode& e) { e.played = true; });
    ListedEpisodes moved = std::move(listed);
    ASSERT_NE(moved.find("show-1-2"), nullptr);
    EXPECT_TRUE(moved.find("show-1-2")->played);
    EXPECT_EQ(std::count_if(moved.begin(), moved.end(), [](const Episode& e) { return e.played; }),
              1);
    moved.clear();
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(moved.find("show-1-2"), nullptr);
    EXPECT_TRUE(moved.episode_counts().empty());
}

}  // namespace
}  // namespace quillora::desktop
