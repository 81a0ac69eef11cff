// Every reader of JSON in the library allows the same nesting: 127 containers, whether the
// deepest ones are read or only skipped as an unknown member.

#include <gtest/gtest.h>

#include <functional>

#include "quillora/core/chapters/lists.hpp"
#include "quillora/core/directory/charts.hpp"
#include "quillora/core/directory/search.hpp"
#include "quillora/core/downloads/resume.hpp"
#include "quillora/core/libraries/libraries.hpp"
#include "quillora/core/transcripts/formats.hpp"
#include "quillora/core/transcripts/record.hpp"
#include "support.hpp"

namespace quillora::core {
namespace {

// Builds arrays inside one another with an empty one at the centre: nested(2) is [[]], so the
// depth equals `levels`. The cast turns a negative count into a huge size, so `levels` must be 0
// or more.
std::string nested(int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']');
}

// "" when the text reads, else the error.
template <typename T>
std::string outcome(const base::Result<T>& result) {
    return result ? "" : result.error().to_string();
}

TEST(JsonDepth, EveryReaderAllowsTheSameNestingOfUnknownMembers) {
    const testing::TempDir dir;
    struct Reader {
        std::string_view name;
        std::string_view text;  // DEEP stands for the nested unknown value
        // Has to match the containers open at DEEP in `text`: 1 for a plain object, 2 for an
        // object inside an array. A wrong count would move both probes below away from the limit.
        int enclosing;          // containers around DEEP
        std::function<std::string(const std::string&)> read;
    };
    const Reader readers[] = {
        {"library registry", R"({"libraries":[],"last_used":"","x":DEEP})", 1,
         [](const std::string& text) { return outcome(LibraryRegistry::from_json(text)); }},
        {"chapters file", R"({"chapters":[],"x":DEEP})", 1,
         [](const std::string& text) {
             return outcome(chapters::parse_chapters_json(text, "https://example.com/c.json"));
         }},
        {"stored chapters", R"([{"start_ms":0,"title":"t","source":"feed","x":DEEP}])", 2,
         [](const std::string& text) { return outcome(chapters::chapters_from_json(text)); }},
        {"JSON transcript", R"({"segments":[{"startTime":1,"body":"a"}],"x":DEEP})", 1,
         [](const std::string& text) { return outcome(transcripts::parse_json(text)); }},
        {"stored transcript", R"({"url":"u","format":"json","body":{"Text":"a"},"x":DEEP})", 1,
         [](const std::string& text) { return outcome(transcripts::transcript_from_json(text)); }},
        {"directory search answer", R"({"resultCount":0,"results":[],"x":DEEP})", 1,
         [](const std::string& text) { return outcome(directory::parse_apple_response(text)); }},
        {"chart answer", R"({"feed":{"entry":[]},"x":DEEP})", 1,
         [](const std::string& text) { return outcome(directory::parse_chart_response(text)); }},
        {"download resume metadata", R"({"url":"https://example.com/a.mp3","x":DEEP})", 1,
         [&](const std::string& text) -> std::string {
             // This reader takes a file, and only whether it gives a result is looked at, so a
             // failure becomes the fixed word that the check below accepts beside the error text.
             const auto path = dir.path() / "episode.part.json";
             testing::write_text(path, text);
             return downloads::resume::read_metadata(path) ? "" : "refused";
         }},
    };
    for (const Reader& reader : readers) {
        const auto text = [&](int levels) {
            std::string out(reader.text);
            // Each text needs one DEEP: without it find gives npos and replace throws.
            return out.replace(out.find("DEEP"), 4, nested(levels));
        };
        // With one enclosing container nested(126) reaches 127 levels and must read; the next call
        // adds one level, 128 in all, and must fail. With two enclosing containers the arrays are
        // 125 and 126 deep.
        EXPECT_EQ(reader.read(text(127 - reader.enclosing)), "") << reader.name;
        const std::string refused = reader.read(text(128 - reader.enclosing));
        // The words of the error are compared as well, so a text that fails for another reason,
        // such as a missing field, does not count as stopped by its depth.
        EXPECT_TRUE(refused == "refused" ||
                    refused.find("recursion limit exceeded") != std::string::npos)
            << reader.name << ": " << refused;
    }
}

}  // namespace
}  // namespace quillora::core
