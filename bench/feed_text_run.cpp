// The XML pull reader over one text run of 1 to 16 MB (a description that long): the time per
// byte should stay flat as the run grows, since each byte of the run is copied a bounded number of
// times whatever its length.

#include <benchmark/benchmark.h>

#include <string>

#include "quillora/feed/xml_reader.hpp"

namespace {

void BM_OneLongTextRun(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    std::string document = "<rss><description>";
    while (document.size() < bytes)
        document += "A sentence of a very long description &amp; more. ";
    document += "</description></rss>";
    for (auto _ : state) {
        quillora::feed::xml::PullReader reader(document);
        std::size_t text = 0;
        while (true) {
            auto event = reader.next();
            if (!event) {
                state.SkipWithError("the document did not read");
                return;
            }
            if (event->kind == quillora::feed::xml::EventKind::EndOfInput) break;
            text += event->text.size();
        }
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(document.size()));
}
BENCHMARK(BM_OneLongTextRun)
    ->RangeMultiplier(2)
    ->Range(1 << 20, 16 << 20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
