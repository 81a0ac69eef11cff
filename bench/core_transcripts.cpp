// Parsing large WebVTT, SRT and JSON transcripts: 100,000 cues each, as a long show with
// word-level cues can reach within the 10 MiB download cap; and JSON transcripts and chapters
// files of many objects, whose reading time must grow linearly with their count.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "quillora/core/chapters/lists.hpp"
#include "quillora/core/transcripts/formats.hpp"

namespace {

// Both the size of the generated text and the count that each WebVTT and SRT parse must return, so
// a parser that merges or drops cues fails the run.
constexpr int kCues = 100'000;

// Hours are not wrapped, the smaller units are: 5,025,250 ms gives 1 hour, 83 % 60 = 23 minutes,
// 5,025 % 60 = 45 seconds and 250 ms, so 01:23:45 and 250 after the separator.
std::string timestamp(std::int64_t ms, char separator) {
    return fmt::format("{:02}:{:02}:{:02}{}{:03}", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60,
                       separator, ms % 1000);
}

std::string transcript(bool webvtt) {
    std::string text = webvtt ? "WEBVTT\n\n" : "";
    for (int i = 0; i < kCues; ++i) {
        // The product is computed as an int and widened afterwards. The last cue starts at 99,999
        // * 1,500 = 149,998,500 ms, well within range; a cue count above about 1.4 million would
        // not be.
        const std::int64_t start = i * 1'500;
        const char separator = webvtt ? '.' : ',';
        if (!webvtt) text += fmt::format("{}\n", i + 1);
        // A cue lasts 1,400 ms and the next starts after 1,500, so neighbours never overlap. Only
        // the WebVTT form carries a cue setting after the times.
        text += fmt::format("{} --> {}{}\n", timestamp(start, separator),
                            timestamp(start + 1'400, separator), webvtt ? " align:start" : "");
        // Both bodies hold an entity to decode. The WebVTT one adds a voice tag whose speaker
        // changes with each cue, the SRT one an inline tag and a second line of text.
        text += webvtt ? fmt::format("<v Speaker {}>Words &amp; more words, cue {}\n", i % 3, i)
                       : fmt::format("Words &amp; more <i>words</i>,\ncue {}\n", i);
        // The blank line ends the cue; without it the next number or time line would run on as
        // text of this one.
        text += "\n";
    }
    return text;
}

// The text is built once before the loop, so only parsing is timed.
void ParseWebVtt(benchmark::State& state) {
    const std::string text = transcript(true);
    for (auto _ : state) {
        auto segments = quillora::core::transcripts::parse_webvtt(text);
        if (!segments || segments->size() != kCues) state.SkipWithError("unexpected result");
        benchmark::DoNotOptimize(segments);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(ParseWebVtt)->Unit(benchmark::kMillisecond);

void ParseSrt(benchmark::State& state) {
    const std::string text = transcript(false);
    for (auto _ : state) {
        auto segments = quillora::core::transcripts::parse_srt(text);
        if (segments.size() != kCues) state.SkipWithError("unexpected result");
        benchmark::DoNotOptimize(segments);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(ParseSrt)->Unit(benchmark::kMillisecond);

std::string json_transcript(int segments) {
    std::string text = R"({"version":"1.0.0","segments":[)";
    for (int i = 0; i < segments; ++i) {
        if (i > 0) text += ',';
        text += fmt::format(
            R"({{"speaker":"Speaker {}","startTime":{}.5,"endTime":{}.9,"body":"Words and more words, segment {}"}})",
            i % 3, i, i + 1, i);
    }
    return text + "]}";
}

void ParseJsonTranscript(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    const std::string text = json_transcript(count);
    for (auto _ : state) {
        auto segments = quillora::core::transcripts::parse_json(text);
        if (!segments || segments->size() != static_cast<std::size_t>(count)) {
            state.SkipWithError("unexpected result");
        }
        benchmark::DoNotOptimize(segments);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    // The count is what the linear fit is made against; it has to be the number of segments, not
    // of bytes.
    state.SetComplexityN(count);
}
// The steps between the ends are powers of two, not doublings of the lower end: 12,500, 16,384,
// 32,768, 65,536 and 100,000.
BENCHMARK(ParseJsonTranscript)
    ->RangeMultiplier(2)
    ->Range(12'500, 100'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// A list of empty objects under `list`: each is read and dropped.
std::string empty_objects(std::string_view list, int count) {
    std::string text = fmt::format(R"({{"{}":[)", list);
    // These pieces are appended as they are, not formatted, so their braces are single: a count of
    // 2 gives [{},{}].
    for (int i = 0; i < count; ++i)
        text += i == 0 ? "{}" : ",{}";
    return text + "]}";
}

void ParseJsonTranscriptOfEmptyObjects(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    const std::string text = empty_objects("segments", count);
    for (auto _ : state) {
        auto segments = quillora::core::transcripts::parse_json(text);
        // A failed parse and an empty result are told apart: the text must be accepted and yet
        // give no segments.
        if (!segments || !segments->empty()) state.SkipWithError("unexpected result");
        benchmark::DoNotOptimize(segments);
    }
    state.SetComplexityN(count);
}
BENCHMARK(ParseJsonTranscriptOfEmptyObjects)
    ->RangeMultiplier(2)
    ->Range(4'125, 33'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// The same shape of text as for transcripts, under the other list name and through the chapters
// parser, so that the cost of dropped objects is checked in both.
void ParseChaptersOfEmptyObjects(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    const std::string text = empty_objects("chapters", count);
    for (auto _ : state) {
        auto chapters =
            quillora::core::chapters::parse_chapters_json(text, "https://example.com/c.json");
        if (!chapters || !chapters->empty()) state.SkipWithError("unexpected result");
        benchmark::DoNotOptimize(chapters);
    }
    state.SetComplexityN(count);
}
BENCHMARK(ParseChaptersOfEmptyObjects)
    ->RangeMultiplier(2)
    ->Range(4'125, 33'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
