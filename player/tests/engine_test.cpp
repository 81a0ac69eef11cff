/*
 * Checks the layer between the worker and libmpv, from text formatting up to loading the library.
 * The Engine cases need no libmpv handle: they test the number and command helpers, with a fake
 * engine where one is asked for. The Mpv and DeferredMpv cases run real handles, mostly on the
 * null output, and compare libmpv's own error texts. The Libmpv cases look at when the library
 * enters the process and how a failed load is worded.
 */
#include <gtest/gtest.h>

#include "fake_engine.hpp"
#include "quillora/player/libmpv.hpp"
#include "quillora/player/mpv.hpp"
#include "support.hpp"

namespace quillora::player {
namespace {

// The texts must read back as the same number yet never use an exponent, so 1e-7 is written out as
// 0.0000001. seconds_text takes milliseconds and drops trailing zeros: 90500 becomes 90.5.
TEST(Engine, NumbersAreShortestDecimalsWithoutExponent) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {100.0, "100"},
        {1.25, "1.25"},
        {1.5 * 2, "3"},
        {0.0, "0"},
        {0.1, "0.1"},
        {1e-7, "0.0000001"},
        {1e20, "100000000000000000000"},
        {2.0 / 3.0, "0.6666666666666666"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(number_text(c.value), c.text);
    EXPECT_EQ(seconds_text(12345), "12.345");
    EXPECT_EQ(seconds_text(90500), "90.5");
    EXPECT_EQ(seconds_text(0), "0");
}

// The start position travels as a per-file option, so playback begins there without a separate
// seek. The "-1" fills loadfile's index argument, which is expected because the fake says that it
// takes one.
TEST(Engine, LoadAndSeekCommands) {
    auto state = std::make_shared<testing::FakeEngineState>();
    const testing::FakeEngine engine(state);
    EXPECT_EQ(loadfile_command(engine, "https://example.com/a.mp3", 90500),
              (std::vector<std::string>{"loadfile", "https://example.com/a.mp3", "replace", "-1",
                                        "start=90.5"}));
    EXPECT_EQ(seek_command(0), (std::vector<std::string>{"seek", "0", "absolute+exact"}));
}

// Text after the number makes the whole value unreadable: "12 s" gives nothing, not 12.
TEST(Engine, PropertyNumbersAreReadOnlyWhenFinite) {
    EXPECT_EQ(read_number(std::string("61.500000")), 61.5);
    EXPECT_EQ(read_number(std::nullopt), std::nullopt);
    EXPECT_EQ(read_number(std::string("nan")), std::nullopt);
    EXPECT_EQ(read_number(std::string("inf")), std::nullopt);
    EXPECT_EQ(read_number(std::string("12 s")), std::nullopt);
}

TEST(Mpv, ASilentEngineObservesNoDevices) {
    // The null output has no devices to watch; the engine created below without that option does
    // observe them.
    auto silent = Mpv::create({{"ao", "null"}});
    ASSERT_TRUE(silent) << silent.error().to_string();
    EXPECT_FALSE((*silent)->observes_devices());
    // Idle: no duration, and reading it is no error.
    EXPECT_EQ((*silent)->get_property("duration"), std::nullopt);
    EXPECT_EQ((*silent)->get_property("pause"), "no");

    auto observing = Mpv::create({});
    ASSERT_TRUE(observing) << observing.error().to_string();
    EXPECT_TRUE((*observing)->observes_devices());
}

TEST(Mpv, OptionsAndCallsFailWithLibmpvsText) {
    const auto unknown = Mpv::create({{"ao", "null"}, {"no-such-option", "1"}});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(), "libmpv: option not found");

    auto engine = std::move(*Mpv::create({{"ao", "null"}}));
    EXPECT_EQ(engine->set_property("speed", "fast").error().to_string(),
              "libmpv: unsupported format for accessing property");
    EXPECT_EQ(engine->command({"no-such-command"}).error().to_string(),
              "libmpv: invalid parameter");
    // The explicit length keeps the NUL inside the argument. Passed on as a C string it would be
    // cut to "1", so the command has to fail.
    EXPECT_FALSE(engine->command({"seek", std::string("1\0", 2)}));
    EXPECT_TRUE(engine->set_property("speed", "1.5"));
    EXPECT_EQ(engine->get_property("speed"), "1.500000");
    // Read by index, so the entry's place in the list is fixed here as well as its text.
    EXPECT_EQ(mpv_options()[1].first, "user-agent");
    EXPECT_EQ(mpv_options()[1].second, "Quillora/0.2.3 (Linux)");
}

TEST(Libmpv, TheFirstEngineLoadsTheLibrary) {
    // Each case runs in a process of its own; run together, an earlier one may have loaded it.
    if (testing::libmpv_mapped()) GTEST_SKIP() << "libmpv was loaded by an earlier case";
    // Building the deferred engine, asking about devices and polling for events must all leave the
    // library unloaded; creating an Mpv is what maps it.
    DeferredMpv deferred(std::vector<EngineOption>{{"ao", "null"}});
    EXPECT_FALSE(deferred.observes_devices());
    EXPECT_EQ(deferred.next_event(), std::nullopt);
    EXPECT_FALSE(deferred.made());
    EXPECT_FALSE(testing::libmpv_mapped());

    auto engine = Mpv::create({{"ao", "null"}});
    ASSERT_TRUE(engine) << engine.error().to_string();
    EXPECT_TRUE(testing::libmpv_mapped());
}

TEST(DeferredMpv, TheFirstUseMakesTheHandleAndAFailureIsThatUsesError) {
    // Answered from the options alone, before a handle exists.
    EXPECT_TRUE(DeferredMpv(std::vector<EngineOption>{}).observes_devices());

    DeferredMpv engine(std::vector<EngineOption>{{"ao", "null"}});
    EXPECT_EQ(engine.get_property("pause"), "no");
    EXPECT_TRUE(engine.made());
    EXPECT_TRUE(engine.set_property("speed", "1.5"));
    EXPECT_EQ(engine.get_property("speed"), "1.500000");
    EXPECT_EQ(engine.set_property("speed", "fast").error().to_string(),
              "libmpv: unsupported format for accessing property");

    // The bad option surfaces only at the first use, with a prefix that says audio is unavailable.
    // get_property has no way to return an error and gives an empty value instead.
    DeferredMpv refused(std::vector<EngineOption>{{"ao", "null"}, {"no-such-option", "1"}});
    EXPECT_EQ(refused.command({"stop"}).error().to_string(),
              "Audio unavailable: libmpv: option not found");
    EXPECT_EQ(refused.get_property("pause"), std::nullopt);
    EXPECT_EQ(refused.set_property("pause", "yes").error().to_string(),
              "Audio unavailable: libmpv: option not found");
    EXPECT_FALSE(refused.made());
}

TEST(Libmpv, ALibraryThatCannotServeSaysWhy) {
    EXPECT_STREQ(libmpv_name(), "libmpv.so.2");
    const auto loaded = load_libmpv(libmpv_name());
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    // The client API version keeps its major number in the upper 16 bits.
    EXPECT_EQ(loaded->client_api_version() >> 16, 2u);

    // Two different failures: a file that the loader cannot find, and a real library that opens
    // but lacks the first symbol looked up.
    const struct {
        const char* name;
        const char* error;
    } cases[] = {
        {"libquillora-absent.so.2",
         "libmpv could not be loaded: libquillora-absent.so.2: cannot open shared object file: No "
         "such file or directory"},
        {"libc.so.6", "libmpv could not be loaded: libc.so.6 has no mpv_client_api_version"},
    };
    for (const auto& c : cases) {
        const auto failed = load_libmpv(c.name);
        ASSERT_FALSE(failed) << c.name;
        EXPECT_EQ(failed.error().to_string(), c.error);
    }
}

}  // namespace
}  // namespace quillora::player
