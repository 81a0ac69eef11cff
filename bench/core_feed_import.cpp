// Importing a 5,000-item feed into a library with sync on: the first import of the show (target
// under 250 ms) and a re-import of the same feed with one new item (target under 100 ms).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "quillora/core/store/store.hpp"
#include "support.hpp"

namespace {

using quillora::bench::checked;

namespace fs = std::filesystem;
using quillora::core::Store;

constexpr int kItems = 5000;
constexpr const char* kFeed = "https://feeds.example.com/show/feed.xml";

quillora::feed::FeedEpisode feed_item(int n) {
    quillora::feed::FeedEpisode item;
    const std::string id = std::to_string(n);
    item.publisher_id = "https://feeds.example.com/show/episodes/" + id;
    item.title = "Episode " + id + ": a conversation about the week";
    item.enclosure_url = "https://media.example.com/show/" + id + ".mp3?source=feed";
    item.enclosure_type = "audio/mpeg";
    item.duration_ms = 1800000 + n;
    char published[32];
    snprintf(published, sizeof published, "20%02d-%02d-%02dT06:00:00Z", 10 + n / 336,
             1 + (n / 28) % 12, 1 + n % 28);
    item.published_at = published;
    item.show_notes = "<p>Episode " + id +
                      " of the show, where we talk with our guest about the week's news, "
                      "<a href=\"https://example.com/a\">the article</a> that started it and what "
                      "comes next.</p><ul><li>00:00 Introduction</li><li>12:30 The news</li>"
                      "<li>41:10 Listener questions</li></ul><p>Support the show at "
                      "<a href=\"https://example.com/support\">example.com</a>.</p>";
    item.image_url = "https://images.example.com/show/" + id + ".jpg";
    item.transcripts = {{"https://media.example.com/show/" + id + ".vtt", "text/vtt", "en", {}}};
    item.chapters_url = "https://media.example.com/show/" + id + ".chapters.json";
    item.show_language = "en";
    return item;
}

quillora::feed::FeedDocument feed_document(int items) {
    quillora::feed::FeedDocument doc;
    doc.title = "The Show";
    doc.description = "A show about the week.";
    doc.author = "The Host";
    doc.image_url = "https://images.example.com/show/cover.jpg";
    for (int n = items; n > 0; --n)
        doc.episodes.push_back(feed_item(n));
    return doc;
}

class Scratch {
  public:
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "quillora-bench-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
    }
    ~Scratch() { fs::remove_all(dir_); }

    // A new library with sync on.
    Store fresh_library() {
        fs::remove(path());
        fs::remove(path().string() + "-wal");
        fs::remove(path().string() + "-shm");
        Store store = checked(Store::open(path()));
        checked(store.set_sync_meta_value("device_id", "bench-device"));
        return store;
    }

  private:
    fs::path path() const { return dir_ / "library.sqlite"; }
    fs::path dir_;
};

void BM_FirstImport(benchmark::State& state) {
    Scratch scratch;
    const auto doc = feed_document(kItems);
    for (auto _ : state) {
        state.PauseTiming();
        {
            Store store = scratch.fresh_library();
            state.ResumeTiming();
            benchmark::DoNotOptimize(checked(store.import_feed(kFeed, doc)));
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    state.counters["items"] = kItems;
}
BENCHMARK(BM_FirstImport)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Reimport(benchmark::State& state) {
    Scratch scratch;
    Store store = scratch.fresh_library();
    checked(store.import_feed(kFeed, feed_document(kItems - 1)));
    // The feed as it comes back later: one new item on top.
    const auto doc = feed_document(kItems);
    for (auto _ : state) {
        benchmark::DoNotOptimize(checked(store.import_feed(kFeed, doc)));
    }
    state.counters["items"] = kItems;
}
BENCHMARK(BM_Reimport)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
