// Reading and writing subscription lists: an OPML file at the 5 MiB limit (about 24,000 feed
// outlines in folders), and the export of 5,000 subscriptions.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quillora/core/opml/opml.hpp"

namespace {

using quillora::core::opml::OpmlFeed;

// Each title holds an ampersand, which XML needs escaped, so both export and parse handle escapes.
// Folders repeat every 40 feeds: feed 41 falls in "Folder 1" again, and neighbours never share
// one.
std::vector<OpmlFeed> feeds(std::size_t count) {
    std::vector<OpmlFeed> list;
    for (std::size_t i = 0; i < count; ++i) {
        list.push_back(OpmlFeed{
            "Show number " + std::to_string(i) + " & friends",
            "https://feeds.example.com/podcasts/" + std::to_string(i) + "/rss.xml?format=mp3",
            "https://www.example.com/shows/" + std::to_string(i) + "/",
            "Folder " + std::to_string(i % 40),
        });
    }
    return list;
}

// The export of as many feeds as fit under the reader's limit.
std::string largest_document() {
    const std::size_t per_feed = quillora::core::opml::export_(feeds(1'000)).size() / 1'000;
    // The estimate runs high: most sampled indices have three digits, while later ones have up to
    // five, in three fields of each feed. The loop below corrects the overshoot.
    std::size_t count = quillora::core::opml::max_document_bytes / per_feed;
    std::string text = quillora::core::opml::export_(feeds(count));
    while (text.size() > quillora::core::opml::max_document_bytes) {
        // Drops about one percent each round, for example 24,000 to 23,759; the added 1 keeps the
        // count shrinking below 100.
        count -= count / 100 + 1;
        text = quillora::core::opml::export_(feeds(count));
    }
    return text;
}

void BM_ParseLargestOpml(benchmark::State& state) {
    const std::string text = largest_document();
    std::size_t read = 0;
    for (auto _ : state) {
        // The parsed document is destroyed inside the loop, so its teardown is timed too.
        auto document = quillora::core::opml::parse(text);
        if (!document) {
            std::fprintf(stderr, "%s\n", document.error().to_string().c_str());
            std::abort();
        }
        read = document->feeds.size();
        benchmark::DoNotOptimize(document);
    }
    state.counters["feeds"] = static_cast<double>(read);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseLargestOpml)->Unit(benchmark::kMillisecond);

void BM_ExportFiveThousandFeeds(benchmark::State& state) {
    // Built before the loop, so only the export is timed.
    const auto list = feeds(5'000);
    for (auto _ : state)
        benchmark::DoNotOptimize(quillora::core::opml::export_(list));
}
BENCHMARK(BM_ExportFiveThousandFeeds)->Unit(benchmark::kMillisecond);

}  // namespace
