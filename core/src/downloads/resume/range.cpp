/*
 * Decides whether a partial response continues the bytes already held. The header is first taken
 * apart, then checked in itself, then against the request and the stored metadata. On an error,
 * transfer drops the partial data and starts over once, if this was its first attempt.
 */
#include "downloads/resume/numbers.hpp"
#include "quillora/core/downloads/resume.hpp"

namespace quillora::core::downloads::resume {

using base::Error;

base::Result<std::uint64_t> validate_range(std::uint64_t offset, const Metadata& stored,
                                           std::string_view content_range,
                                           std::optional<std::uint64_t> content_length,
                                           const Metadata& received) {
    constexpr std::string_view kUnit = "bytes ";
    if (!content_range.starts_with(kUnit)) return Error("invalid Content-Range unit");
    const std::string_view rest = content_range.substr(kUnit.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return Error("invalid Content-Range");
    const std::string_view range = rest.substr(0, slash);
    const std::size_t dash = range.find('-');
    if (dash == std::string_view::npos) return Error("invalid Content-Range bounds");

    QUILLORA_TRY(const std::uint64_t first, parse_decimal_u64(range.substr(0, dash)));
    QUILLORA_TRY(const std::uint64_t last, parse_decimal_u64(range.substr(dash + 1)));
    // An unknown size, written as "*", fails here because it is no digit.
    QUILLORA_TRY(const std::uint64_t size, parse_decimal_u64(rest.substr(slash + 1)));
    // Also refuses size 0, as no last lies below it, and keeps the subtraction below from
    // wrapping.
    if (size > kMaxMediaBytes || last < first || last >= size) {
        return Error("invalid Content-Range bounds or size");
    }
    // With offset 100, "bytes 100-199/200" fits a stored total of 200 and a content length of 199
    // - 100 + 1 = 100.
    if (first != offset || (stored.total && *stored.total != size) ||
        (content_length && *content_length != last - first + 1)) {
        return Error("server returned an inconsistent resume range");
    }
    // A validator missing on either side does not count as changed.
    const auto changed = [](const std::optional<std::string>& a,
                            const std::optional<std::string>& b) { return a && b && *a != *b; };
    if (changed(stored.etag, received.etag) ||
        changed(stored.last_modified, received.last_modified)) {
        return Error("media validator changed during resume");
    }
    return size;
}

}  // namespace quillora::core::downloads::resume
