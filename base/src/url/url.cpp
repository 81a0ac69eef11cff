/*
 * Parses text into a URL held as one normalized string plus offsets into it. The input is cleaned,
 * a state machine reads it and fills a per-thread builder, with help from an optional base URL,
 * and the builder then writes the string and records where its parts start and end. The accessors
 * cut views out of that string by those offsets, so an edit of the string has to move the offsets
 * along with it. Replacing the path either splices the text in directly or goes through the
 * builder and the state machine again.
 */
#include "quillora/base/url.hpp"

#include <limits>

#include "quillora/base/ascii.hpp"
#include "quillora/base/percent_encoding.hpp"
#include "quillora/base/unicode.hpp"
#include "url/host.hpp"

namespace quillora::base {

namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
constexpr int kEof = -1;

// Default port of a special scheme; -1 for "file" (no port) and for non-special schemes.
int default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return -1;
}

bool special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

bool may_be_dot_segment(std::string_view s) {
    return !s.empty() && s.size() <= 6 && (s[0] == '.' || s[0] == '%');
}

bool is_single_dot(std::string_view s) {
    return may_be_dot_segment(s) && (s == "." || equals_ignoring_ascii_case(s, "%2e"));
}

bool is_double_dot(std::string_view s) {
    return may_be_dot_segment(s) &&
           (s == ".." || equals_ignoring_ascii_case(s, ".%2e") ||
            equals_ignoring_ascii_case(s, "%2e.") || equals_ignoring_ascii_case(s, "%2e%2e"));
}

// True when `path` is already what parsing it would give: it starts with "/" and has nothing to
// encode, no backslash and no dot segment.
bool is_parsed_path(std::string_view path) {
    if (!path.starts_with('/')) return false;
    std::size_t segment = 1;
    // The loop runs one step past the last byte so that the final segment, which no "/" closes, is
    // checked as well.
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            const std::string_view name = path.substr(segment, i - segment);
            if (is_single_dot(name) || is_double_dot(name)) return false;
            segment = i + 1;
            continue;
        }
        const auto byte = static_cast<unsigned char>(path[i]);
        // The path set does not hold the backslash, yet special URLs read it as "/", so it is
        // tested on its own. Controls and non-ASCII bytes are in the set, so text that clean_input
        // might change fails here too.
        if (byte == '\\' || in_encode_set(byte, EncodeSet::Path)) return false;
    }
    return true;
}

bool is_windows_drive_letter(std::string_view s) {
    // Accepts the "|" spelling too, which finish_path_segment rewrites to ":" when it is the first
    // segment of a file path.
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

bool starts_with_windows_drive_letter(std::string_view s) {
    // "C|/x" and "C:" qualify; "C:x" does not, since the letter and its sign have to be a whole
    // segment.
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    const char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Input as the parser reads it: without leading and trailing C0 controls and spaces (only
// when `trim` is set), without tabs and line breaks, and with invalid UTF-8 replaced by U+FFFD.
std::string_view clean_input(std::string_view input, bool trim, std::string& scratch) {
    // The result views either the input or the scratch string, so both must stay alive and
    // unchanged while it is in use.
    if (trim) {
        while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) {
            input.remove_prefix(1);
        }
        while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) {
            input.remove_suffix(1);
        }
    }
    bool needs_copy = false;
    for (std::size_t i = 0; i < input.size() && !needs_copy;) {
        const auto c = static_cast<unsigned char>(input[i]);
        if (c == '\t' || c == '\n' || c == '\r') {
            needs_copy = true;
        } else if (c >= 0x80) {
            const DecodedChar d = decode_utf8(input, i);
            // A U+FFFD that the input really spells as EF BF BD needs no copy; one that the
            // decoder returns for other bytes does.
            needs_copy =
                d.value == 0xFFFD && !(d.length == 3 && input.substr(i, 3) == "\xEF\xBF\xBD");
            i += d.length;
            continue;
        }
        ++i;
    }
    if (!needs_copy) return input;
    scratch.clear();
    for (std::size_t i = 0; i < input.size();) {
        const auto c = static_cast<unsigned char>(input[i]);
        if (c == '\t' || c == '\n' || c == '\r') {
            ++i;
        } else if (c < 0x80) {
            scratch += input[i++];
        } else {
            const DecodedChar d = decode_utf8(input, i);
            append_utf8(scratch, d.value);
            i += d.length;
        }
    }
    return scratch;
}

}  // namespace

// The URL record of the standard while a parse runs. The path is kept serialised: every
// segment preceded by "/" (or, for an opaque path, the text itself).
struct UrlBuilder {
    std::string scheme;
    bool special_scheme = false;
    std::string username;
    std::string password;
    std::string host;
    bool has_host = false;
    int port = -1;
    std::string path;
    bool opaque_path = false;
    std::string query;
    bool has_query = false;
    std::string fragment;
    bool has_fragment = false;

    // Every field has to be covered here, because the builder is reused and the parser appends to
    // its strings.
    void reset() {
        scheme.clear(), username.clear(), password.clear(), host.clear(), path.clear();
        query.clear(), fragment.clear();
        has_host = opaque_path = has_query = has_fragment = special_scheme = false;
        port = -1;
    }

    void set_scheme(std::string_view text) {
        scheme.assign(text);
        special_scheme = quillora::base::special_scheme(scheme);
    }
    bool special() const { return special_scheme; }
    bool includes_credentials() const { return !username.empty() || !password.empty(); }

    std::string_view first_segment() const {
        if (path.empty()) return {};
        // For "/C:/x" the next slash is at 3, so 2 characters from index 1 give "C:"; without a
        // next slash, npos takes the rest. The view is good until the path changes.
        const std::size_t next = path.find('/', 1);
        return std::string_view(path).substr(1, next == std::string::npos ? next : next - 1);
    }
    bool path_has_single_segment() const {
        return !path.empty() && path.find('/', 1) == std::string::npos;
    }

    // Drops the last segment with its slash: "/a/b" becomes "/a", and "/a" becomes empty. A file
    // path that is just a drive, "/C:", stays, so ".." cannot climb above it.
    void shorten_path() {
        if (scheme == "file" && path_has_single_segment() &&
            is_normalized_windows_drive_letter(first_segment())) {
            return;
        }
        const std::size_t last = path.rfind('/');
        if (last != std::string::npos) path.resize(last);
    }

    void copy_authority(const Url& base) {
        username.assign(base.username());
        password.assign(base.password());
        host.assign(base.host());
        has_host = base.has_host();
        port = base.port() ? *base.port() : -1;
    }

    Url build() const;
};

namespace {

// The states of the standard's basic URL parser.
enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

class Parser {
  public:
    // The arguments are kept as views and references, so the input, the base and the builder must
    // outlive the parser. The base may be null.
    Parser(std::string_view input, const Url* base, UrlBuilder& url, bool path_only)
        : in_(input), base_(base), url_(url), path_only_(path_only) {}

    Status run(State state);

  private:
    int at(std::size_t i) const {
        // The cast keeps byte values in 0 to 255, so no input byte can be mistaken for kEof, and
        // reading past the end is well defined.
        return i < in_.size() ? static_cast<unsigned char>(in_[i]) : kEof;
    }
    std::string_view remaining() const {
        return p_ + 1 < in_.size() ? in_.substr(p_ + 1) : std::string_view();
    }
    bool special() const { return url_.special(); }
    bool is_slash(int c) const { return c == '/' || (c == '\\' && special()); }
    bool ends_authority(int c) const {
        return c == kEof || c == '/' || c == '?' || c == '#' || (c == '\\' && special());
    }

    void start_query() {
        url_.has_query = true;
        url_.query.clear();
    }
    void start_fragment() {
        url_.has_fragment = true;
        url_.fragment.clear();
    }
    void finish_path_segment(int c);
    bool continue_base_path(int c, State& state);

    std::string_view in_;
    const Url* base_;
    UrlBuilder& url_;
    // Set when just a path is replaced: "?" and "#" then belong to the path and are escaped
    // instead of ending it.
    bool path_only_;
    // Index of the byte being read. A state that wants the next state to see the same byte steps
    // back by one; at 0 this wraps around, and the increment of the loop brings it back to 0.
    std::size_t p_ = 0;
    // Holds the scheme, a file host or one path segment while it is read. It has to be empty
    // before a new use, except for the drive letter that FileHost hands on to Path.
    std::string buffer_;
};

// After a relative reference took the base's authority: the base's path and query are copied;
// "?" then starts a new query and "#" a fragment, while any other code point drops the query
// and goes on with the path (true), which the caller first shortens.
bool Parser::continue_base_path(int c, State& state) {
    url_.path.assign(base_->path());
    if (auto q = base_->query()) url_.query.assign(*q), url_.has_query = true;
    if (c == '?') {
        start_query();
        state = State::Query;
    } else if (c == '#') {
        start_fragment();
        state = State::Fragment;
    } else if (c != kEof) {
        url_.has_query = false;
        url_.query.clear();
        state = State::Path;
        --p_;
        return true;
    }
    return false;
}

void Parser::finish_path_segment(int c) {
    const bool slash = c == '/' || (special() && c == '\\');
    // A dot segment at the end of the path still leaves a slash: "/a/b/.." and "/a/." both become
    // "/a/". In the middle no slash is added, because the next segment brings its own.
    if (is_double_dot(buffer_)) {
        url_.shorten_path();
        if (!slash) url_.path += '/';
    } else if (is_single_dot(buffer_)) {
        if (!slash) url_.path += '/';
    } else {
        // An empty path means that no segment stands before this one, the one place where "C|" is
        // a drive letter; "/a/C|" keeps its bar.
        if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_)) {
            buffer_[1] = ':';
        }
        url_.path += '/';
        url_.path += buffer_;
    }
    buffer_.clear();
}

Status Parser::run(State state) {
    // Each round looks at one position in one state. States that scan ahead leave p_ just before
    // the byte that the next state is to read, because the increment follows. At the end of the
    // input c is kEof, and a state that steps back there lets the following state see the end too.
    for (;; ++p_) {
        const int c = at(p_);
        switch (state) {
            case State::SchemeStart:
                if (is_ascii_alpha(c)) {
                    buffer_ += ascii_lower(static_cast<char>(c));
                    state = State::Scheme;
                } else {
                    state = State::NoScheme;
                    --p_;
                }
                break;

            case State::Scheme:
                if (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
                    buffer_ += ascii_lower(static_cast<char>(c));
                } else if (c == ':') {
                    url_.set_scheme(buffer_);
                    buffer_.clear();
                    if (url_.scheme == "file") {
                        state = State::File;
                    } else if (special() && base_ && base_->scheme() == url_.scheme) {
                        state = State::SpecialRelativeOrAuthority;
                    } else if (special()) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (remaining().starts_with('/')) {
                        state = State::PathOrAuthority;
                        ++p_;
                    } else {
                        url_.opaque_path = true;
                        state = State::OpaquePath;
                    }
                } else {
                    buffer_.clear();
                    state = State::NoScheme;
                    // There is no scheme after all, so reading starts over: the loop turns this
                    // value into 0. "a/b" comes here at its slash.
                    p_ = static_cast<std::size_t>(-1);
                }
                break;

            case State::NoScheme:
                // A base with an opaque path has no segments to join to, so a reference against it
                // can change nothing but the fragment.
                if (!base_ || (base_->has_opaque_path() && c != '#')) {
                    return Error("relative URL without a base");
                }
                if (base_->has_opaque_path()) {
                    url_.set_scheme(base_->scheme());
                    url_.path.assign(base_->path());
                    url_.opaque_path = true;
                    if (auto q = base_->query()) url_.query.assign(*q), url_.has_query = true;
                    start_fragment();
                    state = State::Fragment;
                } else {
                    state = base_->scheme() != "file" ? State::Relative : State::File;
                    --p_;
                }
                break;

            case State::SpecialRelativeOrAuthority:
                if (c == '/' && remaining().starts_with('/')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++p_;
                } else {
                    state = State::Relative;
                    --p_;
                }
                break;

            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --p_;
                }
                break;

            case State::Relative:
                // The scheme must be set before is_slash is asked, which takes a backslash for a
                // slash just with special schemes.
                url_.set_scheme(base_->scheme());
                if (is_slash(c)) {
                    state = State::RelativeSlash;
                } else {
                    url_.copy_authority(*base_);
                    if (continue_base_path(c, state)) url_.shorten_path();
                }
                break;

            case State::RelativeSlash:
                if (special() && (c == '/' || c == '\\')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                } else if (c == '/') {
                    state = State::Authority;
                } else {
                    url_.copy_authority(*base_);
                    state = State::Path;
                    --p_;
                }
                break;

            case State::SpecialAuthoritySlashes:
                state = State::SpecialAuthorityIgnoreSlashes;
                if (c == '/' && remaining().starts_with('/')) {
                    ++p_;
                } else {
                    --p_;
                }
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --p_;
                }
                break;

            case State::Authority: {
                // Everything before the last "@" of the authority is the user name and password.
                std::size_t end = p_;
                while (!ends_authority(at(end)))
                    ++end;
                const std::string_view authority = in_.substr(p_, end - p_);
                // The last "@" counts, so "a@b@h" gives the user name "a%40b". The first ":"
                // splits, so "u:p:q@h" gives the password "p%3Aq".
                const std::size_t at_sign = authority.rfind('@');
                if (at_sign != std::string_view::npos) {
                    const std::string_view userinfo = authority.substr(0, at_sign);
                    const std::size_t colon = userinfo.find(':');
                    percent_encode_into(url_.username, userinfo.substr(0, colon),
                                        EncodeSet::Userinfo);
                    if (colon != std::string_view::npos) {
                        percent_encode_into(url_.password, userinfo.substr(colon + 1),
                                            EncodeSet::Userinfo);
                    }
                    if (at_sign + 1 == authority.size()) return Error("empty host");
                    p_ += at_sign;
                } else {
                    --p_;
                }
                state = State::Host;
                break;
            }

            case State::Host: {
                // The host ends at a ":" outside brackets or where the authority ends.
                std::size_t end = p_;
                bool inside_brackets = false;
                // In "[::1]:80" the colons between the brackets belong to the address, and the one
                // after "]" starts the port.
                for (; !ends_authority(at(end)); ++end) {
                    const int ch = at(end);
                    if (ch == ':' && !inside_brackets) break;
                    if (ch == '[') inside_brackets = true;
                    if (ch == ']') inside_brackets = false;
                }
                const std::string_view host = in_.substr(p_, end - p_);
                if (at(end) == ':') {
                    if (host.empty()) return Error("empty host");
                    state = State::Port;
                    // The increment of the loop skips the ":" itself, whereas the other branch
                    // stops one short so that PathStart sees what ended the host.
                    p_ = end;
                } else {
                    if (special() && host.empty()) return Error("empty host");
                    state = State::PathStart;
                    p_ = end - 1;
                }
                QUILLORA_CHECK(url_detail::parse_host(host, !special(), url_.host));
                url_.has_host = true;
                break;
            }

            case State::Port: {
                std::size_t end = p_;
                while (is_ascii_digit(at(end)))
                    ++end;
                if (!ends_authority(at(end))) return Error("invalid port number");
                if (end > p_) {
                    long value = 0;
                    for (char digit : in_.substr(p_, end - p_)) {
                        value = value * 10 + (digit - '0');
                        // Checked after each digit, so the value never grows beyond 655359 and a
                        // long run of digits cannot overflow.
                        if (value > 65535) return Error("invalid port number");
                    }
                    url_.port = value == default_port(url_.scheme) ? -1 : static_cast<int>(value);
                }
                state = State::PathStart;
                p_ = end - 1;
                break;
            }

            case State::File:
                url_.set_scheme("file");
                url_.host.clear();
                url_.has_host = true;
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else if (base_ && base_->scheme() == "file") {
                    url_.host.assign(base_->host());
                    url_.has_host = base_->has_host();
                    // This has to be worked out first, because continue_base_path may move p_
                    // back.
                    const bool drive_letter_follows =
                        starts_with_windows_drive_letter(in_.substr(p_));
                    if (continue_base_path(c, state)) {
                        if (drive_letter_follows) {
                            url_.path.clear();
                        } else {
                            url_.shorten_path();
                        }
                    }
                } else {
                    state = State::Path;
                    --p_;
                }
                break;

            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    if (base_ && base_->scheme() == "file") {
                        url_.host.assign(base_->host());
                        url_.has_host = base_->has_host();
                        UrlBuilder base_path;
                        base_path.path.assign(base_->path());
                        if (!starts_with_windows_drive_letter(in_.substr(p_)) &&
                            is_normalized_windows_drive_letter(base_path.first_segment())) {
                            url_.path += '/';
                            url_.path += base_path.first_segment();
                        }
                    }
                    state = State::Path;
                    --p_;
                }
                break;

            case State::FileHost:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p_;
                    if (is_windows_drive_letter(buffer_)) {
                        state = State::Path;
                    } else if (buffer_.empty()) {
                        url_.host.clear();
                        url_.has_host = true;
                        state = State::PathStart;
                    } else {
                        QUILLORA_CHECK(url_detail::parse_host(buffer_, false, url_.host));
                        buffer_.clear();
                        if (url_.host == "localhost") url_.host.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer_ += static_cast<char>(c);
                }
                break;

            case State::PathStart:
                if (special()) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --p_;
                } else if (!path_only_ && c == '?') {
                    start_query();
                    state = State::Query;
                } else if (!path_only_ && c == '#') {
                    start_fragment();
                    state = State::Fragment;
                } else if (c != kEof) {
                    state = State::Path;
                    if (c != '/') --p_;
                } else if (path_only_ && !url_.has_host) {
                    // A replaced path without a host must not end up empty, because "foo:" would
                    // be read back with an opaque path.
                    url_.path += '/';
                }
                break;

            case State::Path: {
                // One segment at a time: up to "/" (or "\\" when special), "?", "#" or the end.
                std::size_t end = p_;
                for (int ch = at(end); ch != kEof && ch != '/' && !(special() && ch == '\\') &&
                                       (path_only_ || (ch != '?' && ch != '#'));
                     ch = at(++end)) {
                }
                // Neither "." nor "%" is escaped in a path, so "%2E" reaches the dot segment check
                // as written.
                percent_encode_into(buffer_, in_.substr(p_, end - p_), EncodeSet::Path);
                p_ = end;
                const int terminator = at(end);
                finish_path_segment(terminator);
                if (terminator == '?') {
                    start_query();
                    state = State::Query;
                } else if (terminator == '#') {
                    start_fragment();
                    state = State::Fragment;
                }
                break;
            }

            case State::OpaquePath:
                if (c == '?') {
                    start_query();
                    state = State::Query;
                } else if (c == '#') {
                    start_fragment();
                    state = State::Fragment;
                } else if (c != kEof) {
                    // Spaces are kept as they are, since this set has just the controls and the
                    // non-ASCII bytes.
                    const char byte = static_cast<char>(c);
                    percent_encode_into(url_.path, std::string_view(&byte, 1),
                                        EncodeSet::C0Control);
                }
                break;

            case State::Query: {
                // The rest up to "#" is encoded in one piece.
                std::size_t end = in_.find('#', p_);
                if (end == std::string_view::npos) end = in_.size();
                // The two sets differ in the single quote alone: "it's" becomes "it%27s" under a
                // special scheme.
                percent_encode_into(url_.query, in_.substr(p_, end - p_),
                                    special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
                p_ = end;
                if (p_ < in_.size()) {
                    start_fragment();
                    state = State::Fragment;
                } else {
                    return {};
                }
                break;
            }

            case State::Fragment:
                // A further "#" is plain text here: the fragment runs to the end of the input and
                // its set does not hold "#".
                percent_encode_into(url_.fragment, in_.substr(p_), EncodeSet::Fragment);
                return {};
        }
        // Stop once the state has consumed the end of the input.
        if (p_ == in_.size()) return {};
    }
}

UrlBuilder& scratch_builder() {
    // There is one builder per thread, so the reference serves one parse at a time: the next call
    // on the thread clears it. build() therefore copies everything into the Url.
    thread_local UrlBuilder builder;
    builder.reset();
    return builder;
}

Result<Url> parse_url(std::string_view input, const Url* base) {
    thread_local std::string cleaned;
    const std::string_view text = clean_input(input, true, cleaned);
    UrlBuilder& url = scratch_builder();
    QUILLORA_CHECK(Parser(text, base, url, false).run(State::SchemeStart));
    return url.build();
}

}  // namespace

Url UrlBuilder::build() const {
    Url url;
    std::string& out = url.href_;
    out.reserve(scheme.size() + username.size() + password.size() + host.size() + path.size() +
                query.size() + fragment.size() + 16);
    out += scheme;
    url.scheme_end_ = static_cast<std::uint32_t>(out.size());
    out += ':';
    url.has_host_ = has_host;
    url.opaque_path_ = opaque_path;
    if (has_host) {
        out += "//";
        out += username;
        url.username_end_ = static_cast<std::uint32_t>(out.size());
        if (includes_credentials()) {
            if (!password.empty()) {
                out += ':';
                out += password;
            }
            out += '@';
        }
        url.host_begin_ = static_cast<std::uint32_t>(out.size());
        out += host;
        url.host_end_ = static_cast<std::uint32_t>(out.size());
        if (port >= 0) {
            out += ':';
            fmt::format_to(std::back_inserter(out), "{}", port);
            url.port_ = static_cast<std::uint16_t>(port);
        }
    } else {
        url.username_end_ = url.host_begin_ = url.host_end_ =
            static_cast<std::uint32_t>(out.size());
        // Without the "/." a path such as "//x", left over from "foo:/a/..//x", would be read back
        // as an authority. path_begin_ is taken after it, so it does not count as part of the
        // path.
        if (!opaque_path && path.starts_with("//")) out += "/.";
    }
    url.path_begin_ = static_cast<std::uint32_t>(out.size());
    out += path;
    url.query_begin_ = kNone;
    url.fragment_begin_ = kNone;
    if (has_query) {
        url.query_begin_ = static_cast<std::uint32_t>(out.size());
        out += '?';
        out += query;
    }
    if (has_fragment) {
        url.fragment_begin_ = static_cast<std::uint32_t>(out.size());
        out += '#';
        out += fragment;
    }
    return url;
}

Result<Url> Url::parse(std::string_view input) {
    return parse_url(input, nullptr);
}

Result<Url> Url::parse(std::string_view input, const Url& base) {
    return parse_url(input, &base);
}

bool Url::is_special() const {
    return special_scheme(scheme());
}

std::string_view Url::username() const {
    return has_host_ ? view(scheme_end_ + 3, username_end_) : std::string_view();
}

std::string_view Url::password() const {
    // A user name alone is followed by "@", not ":", and without credentials username_end_ equals
    // host_begin_. The 1 taken off below leaves out the closing "@".
    if (!has_host_ || username_end_ >= host_begin_ || href_[username_end_] != ':') return {};
    return view(username_end_ + 1, host_begin_ - 1);
}

std::size_t Url::path_end() const {
    if (query_begin_ != kNone) return query_begin_;
    if (fragment_begin_ != kNone) return fragment_begin_;
    return href_.size();
}

std::optional<std::string_view> Url::query() const {
    if (query_begin_ == kNone) return std::nullopt;
    const std::size_t end = fragment_begin_ != kNone ? fragment_begin_ : href_.size();
    return view(query_begin_ + 1, end);
}

std::optional<std::string_view> Url::fragment() const {
    if (fragment_begin_ == kNone) return std::nullopt;
    return view(fragment_begin_ + 1, href_.size());
}

void Url::set_path(std::string_view path) {
    if (opaque_path_) return;
    // A file URL's path may start with a drive letter ("/C|/x"), which parsing rewrites
    // ("/C:/x"): only the full parse below knows that rule.
    if (is_special() && scheme() != "file" && is_parsed_path(path)) {
        // Splice the text in place of the old path; `path` may view the old one.
        const std::string rest = href_.substr(path_end());
        const std::string new_path(path);
        href_.resize(path_begin_);
        href_ += new_path;
        const auto end = static_cast<std::uint32_t>(href_.size());
        if (query_begin_ != kNone) {
            // The fragment keeps its distance to the query, so it must be moved while query_begin_
            // still has the old value. If "/x" at 18 becomes "/long", the offsets 20 and 22 become
            // 23 and 25.
            if (fragment_begin_ != kNone) fragment_begin_ = end + (fragment_begin_ - query_begin_);
            query_begin_ = end;
        } else if (fragment_begin_ != kNone) {
            fragment_begin_ = end;
        }
        href_ += rest;
        return;
    }
    // The other parts are already encoded and go back into the builder unchanged; a path-only run
    // writes just the path. Building anew also decides afresh whether "/." is needed.
    UrlBuilder& url = scratch_builder();
    url.set_scheme(scheme());
    url.username.assign(username());
    url.password.assign(password());
    url.host.assign(host());
    url.has_host = has_host_;
    url.port = port_ ? *port_ : -1;
    if (auto q = query()) url.query.assign(*q), url.has_query = true;
    if (auto f = fragment()) url.fragment.assign(*f), url.has_fragment = true;
    thread_local std::string cleaned;
    // Nothing is trimmed, so spaces at either end of the path are kept and escaped. The argument
    // may view this URL's own string, which is left alone until the parse is over.
    const std::string_view text = clean_input(path, false, cleaned);
    // A path parse cannot fail: it only percent-encodes and resolves dot segments.
    (void)Parser(text, nullptr, url, true).run(State::PathStart);
    *this = url.build();
}

void Url::clear_fragment() {
    if (fragment_begin_ == kNone) return;
    href_.resize(fragment_begin_);
    fragment_begin_ = kNone;
    // Parsing drops the trailing spaces of an opaque path that nothing follows, so the text
    // without its fragment drops them too, to read back as itself.
    if (opaque_path_ && query_begin_ == kNone) {
        // Spaces stay unescaped in an opaque path, so "foo:a #f" has to become "foo:a" here; in a
        // query they are escaped already.
        while (href_.size() > path_begin_ && href_.back() == ' ')
            href_.pop_back();
    }
}

}  // namespace quillora::base
