/*
 * Checks how the store reads and writes library-wide settings and per-show overrides, and which
 * sync operations the overrides record. Library-wide settings are kept as text: the tests either
 * plant raw text in the table and read it through the store, or call a setter and look at the text
 * it left. Overrides are saved and read as a whole ShowSettings, where an unset field means that
 * the show inherits. In these tests operations appear only after library.enroll(), so it matters
 * whether a save comes before or after it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "episode_support.hpp"

// Rows and settings are written with designated initializers that leave the other fields at
// their defaults, which GCC 12 reports as missing.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillora::core {
namespace {

using testing::add_show;
using testing::Library;
using testing::must;
using testing::recorded;

class Settings : public ::testing::Test {
  protected:
    Store& store() { return library.store(); }

    void store_text(const std::string& key, const std::string& value) {
        // Writes past the store's setters, so texts they would refuse can be planted. OR REPLACE
        // lets a loop store one key again and again.
        must(library.db().execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)",
                                  key, value));
    }
    std::optional<std::string> stored(const std::string& key) {
        // The key is pasted into the SQL, so it must not contain a quote.
        return library.value("SELECT value FROM settings WHERE key = '" + key + "'");
    }

    Library library;
};

TEST_F(Settings, DefaultsOfAnEmptyTable) {
    // No row exists yet, so each value here is the getter's own fallback. The tests of stored
    // texts expect the same values for text that cannot be used.
    EXPECT_EQ(must(store().default_speed()), 1.0);
    EXPECT_EQ(must(store().media_key_policy()), MediaKeyPolicy::Skip);
    EXPECT_EQ(must(store().directory_country()), "us");
    EXPECT_EQ(must(store().next_episode_mode()), NextEpisodeMode::Queue);
    EXPECT_TRUE(must(store().live_search_enabled()));
    EXPECT_EQ(must(store().audio_defaults()), (AudioProcessing{false, false}));
}

TEST_F(Settings, StoredSpeedTexts) {
    // The whole text must be a number from 0.5 to 3, and anything else reads as 1.0. So 3.5 gives
    // 1.0 and is not clamped to 3. One leading plus is accepted, but spaces and "+-2" are not.
    const std::vector<std::pair<std::string, double>> cases = {
        {"2.5", 2.5},  {"0.5", 0.5},  {"3", 3.0},   {"+1.25", 1.25}, {"3.5", 1.0},
        {"0.25", 1.0}, {"fast", 1.0}, {"inf", 1.0}, {"NaN", 1.0},    {" 2", 1.0},
        {"2 ", 1.0},   {"", 1.0},     {"+-2", 1.0},
    };
    for (const auto& [text, speed] : cases) {
        store_text("playback_speed", text);
        EXPECT_EQ(must(store().default_speed()), speed) << text;
    }
}

TEST_F(Settings, StoredChoiceTexts) {
    struct Case {
        std::string key;
        std::string text;
        std::function<bool(Store&)> reads_as_stored;
    };
    auto policy_is_queue = [](Store& s) {
        return must(s.media_key_policy()) == MediaKeyPolicy::Queue;
    };
    auto mode_is_same = [](Store& s) {
        return must(s.next_episode_mode()) == NextEpisodeMode::SamePodcast;
    };
    auto live_search_off = [](Store& s) { return !must(s.live_search_enabled()); };
    auto levelling_on = [](Store& s) { return must(s.audio_defaults()).level_speech; };
    auto shortening_on = [](Store& s) { return must(s.setting_flag("shorten_pauses")); };
    // Stored words match exactly, including case and trailing spaces, and any other text reads as
    // the default. Live search is on by default, so only "false" turns it off; the two audio
    // switches are off by default, so only "true" turns them on.
    const std::vector<Case> cases = {
        {"media_key_policy", "queue", policy_is_queue},
        {"media_key_policy", "Queue", std::not_fn(policy_is_queue)},
        {"media_key_policy", "skip", std::not_fn(policy_is_queue)},
        {"next_episode_mode", "same_podcast", mode_is_same},
        {"next_episode_mode", "same_podcast ", std::not_fn(mode_is_same)},
        {"live_search_enabled", "false", live_search_off},
        {"live_search_enabled", "FALSE", std::not_fn(live_search_off)},
        {"live_search_enabled", "no", std::not_fn(live_search_off)},
        {"level_speech", "true", levelling_on},
        {"level_speech", "True", std::not_fn(levelling_on)},
        {"shorten_pauses", "true", shortening_on},
        {"shorten_pauses", "1", std::not_fn(shortening_on)},
    };
    for (const auto& c : cases) {
        store_text(c.key, c.text);
        EXPECT_TRUE(c.reads_as_stored(store())) << c.key << " = " << c.text;
    }
}

TEST_F(Settings, StoredCountryCodes) {
    // Reading is strict and repairs nothing: a stored "GB" falls back to "us", although the setter
    // would have turned it into "gb". The é takes two bytes in UTF-8, so checking the length alone
    // would let it through.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"gb", "gb"},  {"GB", "us"}, {"gbr", "us"}, {"g1", "us"},
        {" gb", "us"}, {"", "us"},   {"é", "us"},
    };
    for (const auto& [text, code] : cases) {
        store_text("directory_country", text);
        EXPECT_EQ(must(store().directory_country()), code) << text;
    }
}

TEST_F(Settings, WrittenTexts) {
    must(store().set_default_speed(1.0));
    // Speeds are written in their shortest form, so 1.0 becomes "1" and not "1.0".
    EXPECT_EQ(stored("playback_speed"), "1");
    EXPECT_EQ(must(store().default_speed()), 1.0);
    must(store().set_default_speed(1.25));
    EXPECT_EQ(stored("playback_speed"), "1.25");
    must(store().set_default_speed(3));
    EXPECT_EQ(stored("playback_speed"), "3");
    must(store().set_default_speed(0.5));
    EXPECT_EQ(stored("playback_speed"), "0.5");

    must(store().set_media_key_policy(MediaKeyPolicy::Queue));
    EXPECT_EQ(stored("media_key_policy"), "queue");
    must(store().set_media_key_policy(MediaKeyPolicy::Skip));
    EXPECT_EQ(stored("media_key_policy"), "skip");
    must(store().set_next_episode_mode(NextEpisodeMode::SamePodcast));
    EXPECT_EQ(stored("next_episode_mode"), "same_podcast");
    must(store().set_next_episode_mode(NextEpisodeMode::Queue));
    EXPECT_EQ(stored("next_episode_mode"), "queue");
    must(store().set_live_search_enabled(false));
    EXPECT_EQ(stored("live_search_enabled"), "false");
    must(store().set_setting_flag("level_speech", true));
    EXPECT_EQ(stored("level_speech"), "true");
    EXPECT_EQ(must(store().audio_defaults()), (AudioProcessing{true, false}));

    // The setter trims and lower-cases before it checks. The trailing character is a no-break
    // space, which trimming plain ASCII spaces would leave behind.
    must(store().set_directory_country(" GB\u00a0"));
    EXPECT_EQ(stored("directory_country"), "gb");
    EXPECT_EQ(must(store().directory_country()), "gb");
    EXPECT_TRUE(recorded(library).empty());
}

TEST_F(Settings, RefusedValuesWriteNothing) {
    const std::string speed = "speed must be between 0.5 and 3";
    // NaN is false in every ordered comparison, so a test written as "below 0.5 or above 3" would
    // accept it. The check has to ask whether the speed lies inside the range.
    for (const double bad : {3.01, 0.49, 0.0, -1.0, std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_EQ(store().set_default_speed(bad).error().to_string(), speed) << bad;
    }
    const std::string country = "country must be a two-letter code such as \"us\"";
    // Two spaces have the right length but are empty once trimmed, and é is two bytes without
    // being two letters.
    for (const char* bad : {"gbr", "g1", "", "  ", "é", "g"}) {
        EXPECT_EQ(store().set_directory_country(bad).error().to_string(), country) << bad;
    }
    // Validation comes before the write, so not even an empty or default row appears.
    EXPECT_EQ(library.count("settings"), 0);
}

// The titles sort s2 before s1, the reverse of their ids, so a result in title order can be told
// from one in id order. The show "local" has no sync identity, so its settings can be saved but
// not recorded.
class ShowSettingsTest : public Settings {
  protected:
    ShowSettingsTest() {
        add_show(library, {.id = "s1", .title = "B show", .sync_id = "https://example.com/s1"});
        add_show(library, {.id = "s2", .title = "A show", .sync_id = "https://example.com/s2"});
        add_show(library, {.id = "local", .title = "C show"});
    }

    // Builds the operation a test expects. It names the show by its sync identity, not by its
    // local id.
    static sync::OpKind set(const char* show, sync::ShowSetting setting) {
        return {sync::OpKind::SetShowSetting{std::string("https://example.com/") + show,
                                             std::move(setting)}};
    }
};

using S = sync::ShowSetting;

TEST_F(ShowSettingsTest, AShowWithoutARowInheritsEverything) {
    EXPECT_EQ(must(store().show_settings("s1")), ShowSettings{});
    EXPECT_EQ(store().show_settings("nope").error().to_string(), "unknown subscription nope");
    EXPECT_EQ(store().audio_processing("nope").error().to_string(), "unknown subscription nope");
    EXPECT_EQ(store().set_show_settings("nope", {}).error().to_string(),
              "unknown subscription nope");
    // The refused save must also end any transaction it began, or the next one would start inside
    // it.
    EXPECT_FALSE(library.store().in_transaction());
}

TEST_F(ShowSettingsTest, ValuesAreWrittenAndReadBack) {
    // The follow column is not part of ShowSettings. Saving must therefore update the existing row
    // and not replace it, or this value would be lost.
    must(library.db().execute(
        "INSERT INTO subscription_settings (subscription_id, follow) VALUES ('s1', 1)"));
    // The values are positional and depend on the order in which ShowSettings declares its fields.
    // All nine are set, with 600 and 50 at their upper limits.
    const ShowSettings all{1.5,  30,    600, NextEpisodeMode::SamePodcast, true, false,
                           true, false, 50};
    must(store().set_show_settings("s1", all));
    EXPECT_EQ(must(store().show_settings("s1")), all);
    EXPECT_EQ(library.value("SELECT follow FROM subscription_settings"), "1");
    // Clearing every override leaves the row in place, because follow still lives in it.
    must(store().set_show_settings("s1", {}));
    EXPECT_EQ(must(store().show_settings("s1")), ShowSettings{});
    EXPECT_EQ(library.value("SELECT follow FROM subscription_settings"), "1");
}

TEST_F(ShowSettingsTest, AnUnknownStoredModeReadsAsAbsent) {
    // The table's own check refuses "shuffle", so it is suspended to plant a mode the reader does
    // not know.
    must(library.db().execute_batch(
        "PRAGMA ignore_check_constraints = ON;"
        "INSERT INTO subscription_settings (subscription_id, next_episode_mode) "
        "VALUES ('s1', 'shuffle');"));
    EXPECT_EQ(must(store().show_settings("s1")).next_episode_mode, std::nullopt);
    // 4294967296 is 2 to the power 32, which would become 0 if cut to 32 bits. The read must fail
    // instead of returning a wrong limit, whereas an unknown mode merely reads as unset.
    must(library.db().execute_batch("UPDATE subscription_settings SET episode_limit = 4294967296"));
    EXPECT_FALSE(store().show_settings("s1").has_value());
}

TEST_F(ShowSettingsTest, OnlyTheFirstBrokenRuleIsReported) {
    struct Case {
        ShowSettings settings;
        std::string error;
    };
    // The cases fix the order of the checks: episode limit, speed, skip intro, skip outro. The
    // first one breaks both the limit and the speed rule and reports the limit.
    const std::vector<Case> cases = {
        {{.playback_speed = 9, .episode_limit = 0}, "episode limit must be between 1 and 50"},
        {{.episode_limit = 51}, "episode limit must be between 1 and 50"},
        {{.playback_speed = 3.01, .skip_intro_seconds = 601}, "speed must be between 0.5 and 3"},
        {{.playback_speed = std::numeric_limits<double>::quiet_NaN()},
         "speed must be between 0.5 and 3"},
        {{.skip_intro_seconds = 601, .skip_outro_seconds = 601},
         "skip intro must be between 0 and 600 seconds"},
        {{.skip_outro_seconds = 601}, "skip outro must be between 0 and 600 seconds"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(store().set_show_settings("s1", c.settings).error().to_string(), c.error);
    }
    EXPECT_EQ(library.count("subscription_settings"), 0);
}

TEST_F(ShowSettingsTest, OneOperationPerChangedReplicatedField) {
    library.enroll();
    // Marks the backfill as done, so that the list below holds only what these saves change.
    must(library.store().set_sync_meta_value("show_settings_backfill_v1", "done"));
    ShowSettings settings{.playback_speed = 1.5, .pinned = true};
    must(store().set_show_settings("s1", settings));
    must(store().set_show_settings("s1", settings));  // nothing changed
    settings.level_speech = true;
    settings.shorten_pauses = false;
    must(store().set_show_settings("s1", settings));  // local fields only
    // Unsetting an override is a change too, and is recorded as an operation without a value.
    settings.playback_speed.reset();
    settings.episode_limit = 5;
    settings.next_episode_mode = NextEpisodeMode::Queue;
    must(store().set_show_settings("s1", settings));
    must(store().set_show_settings("local", settings));  // no sync identity

    // The first save gives two operations, the next two give none, the fourth gives three and the
    // save of "local" none. Within one save the order is fixed by the store: the mode comes before
    // the limit, although the test assigned the limit first.
    EXPECT_EQ(recorded(library), (std::vector{
                                     set("s1", S{S::PlaybackSpeed{1.5}}),
                                     set("s1", S{S::Pinned{true}}),
                                     set("s1", S{S::PlaybackSpeed{}}),
                                     set("s1", S{S::NextEpisode{NextEpisodeMode::Queue}}),
                                     set("s1", S{S::EpisodeLimit{5}}),
                                 }));
    EXPECT_EQ(must(store().show_settings("local")), settings);
}

TEST_F(ShowSettingsTest, TheFirstSaveRecordsTheOverridesStoredBeforeSync) {
    // Stored before enrolling and out of id order. The explicit false for the sort order is an
    // override like any other, while level_speech stays local and must not show up later.
    must(store().set_show_settings(
        "s2", {.skip_intro_seconds = 10, .sort_oldest_first = false, .level_speech = true}));
    must(store().set_show_settings("s1", {.pinned = true}));
    must(store().set_show_settings("local", {.pinned = true}));
    EXPECT_TRUE(recorded(library).empty());

    library.enroll();
    must(store().set_show_settings("s1", {.pinned = true, .episode_limit = 3}));
    // The backfill records what was stored before this save, s1 ahead of s2, and the save's own
    // change follows. The pinned flag of s1 appears once, since the save did not change it.
    EXPECT_EQ(recorded(library), (std::vector{
                                     set("s1", S{S::Pinned{true}}),
                                     set("s2", S{S::SkipIntroSeconds{10}}),
                                     set("s2", S{S::SortOldestFirst{false}}),
                                     set("s1", S{S::EpisodeLimit{3}}),
                                 }));
    EXPECT_EQ(must(store().sync_meta_value("show_settings_backfill_v1")), "done");
    must(store().set_show_settings("s2", {}));
    // Clearing s2 adds two operations to the four above, for skip intro and sort order. Its
    // level_speech is cleared without one.
    EXPECT_EQ(recorded(library).size(), 6u);
}

TEST_F(ShowSettingsTest, AFailedRecordingLeavesTheRowAsItWas) {
    library.enroll();
    // A lone "[" is unfinished JSON, so recording an operation fails on the stored sync state.
    must(library.db().execute("INSERT INTO sync_meta (key, value) VALUES ('state', '[')"));
    EXPECT_FALSE(store().set_show_settings("s1", {.pinned = true}).has_value());
    // The settings row and its operations stand or fall together: when recording fails, the row is
    // rolled back and the transaction closed.
    EXPECT_EQ(library.count("subscription_settings"), 0);
    EXPECT_FALSE(library.store().in_transaction());
}

TEST_F(ShowSettingsTest, AudioProcessingOfAShowOverridesTheGlobalSwitches) {
    must(store().set_setting_flag("level_speech", true));
    // An explicit false differs from unset: s1 switches levelling off against the global setting,
    // while s2 has no override and inherits it.
    must(store().set_show_settings("s1", {.level_speech = false}));
    EXPECT_EQ(must(store().audio_processing("s1")), (AudioProcessing{false, false}));
    EXPECT_EQ(must(store().audio_processing("s2")), (AudioProcessing{true, false}));
    // Each switch is resolved separately, so overriding one for s2 leaves the other inherited.
    must(store().set_show_settings("s2", {.shorten_pauses = true}));
    EXPECT_EQ(must(store().audio_processing("s2")), (AudioProcessing{true, true}));
}

TEST_F(ShowSettingsTest, ResetShortenPausesTurnsItOffEverywhere) {
    must(store().set_setting_flag("shorten_pauses", true));
    must(store().set_show_settings("s1", {.shorten_pauses = true, .episode_limit = 2}));
    must(store().set_show_settings("s2", {.shorten_pauses = true}));
    must(store().set_show_settings("local", {.shorten_pauses = false}));

    // The result tells whether anything was changed: true here, false on the second call below,
    // when nothing is left to turn off.
    EXPECT_TRUE(must(store().reset_shorten_pauses()));
    EXPECT_EQ(stored("shorten_pauses"), "false");
    // An override of true is cleared to unset, not turned into false, and the show's other
    // settings stay. The explicit false of "local" is left alone, as it already means off.
    EXPECT_EQ(must(store().show_settings("s1")), (ShowSettings{.episode_limit = 2}));
    EXPECT_EQ(must(store().show_settings("s2")), ShowSettings{});
    EXPECT_EQ(must(store().show_settings("local")).shorten_pauses, false);
    EXPECT_FALSE(must(store().reset_shorten_pauses()));
}

}  // namespace
}  // namespace quillora::core
