// Parsing large WebVTT and SRT transcripts: 100,000 cues each, as a long show with word-level
// cues can reach within the 10 MiB download cap.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "quillora/core/transcripts/formats.hpp"

namespace {

constexpr int kCues = 100'000;

std::string timestamp(std::int64_t ms, char separator) {
    return fmt::format("{:02}:{:02}:{:02}{}{:03}", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60,
                       separator, ms % 1000);
}

std::string transcript(bool webvtt) {
    std::string text = webvtt ? "WEBVTT\n\n" : "";
    for (int i = 0; i < kCues; ++i) {
        const std::int64_t start = i * 1'500;
        const char separator = webvtt ? '.' : ',';
        if (!webvtt) text += fmt::format("{}\n", i + 1);
        text += fmt::format("{} --> {}{}\n", timestamp(start, separator),
                            timestamp(start + 1'400, separator), webvtt ? " align:start" : "");
        text += webvtt ? fmt::format("<v Speaker {}>Words &amp; more words, cue {}\n", i % 3, i)
                       : fmt::format("Words &amp; more <i>words</i>,\ncue {}\n", i);
        text += "\n";
    }
    return text;
}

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

}  // namespace
