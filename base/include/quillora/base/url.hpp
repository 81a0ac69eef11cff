#pragma once

// Absolute URLs parsed and serialised by the rules of the WHATWG URL standard, the same rules a
// browser applies, so that every device turns one address into the same text. International
// host names go through UTS #46 (ICU); IPv4 and IPv6 hosts are normalised.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillora/base/result.hpp"

namespace quillora::base {

class Url {
  public:
    // Parses `input` as an absolute URL. Leading and trailing C0 controls and spaces are
    // ignored, as are tabs and line breaks anywhere.
    static Result<Url> parse(std::string_view input);
    // Parses `input` as a reference relative to `base`.
    static Result<Url> parse(std::string_view input, const Url& base);

    // This URL's view of `reference`: absolute references stand alone, relative ones
    // ("/x", "//host/x", "../x", "?q", "#f") are resolved against this URL.
    Result<Url> join(std::string_view reference) const { return parse(reference, *this); }

    // The serialisation.
    const std::string& href() const { return href_; }

    std::string_view scheme() const { return view(0, scheme_end_); }
    bool is_special() const;
    std::string_view username() const;
    std::string_view password() const;
    bool has_host() const { return has_host_; }
    // The serialised host: lower-case ASCII domain, dotted IPv4, bracketed IPv6 or an opaque
    // host; empty when there is none.
    std::string_view host() const { return view(host_begin_, host_end_); }
    // Absent when the URL has no port or the scheme's default port.
    std::optional<std::uint16_t> port() const { return port_; }
    bool has_opaque_path() const { return opaque_path_; }
    std::string_view path() const { return view(path_begin_, path_end()); }
    std::optional<std::string_view> query() const;
    std::optional<std::string_view> fragment() const;

    // Replaces the path as the URL standard's pathname setter does (the text is parsed as a
    // path and percent-encoded); nothing happens to an opaque path.
    void set_path(std::string_view path);
    void clear_fragment();

    bool operator==(const Url& other) const { return href_ == other.href_; }

  private:
    friend struct UrlBuilder;
    Url() = default;

    std::string_view view(std::size_t begin, std::size_t end) const {
        return std::string_view(href_).substr(begin, end - begin);
    }
    std::size_t path_end() const;

    std::string href_;
    std::uint32_t scheme_end_ = 0;    // index of the ":" after the scheme
    std::uint32_t username_end_ = 0;  // end of the user name (== host_begin_ without credentials)
    std::uint32_t host_begin_ = 0;
    std::uint32_t host_end_ = 0;
    std::uint32_t path_begin_ = 0;
    std::uint32_t query_begin_ = 0;     // index of "?", or npos32
    std::uint32_t fragment_begin_ = 0;  // index of "#", or npos32
    std::optional<std::uint16_t> port_;
    bool has_host_ = false;
    bool opaque_path_ = false;
};

}  // namespace quillora::base
