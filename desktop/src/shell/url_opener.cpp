/*
 * Builds the function that hands web addresses out of the program, either to the platform's
 * browser or to a log file. Both variants pass the text through the same check first and print a
 * refusal to stderr instead of opening anything. The environment decides once, when the opener is
 * made.
 */
#include "quillora/desktop/url_opener.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "quillora/base/url.hpp"

namespace quillora::desktop {

base::Result<std::string> openable_url(std::string_view url) {
    auto parsed = base::Url::parse(url);
    if (!parsed) return base::Error("not a valid web address");
    if (parsed->scheme() != "http" && parsed->scheme() != "https") {
        return base::Error::format("only http and https addresses are opened, not {}:",
                                   parsed->scheme());
    }
    if (!parsed->username().empty() || !parsed->password().empty()) {
        return base::Error("addresses with credentials are not opened");
    }
    // Callers get the parsed address written out again, not the text they passed in.
    return parsed->href();
}

namespace {

base::Status append_line(const std::filesystem::path& file, std::string_view line) {
    // O_APPEND puts each write at the current end of the file, and a newly created file is
    // readable and writable by its owner only.
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return base::Error(std::error_code(errno, std::system_category()).message());
    std::string text(line);
    text.push_back('\n');
    std::string_view rest = text;
    base::Status status;
    // write may take only part of the text, so the loop goes on with the rest; an interrupted call
    // is repeated.
    while (!rest.empty()) {
        const ssize_t written = ::write(fd, rest.data(), rest.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            status = base::Error(std::error_code(errno, std::system_category()).message());
            break;
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    // A failed close is reported only if writing succeeded, so the first error is the one kept.
    if (::close(fd) != 0 && status) {
        status = base::Error(std::error_code(errno, std::system_category()).message());
    }
    return status;
}

}  // namespace

UrlOpener open_url_platform(ui::Platform& platform) {
    // The platform is held by reference and must outlive the opener.
    return UrlOpener([&platform](std::string_view url) {
        auto address = openable_url(url);
        if (!address) {
            fmt::print(stderr, "Could not open URL: {}\n", address.error().to_string());
            return;
        }
        // The browser's own failures are the desktop's to show.
        (void)platform.browser().open_url(*address);
    });
}

UrlOpener open_url_logged(std::filesystem::path log_file) {
    return UrlOpener([log_file = std::move(log_file)](std::string_view url) {
        auto address = openable_url(url);
        if (!address) {
            fmt::print(stderr, "Could not open URL: {}\n", address.error().to_string());
            return;
        }
        if (auto written = append_line(log_file, *address); !written) {
            fmt::print(stderr, "Could not log URL: {}\n", written.error().to_string());
        }
    });
}

UrlOpener url_opener_from_environment(ui::Platform& platform) {
    if (const char* log = std::getenv("QUILLORA_OPEN_URL_LOG")) return open_url_logged(log);
    return open_url_platform(platform);
}

}  // namespace quillora::desktop
