// Chapters files, and chapters found in show notes, both UTF-8 as a download's body becomes text
// and as notes are stored. What reads is stored and read back as the same list, and every
// position finds its chapter.

#include <cstdint>
#include <string>
#include <vector>

#include "quillora/core/chapters/lists.hpp"
#include "quillora/core/sidecar/sidecar.hpp"
#include "support.hpp"

namespace chapters = quillora::core::chapters;
using quillora::fuzz::require;

namespace {

void check_list(const std::vector<chapters::Chapter>& list) {
    require(list.size() <= chapters::kMaxChapters, "a list holds at most the cap");
    for (std::size_t i = 0; i < list.size(); ++i) {
        require(list[i].start_ms >= 0, "a chapter never starts before 0");
        require(i == 0 || list[i - 1].start_ms <= list[i].start_ms, "chapters sorted by start");
    }
    const std::string stored = chapters::chapters_to_json(list);
    auto again = chapters::chapters_from_json(stored);
    require(again.has_value(), "a stored list reads back", stored);
    require(*again == list, "a stored list reads back as itself", stored);
    for (const std::int64_t position :
         {std::int64_t{-1}, std::int64_t{0}, std::int64_t{90'000}, INT64_MAX}) {
        (void)chapters::chapter_position(list, position);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text =
        quillora::core::sidecar::sidecar_text(quillora::fuzz::text_of(data, size));
    if (auto list = chapters::parse_chapters_json(text, "https://example.com/show/chapters.json")) {
        check_list(*list);
    }
    (void)chapters::chapters_from_json(text);
    const std::string lines = chapters::notes_lines(text);
    (void)chapters::notes_timestamps(lines);
    check_list(chapters::chapters_from_notes(lines, std::nullopt));
    check_list(chapters::chapters_from_notes(lines, 3'600'000));
    return 0;
}
