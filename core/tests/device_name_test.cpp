/*
 * Checks that a device name comes from the first usable source: file text, the system's answer, a
 * variable, then a fixed default. The table test feeds choose_device_name directly; the others
 * call default_device_name on the real machine, so they assert only what holds on any host.
 */
#include "quillora/core/device_name.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace quillora::core {
namespace {

TEST(DeviceName, TakesTheFirstUsableSource) {
    using Text = std::optional<std::string>;
    struct Case {
        Text file;
        Text system;
        Text variable;
        std::string_view expected;
        bool system_asked;
    };
    // Blank text and text that is not valid UTF-8 count as unusable: " \n" trims to nothing, so "
    // laptop \n" yields "laptop". Trimming covers Unicode spaces too.
    const Case cases[] = {
        {"studio\n", "other", "var", "studio", false},
        {" \n", " laptop \n", "var", "laptop", true},
        {std::nullopt, std::nullopt, " desk ", "desk", true},
        {"bad\xFF", "also\xFF", "host\xFF", "Quillora desktop", true},
        {std::nullopt, "", "", "Quillora desktop", true},
        {"\u00A0k\u00FCche\u2003", std::nullopt, std::nullopt, "k\u00FCche", false},
    };
    for (const Case& c : cases) {
        bool asked = false;
        // Passed as a callable so the test can see that a usable file name leaves the system
        // unasked.
        const auto system = [&] {
            asked = true;
            return c.system;
        };
        EXPECT_EQ(choose_device_name(c.file, system, c.variable), c.expected);
        EXPECT_EQ(asked, c.system_asked) << c.expected;
    }
}

TEST(DeviceName, NamesThisMachine) {
    const std::string name = default_device_name();
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(name.find('\n'), std::string::npos);
}

// A `hostname` program first on the PATH is never run: the name comes from the system.
TEST(DeviceName, RunsNoProgramFromThePath) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("quillora-device-name-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto marker = dir / "ran";
    {
        std::ofstream script(dir / "hostname");
        script << "#!/bin/sh\ntouch '" << marker.string() << "'\necho planted\n";
    }
    std::filesystem::permissions(dir / "hostname", std::filesystem::perms::owner_all);
    const char* old_path = std::getenv("PATH");
    // Copied before setenv, which may invalidate the pointer from getenv.
    const std::string saved = old_path ? old_path : "";
    ::setenv("PATH", dir.c_str(), 1);
    const std::string name = default_device_name();
    ::setenv("PATH", saved.c_str(), 1);
    // The marker would betray a run even if the script's output were discarded.
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_NE(name, "planted");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillora::core
