// Which format a transcript is in: from its MIME type, its address, or its first lines.

#include <array>

#include "quillora/base/ascii.hpp"
#include "quillora/base/unicode.hpp"
#include "quillora/base/url.hpp"
#include "quillora/core/transcripts/formats.hpp"

namespace quillora::core::transcripts {
namespace {

// One row of the lookup tables below. Several names may lead to the same format.
struct Named {
    std::string_view name;
    TranscriptFormat format;
};

// Each format has exactly one row, so the table serves both directions: format_id looks up by
// format, format_from_id by name. These names are also what transcript_to_json writes, so renaming
// one makes records stored under the old name fail to read.
constexpr std::array<Named, 5> kIds = {{
    {"webvtt", TranscriptFormat::WebVtt},
    {"srt", TranscriptFormat::Srt},
    {"json", TranscriptFormat::Json},
    {"html", TranscriptFormat::Html},
    {"plain", TranscriptFormat::Plain},
}};

// Compared byte for byte, so a type must arrive in lower case and without parameters to match. A
// miss leaves the choice to the address.
constexpr std::array<Named, 9> kMimeTypes = {{
    {"text/vtt", TranscriptFormat::WebVtt},
    {"text/srt", TranscriptFormat::Srt},
    {"text/x-srt", TranscriptFormat::Srt},
    {"application/srt", TranscriptFormat::Srt},
    {"application/x-subrip", TranscriptFormat::Srt},
    {"text/json", TranscriptFormat::Json},
    {"application/json", TranscriptFormat::Json},
    {"text/html", TranscriptFormat::Html},
    {"text/plain", TranscriptFormat::Plain},
}};

constexpr std::array<Named, 6> kExtensions = {{
    {"vtt", TranscriptFormat::WebVtt},
    {"srt", TranscriptFormat::Srt},
    {"json", TranscriptFormat::Json},
    {"html", TranscriptFormat::Html},
    {"htm", TranscriptFormat::Html},
    {"txt", TranscriptFormat::Plain},
}};

template <std::size_t N>
std::optional<TranscriptFormat> lookup(const std::array<Named, N>& table, std::string_view name) {
    for (const Named& entry : table) {
        // An array with fewer rows than its declared size is filled up with empty names; passing
        // over them keeps an empty name from finding a format.
        if (!entry.name.empty() && entry.name == name) return entry.format;
    }
    return std::nullopt;
}

// The text after the last "." of the address's path, in lower case.
std::optional<std::string> path_extension(std::string_view url) {
    auto parsed = base::Url::parse(url);
    if (!parsed) return std::nullopt;
    const std::string_view path = parsed->path();
    // The last dot may sit in a directory name: "/v1.2/episode" gives "2/episode", which
    // kExtensions doesn't list, so format_for still ends with none.
    const auto dot = path.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string extension(path.substr(dot + 1));
    base::lower_ascii_in_place(extension);
    return extension;
}

}  // namespace

std::string_view format_id(TranscriptFormat format) {
    for (const Named& entry : kIds) {
        if (entry.format == format) return entry.name;
    }
    // Reached only by a value that has no row in kIds.
    return "plain";
}

// Exact and case-sensitive. The names in the error message are written out by hand and have to
// follow kIds.
base::Result<TranscriptFormat> format_from_id(std::string_view id) {
    if (auto format = lookup(kIds, id)) return *format;
    return base::Error::format(
        "unknown variant `{}`, expected one of `webvtt`, `srt`, `json`, `html`, `plain`", id);
}

// JSON counts as timed because its reader yields segments, just as the two cue formats do.
bool is_timed(TranscriptFormat format) {
    return format == TranscriptFormat::WebVtt || format == TranscriptFormat::Srt ||
           format == TranscriptFormat::Json;
}

// A listed MIME type wins over the address: "text/plain" with an address ending in ".vtt" gives
// Plain. The extension counts only when the type is not in the table.
std::optional<TranscriptFormat> format_for(std::string_view mime_type, std::string_view url) {
    if (auto format = lookup(kMimeTypes, mime_type)) return format;
    const auto extension = path_extension(url);
    if (!extension) return std::nullopt;
    return lookup(kExtensions, *extension);
}

// Recognises WebVTT, JSON and SRT only; HTML and plain text give none. The text "1", then
// "00:00:01,000 --> 00:00:02,000", is SRT by its second line.
std::optional<TranscriptFormat> sniff_format(std::string_view text) {
    text.remove_prefix(base::leading_white_space(text));
    if (text.starts_with("WEBVTT")) return TranscriptFormat::WebVtt;
    if (text.starts_with('{')) return TranscriptFormat::Json;
    // The first two lines; a final line feed ends the last line rather than starting another.
    std::string_view lines[2];
    std::size_t count = 0;
    while (!text.empty() && count < 2) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines[count++] = line;
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    if (count == 0) return std::nullopt;
    // An SRT cue opens with its number, so the timing is looked for on the second line; a lone
    // line is tested itself.
    const std::string_view timing = count == 2 ? lines[1] : lines[0];
    if (timing.find("-->") != std::string_view::npos) return TranscriptFormat::Srt;
    return std::nullopt;
}

}  // namespace quillora::core::transcripts
