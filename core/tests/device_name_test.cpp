#include "quillora/core/device_name.hpp"

#include <gtest/gtest.h>

namespace quillora::core {
namespace {

TEST(DeviceName, TakesTheFirstUsableSource) {
    using Text = std::optional<std::string>;
    struct Case {
        Text file;
        Text command;
        Text variable;
        std::string_view expected;
        bool command_asked;
    };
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
        const auto command = [&] {
            asked = true;
            return c.command;
        };
        EXPECT_EQ(choose_device_name(c.file, command, c.variable), c.expected);
        EXPECT_EQ(asked, c.command_asked) << c.expected;
    }
}

TEST(DeviceName, NamesThisMachine) {
    const std::string name = default_device_name();
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(name.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace quillora::core
