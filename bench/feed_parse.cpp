// Feed parsing of a large feed: 6,000 items with HTML notes, about 10 MB (large_feed.hpp). The
// bare expat pass over the same bytes is the floor any parser built on it can reach; the target is
// twice that floor.

#include <benchmark/benchmark.h>
#include <expat.h>

#include <string>

#include "large_feed.hpp"
#include "quillora/feed/document.hpp"

namespace {

constexpr int kItems = quillora::bench::kLargeFeedItems;
using quillora::bench::large_feed;

void report(benchmark::State& state) {
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(large_feed().size()));
    state.SetItemsProcessed(state.iterations() * kItems);
    state.counters["feed_bytes"] = static_cast<double>(large_feed().size());
}

void BM_ExpatFloor(benchmark::State& state) {
    const std::string& text = large_feed();
    for (auto _ : state) {
        XML_Parser parser = XML_ParserCreate("UTF-8");
        XML_SetElementHandler(
            parser, [](void*, const XML_Char*, const XML_Char**) {}, [](void*, const XML_Char*) {});
        XML_SetCharacterDataHandler(parser, [](void*, const XML_Char*, int) {});
        benchmark::DoNotOptimize(XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1));
        XML_ParserFree(parser);
    }
    report(state);
}
BENCHMARK(BM_ExpatFloor)->Unit(benchmark::kMillisecond);

void BM_ParseDocument(benchmark::State& state) {
    const std::string& text = large_feed();
    for (auto _ : state) {
        auto parsed = quillora::feed::parse_document(text, "https://feeds.example.com/bench.xml");
        if (!parsed || parsed->document.episodes.size() != kItems) {
            state.SkipWithError("the benchmark feed did not parse");
            break;
        }
        benchmark::DoNotOptimize(parsed);
    }
    report(state);
}
BENCHMARK(BM_ParseDocument)->Unit(benchmark::kMillisecond);

}  // namespace
