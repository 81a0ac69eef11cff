#include "quillora/desktop/url_opener.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "quillora/ui/test_window.hpp"
#include "scratch_dir.hpp"

namespace quillora::desktop {
namespace {

using testing::ScratchDirTest;

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class UrlOpenerTest : public ScratchDirTest {};

TEST_F(UrlOpenerTest, LoggedCallsAppendOneLineEachInOrderToAnOwnerOnlyFile) {
    const auto log = dir_ / "opened.log";
    const UrlOpener opener = open_url_logged(log);
    const UrlOpener copy = opener;
    opener("https://example.com/account?x=1");
    copy("http://127.0.0.1:8080/callback");
    EXPECT_EQ(read_all(log), "https://example.com/account?x=1\nhttp://127.0.0.1:8080/callback\n");
    struct stat info {};
    ASSERT_EQ(::stat(log.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(UrlOpenerTest, LogInAMissingDirectoryOrAnEmptyPathReportsEachCall) {
    for (const std::filesystem::path& log :
         {dir_ / "missing" / "opened.log", std::filesystem::path()}) {
        ::testing::internal::CaptureStderr();
        open_url_logged(log)("https://example.com/");
        open_url_logged(log)("https://example.com/2");
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err,
                  "Could not log URL: No such file or directory\n"
                  "Could not log URL: No such file or directory\n");
    }
}

TEST_F(UrlOpenerTest, OnlyHttpAndHttpsAddressesAreOpenedOrLogged) {
    const auto log = dir_ / "opened.log";
    ::testing::internal::CaptureStderr();
    for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "not a url",
                                "https://user:secret@example.com/", "ftp://example.com/", ""}) {
        open_url_logged(log)(refused);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(std::filesystem::exists(log));
    EXPECT_NE(err.find("only http and https addresses are opened, not file:"), std::string::npos);
    EXPECT_NE(err.find("addresses with credentials are not opened"), std::string::npos);
    EXPECT_EQ(openable_url("HTTPS://Example.COM/a b").value_or(""), "https://example.com/a%20b");
}

TEST_F(UrlOpenerTest, PlatformFormHandsTheAddressToTheBrowser) {
    ui::ensure_application();
    class Dummy : public ui::View {
        ui::Element render(ui::Window&) override { return ui::div(); }
    };
    ui::TestWindow window(std::make_shared<Dummy>());
    const UrlOpener opener = open_url_platform(window.platform());
    opener("https://example.com/feed");
    ::testing::internal::CaptureStderr();
    opener("mailto:someone@example.com");
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(window.opened_urls(), std::vector<std::string>{"https://example.com/feed"});
}

}  // namespace
}  // namespace quillora::desktop
