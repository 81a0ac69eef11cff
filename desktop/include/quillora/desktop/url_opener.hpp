#pragma once

// The one way the application sends the user to a web page (account pages, browser sign-in,
// links in show notes). Normally the address goes to the desktop's browser; when the environment
// variable QUILLORA_OPEN_URL_LOG is present, it is appended to the file that variable names
// instead and nothing opens. Only http and https addresses that parse are opened or logged: a
// link in a feed must not start whatever program another scheme is bound to.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillora/base/result.hpp"
#include "quillora/ui/platform.hpp"

namespace quillora::desktop {

class UrlOpener {
  public:
    using Open = std::function<void(std::string_view)>;

    // Copies share one opener.
    explicit UrlOpener(Open open) : open_(std::make_shared<const Open>(std::move(open))) {}

    void operator()(std::string_view url) const { (*open_)(url); }

  private:
    std::shared_ptr<const Open> open_;
};

// The address to hand on: the serialisation of an http or https address without credentials, or
// the reason it is refused.
base::Result<std::string> openable_url(std::string_view url);

// Opens each address through the browser service of `platform`, which must outlive the opener.
// Refusals and failures are printed on standard error.
UrlOpener open_url_platform(ui::Platform& platform);
// Appends each address and a line feed to `log_file`, created owner-only when missing.
// "Could not log URL: {}" goes to standard error when the file cannot be opened or written.
UrlOpener open_url_logged(std::filesystem::path log_file);
// The logged form when QUILLORA_OPEN_URL_LOG is present (an empty value counts), else the
// platform's.
UrlOpener url_opener_from_environment(ui::Platform& platform);

}  // namespace quillora::desktop
