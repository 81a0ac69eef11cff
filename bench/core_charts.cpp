// Reading directory answers at their size limits' typical scale: a 100-show chart with its lookup
// answer (what every chart load parses, from the network or the cache), and a 25-result search.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "quillora/core/directory/charts.hpp"
#include "quillora/core/directory/search.hpp"

namespace {

// Ids count up from 1000000, as in lookup(), so chart(100) and lookup(100) describe the same
// shows, 1000000 to 1000099. In the raw literals "\n" stays two characters, which JSON reads as an
// escaped newline; a real one would make the text invalid.
std::string chart(int shows) {
    std::string entries;
    for (int i = 0; i < shows; ++i) {
        const std::string id = std::to_string(1'000'000 + i);
        // The comma goes before every entry but the first, as JSON allows none after the last.
        if (i > 0) entries += ',';
        entries += R"({"im:name":{"label":"Show )" + id + R"("},"im:image":[)" +
                   R"({"label":"https://is1.example.com/)" + id + R"(/55x55bb.png"},)" +
                   R"({"label":"https://is1.example.com/)" + id + R"(/60x60bb.png"},)" +
                   R"({"label":"https://is1.example.com/)" + id + R"(/170x170bb.png"}],)" +
                   R"("summary":{"label":"A show about things,\n  told at length. )" +
                   std::string(400, 'x') + R"("},"im:artist":{"label":"Network"},)" +
                   R"("id":{"label":"https://podcasts.example.com/id)" + id +
                   R"(","attributes":{"im:id":")" + id + R"("}},)" +
                   R"("category":{"attributes":{"im:id":"1303","label":"Comedy"}}})";
    }
    return R"({"feed":{"entry":[)" + entries + "]}}";
}

// The id is a bare number here but a string in the chart, so matching the two answers means
// converting one form to the other.
std::string lookup(int shows) {
    std::string results;
    for (int i = 0; i < shows; ++i) {
        const std::string id = std::to_string(1'000'000 + i);
        if (i > 0) results += ',';
        results += R"({"wrapperType":"track","kind":"podcast","collectionId":)" + id +
                   R"(,"collectionName":"Show )" + id +
                   R"(","feedUrl":"https://feeds.example.com/)" + id +
                   R"(/rss","artworkUrl600":"https://is1.example.com/)" + id +
                   R"(/600x600bb.jpg","primaryGenreName":"Comedy","trackCount":250,)" +
                   R"("releaseDate":"2024-03-05T08:00:00Z","artistName":"Network"})";
    }
    return R"({"resultCount":)" + std::to_string(shows) + R"(,"results":[)" + results + "]}";
}

// Aborts on a failed parse, since an early refusal would otherwise be timed as a very fast
// success. It is a template so that both parsers' result types can use it.
template <typename R>
void check(const R& result) {
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().to_string().c_str());
        std::abort();
    }
}

// Both texts are built before the loop, so the timing covers parsing and the release of its
// result, not the making of the JSON.
void BM_ParseHundredShowChart(benchmark::State& state) {
    const std::string chart_text = chart(100);
    const std::string lookup_text = lookup(100);
    for (auto _ : state) {
        auto shows = quillora::core::directory::parse_chart_shows(chart_text, lookup_text);
        check(shows);
        // Keeps the compiler from dropping a parse whose result is otherwise unused.
        benchmark::DoNotOptimize(shows);
    }
}
BENCHMARK(BM_ParseHundredShowChart)->Unit(benchmark::kMicrosecond);

void BM_ParseSearchAnswer(benchmark::State& state) {
    // The search parser is fed the same shape of answer as the lookup, with 25 results.
    const std::string text = lookup(25);
    for (auto _ : state) {
        auto results = quillora::core::directory::parse_apple_response(text);
        check(results);
        benchmark::DoNotOptimize(results);
    }
}
BENCHMARK(BM_ParseSearchAnswer)->Unit(benchmark::kMicrosecond);

}  // namespace
