// Feed addresses through the URL parser and the show identity, as a library refresh or an OPML
// import of many shows runs them.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "quillora/feed/address.hpp"
#include "quillora/feed/identity.hpp"

namespace {

// The list mixes shapes that take different paths: an upper-case host with an explicit port 80,
// surrounding spaces with a fragment, repeated trailing slashes, a non-ASCII host and a bare IPv4
// address.
std::vector<std::string> addresses() {
    return {
        "https://feeds.example.com/podcast/rss/",
        "http://EXAMPLE.org:80/shows/daily-news/feed.xml",
        "https://cdn.example.net/v1/feeds/8f3a2c1d-1b2c-4d5e-8f90-abcdef123456.rss?format=xml",
        " https://www.example.co.uk/podcasts/the%20long%20show/index.rss#latest ",
        "https://example.com/feed///",
        "https://podcasts.example.com:8443/api/feed?id=123&key=abc&page=2",
        "https://münchen.example/podcast/feed",
        "http://192.168.1.10:8000/feed.xml",
    };
}

void NormalizeFeedUrl(benchmark::State& state) {
    // Built before the timed loop, so the string allocations stay out of the measurement.
    const auto inputs = addresses();
    for (auto _ : state) {
        for (const std::string& address : inputs) {
            benchmark::DoNotOptimize(quillora::feed::identity::normalize_feed_url(address));
        }
    }
    // One iteration walks the whole list, so 1,000 iterations over 8 addresses count as 8,000
    // items and the rate reads per address.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * inputs.size()));
}
BENCHMARK(NormalizeFeedUrl);

void HttpUrl(benchmark::State& state) {
    const auto inputs = addresses();
    for (auto _ : state) {
        for (const std::string& address : inputs) {
            benchmark::DoNotOptimize(quillora::feed::http_url(address));
        }
    }
    // Counted as above, so both rates compare directly.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * inputs.size()));
}
BENCHMARK(HttpUrl);

}  // namespace
