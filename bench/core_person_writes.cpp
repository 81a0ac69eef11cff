// A person's writes while the program's other background writers write: every 40 ms a person
// marks an episode played, queues or unqueues one, or saves a playback position, each through a
// store opened on a thread of its own as the window's person writer and the player's audio thread
// open theirs, while one of these runs under BackgroundWork as its worker runs it:
// - the artwork pass: 300 shows whose covers (600x600 JPEG) a loopback server serves, in pages of
//   8 addresses as the window asks for them;
// - downloads: 16 episodes of 32 MiB each from a loopback server, one after another, each with its
//   claim, its partial file's record and its ready record;
// - the sync passes of a second device that holds the same 600 shows of 100 episodes: the first
//   (what the library held recorded, then the other device's log pulled, a third of the 60,000
//   episodes played, about 200 pages), then a pull of 20 pages of the other device's operations
//   (2,000 episodes more marked played).
// - an OPML import of 400 outlines as the window makes it: each feed (50 episodes) fetched from a
//   loopback server, subscribed to and imported in turn.
// Every library carries 1-2 KB of notes an episode. The counters give, per writer, the person's
// writes refused (target 0), the 99th percentile and the longest wait of a person's write
// (targets under 50 ms and 250 ms), and the writer's own wall time.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <vips/vips8>

#include "quillora/base/testing/http_server.hpp"
#include "quillora/core/artwork/pass.hpp"
#include "quillora/core/downloads/downloads.hpp"
#include "quillora/core/opml/opml.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/core/sync_client/token_store.hpp"
#include "quillora/feed/fetch.hpp"
#include "quillora/sync/testing/sync_server.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillora;
using core::Store;
using quillora::bench::checked;
using Clock = std::chrono::steady_clock;

constexpr auto kEvery = std::chrono::milliseconds(40);
constexpr double kTargetP99Ms = 50;
constexpr double kTargetLongestMs = 250;

double millis(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "quillora-bench-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(dir_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& dir() const { return dir_; }
    fs::path database() const { return dir_ / "library.sqlite"; }

  private:
    fs::path dir_;
};

// About 1,500 bytes of notes, different for every episode.
std::string notes_of(int show, int episode) {
    static constexpr const char* kWords[] = {
        "signal", "harbour", "listen", "winter",  "market", "garden", "engine", "orbit",
        "letter", "season",  "island", "measure", "window", "thread", "copper", "valley"};
    std::uint32_t seed =
        static_cast<std::uint32_t>(show) * 7919u + static_cast<std::uint32_t>(episode);
    std::string text = "<p>";
    while (text.size() < 1500) {
        seed = seed * 1103515245u + 12345u;
        text += kWords[(seed >> 16) % 16];
        text += (seed >> 8) % 11 == 0 ? ".</p><p>" : " ";
    }
    return text + "</p>";
}

std::string feed_url(int show) {
    return fmt::format("https://feeds.example.com/show-{}/feed.xml", show);
}

feed::FeedDocument show_document(int show, int episodes,
                                 const std::optional<std::string>& image = std::nullopt) {
    feed::FeedDocument document;
    document.title = fmt::format("Show {}", show);
    document.description = "A show about what happens.";
    document.image_url = image;
    for (int e = 0; e < episodes; ++e) {
        feed::FeedEpisode& item = document.episodes.emplace_back();
        item.publisher_id = fmt::format("show-{}-episode-{}", show, e);
        item.title = fmt::format("Episode {} of show {}", e, show);
        item.enclosure_url = fmt::format("https://cdn.example.com/{}/{}.mp3", show, e);
        item.published_at = fmt::format("20{:02}-{:02}-{:02}T06:00:00Z", 10 + e / 336 % 15,
                                        1 + e / 28 % 12, 1 + e % 28);
        item.duration_ms = 1800000;
        item.show_notes = notes_of(show, e);
    }
    return document;
}

// `shows` shows of `episodes` episodes each, the first with `image(0)` as cover and so on.
void fill(Store& store, int shows, int episodes,
          const std::function<std::optional<std::string>(int)>& image = {}) {
    for (int s = 0; s < shows; ++s)
        (void)checked(store.upsert_feed(
            feed_url(s), show_document(s, episodes, image ? image(s) : std::nullopt)));
}

// The episodes a person's writes are about: the first `count` of the library.
std::vector<std::string> person_episodes(Store& store, std::size_t count) {
    std::vector<std::string> ids;
    for (const auto& episode : checked(store.episode_listing())) {
        ids.push_back(episode.id);
        if (ids.size() == count) break;
    }
    return ids;
}

// The 99th percentile and the longest of `waits`, 0 for none.
std::pair<double, double> percentiles(std::vector<double> waits) {
    if (waits.empty()) return {0, 0};
    std::sort(waits.begin(), waits.end());
    return {waits[std::min(waits.size() - 1, waits.size() * 99 / 100)], waits.back()};
}

// A person's writes every 40 ms on a connection of the person's own, until stopped: in turn a
// played mark, a queue toggle and a playback position. Each write's wait is the time its call took.
class Person {
  public:
    Person(fs::path database, std::vector<std::string> ids)
        : thread_([this, database = std::move(database), ids = std::move(ids)] {
              run(database, ids);
          }) {}
    ~Person() { stop(); }

    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }

    // The figures over every write, and over every write but the first, which catches up with
    // whatever other connections wrote since the store was opened.
    void report(benchmark::State& state, const std::string& prefix) {
        stop();
        const double first = waits_ms_.empty() ? 0 : waits_ms_.front();
        const auto [p99, longest] = percentiles(waits_ms_);
        const auto [later_p99, later_longest] = percentiles(
            std::vector<double>(waits_ms_.begin() + (waits_ms_.empty() ? 0 : 1), waits_ms_.end()));
        state.counters[prefix + "_writes"] = static_cast<double>(waits_ms_.size());
        state.counters[prefix + "_refused"] = static_cast<double>(refused_.size());
        state.counters[prefix + "_wait_p99_ms"] = p99;
        state.counters[prefix + "_wait_longest_ms"] = longest;
        state.counters[prefix + "_first_ms"] = first;
        state.counters[prefix + "_later_wait_p99_ms"] = later_p99;
        state.counters[prefix + "_later_wait_longest_ms"] = later_longest;
        std::fprintf(stderr,
                     "%s: %zu writes, %zu refused (target 0), p99 %.1f ms (target %.0f), longest "
                     "%.1f ms (target %.0f); first write %.1f ms, the others p99 %.1f ms, longest "
                     "%.1f ms\n",
                     prefix.c_str(), waits_ms_.size(), refused_.size(), p99, kTargetP99Ms, longest,
                     kTargetLongestMs, first, later_p99, later_longest);
        for (const auto& text : refused_)
            std::fprintf(stderr, "%s refused: %s\n", prefix.c_str(), text.c_str());
    }

  private:
    void run(const fs::path& database, const std::vector<std::string>& ids) {
        // As the window's person writer opens its store: once the window has read the library,
        // before the person's first write, with the merged state read ahead.
        Store store = checked(Store::open_existing(database));
        (void)store.read_sync_state_ahead();
        for (std::size_t turn = 0; running_; ++turn) {
            const std::string& id = ids[turn / 3 % ids.size()];
            const auto start = Clock::now();
            const base::Status written = [&]() -> base::Status {
                // As the window's person writer writes: the merged state brought up to date
                // before the write takes the lock.
                (void)store.read_sync_state_ahead();
                switch (turn % 3) {
                    case 0: {
                        QUILLORA_TRY(const bool played, store.is_played(id));
                        return store.set_played(id, !played);
                    }
                    case 1: {
                        QUILLORA_TRY(const bool queued, store.toggle_queue(id));
                        (void)queued;
                        return base::Ok{};
                    }
                    default:
                        return store.save_checkpoint(id, "bench-session",
                                                     static_cast<std::int64_t>(turn) * 1000, 1.0);
                }
            }();
            waits_ms_.push_back(millis(Clock::now() - start));
            if (!written) refused_.push_back(written.error().to_string());
            std::this_thread::sleep_for(kEvery);
        }
    }

    std::atomic<bool> running_ = true;
    std::vector<double> waits_ms_;
    std::vector<std::string> refused_;
    std::thread thread_;
};

// Runs `work` on a thread of the program's own background work, as a worker runs; gives its wall
// time in seconds.
double in_background(const std::function<void()>& work) {
    const auto start = Clock::now();
    std::thread worker([&] {
        const core::BackgroundWork background;
        work();
    });
    worker.join();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string jpeg_cover(int side) {
    static const bool started = VIPS_INIT("bench") == 0;
    if (!started) std::abort();
    vips::VImage x = vips::VImage::xyz(side, side);
    vips::VImage noise = vips::VImage::gaussnoise(side, side);
    vips::VImage red = (x[0] * 255.0 / side) + noise;
    vips::VImage green = (x[1] * 255.0 / side) + noise;
    vips::VImage image = red.bandjoin({green, (red + green) / 2}).cast(VIPS_FORMAT_UCHAR);
    void* buffer = nullptr;
    std::size_t size = 0;
    image.write_to_buffer(".jpg", &buffer, &size);
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return bytes;
}

void BM_PersonsWritesDuringTheArtworkPass(benchmark::State& state) {
    constexpr int kShows = 300;
    const std::string cover = jpeg_cover(600);
    base::testing::HttpServer server([&cover](httplib::Server& s) {
        s.Get("/cover/(.+)", [&cover](const httplib::Request&, httplib::Response& response) {
            response.set_content(cover, "image/jpeg");
        });
    });
    for (auto _ : state) {
        state.PauseTiming();
        TempDir library;
        std::vector<std::string> ids;
        {
            Store store = checked(Store::open(library.database()));
            fill(store, kShows, 20,
                 [&](int show) { return server.url(fmt::format("/cover/{}.jpg", show)); });
            ids = person_episodes(store, 40);
        }
        state.ResumeTiming();
        Person person(library.database(), ids);
        std::uint64_t downloaded = 0;
        state.counters["artwork_s"] = in_background([&] {
            Store store = checked(Store::open_existing(library.database()));
            core::artwork::ArtworkPassRequest request;
            for (;;) {
                const auto page = checked(core::artwork::artwork_pass(
                    store, library.dir() / "media", std::nullopt, request));
                downloaded += page.downloaded;
                if (!page.more) break;
                request.cursor = page.next;
            }
        });
        person.report(state, "artwork");
        state.counters["artwork_downloaded"] = static_cast<double>(downloaded);
    }
}
BENCHMARK(BM_PersonsWritesDuringTheArtworkPass)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

void BM_PersonsWritesDuringDownloads(benchmark::State& state) {
    constexpr int kDownloads = 16;
    constexpr std::size_t kBytes = std::size_t{32} << 20;
    const std::string body(kBytes, 'a');
    base::testing::HttpServer server([&body](httplib::Server& s) {
        s.Get("/media/(.+)", [&body](const httplib::Request&, httplib::Response& response) {
            response.set_content(body, "audio/mpeg");
        });
    });
    for (auto _ : state) {
        state.PauseTiming();
        TempDir library;
        std::vector<std::string> ids;
        std::vector<std::string> downloads;
        {
            Store store = checked(Store::open(library.database()));
            fill(store, 100, 200);
            ids = person_episodes(store, 40);
            auto db = checked(
                core::sqlite::Connection::open(library.database().native(), SQLITE_OPEN_READWRITE));
            const auto all = checked(store.episode_listing());
            for (int d = 0; d < kDownloads; ++d) {
                const std::string& id = all[all.size() - 1 - static_cast<std::size_t>(d)].id;
                checked(db.execute("UPDATE episodes SET enclosure_url = ?1 WHERE id = ?2",
                                   server.url(fmt::format("/media/{}.mp3", d)), id));
                checked(store.queue_download(id));
                downloads.push_back(id);
            }
        }
        state.ResumeTiming();
        Person person(library.database(), ids);
        state.counters["downloads_s"] = in_background([&] {
            Store store = checked(Store::open_existing(library.database()));
            core::DownloadProgress progress;
            for (const std::string& id : downloads) {
                (void)checked(
                    core::run_download(store, library.dir() / "media", id,
                                       [&](std::optional<std::uint64_t> total, std::uint64_t done) {
                                           progress.update(id, core::TransferProgress{total, done});
                                       }));
            }
        });
        person.report(state, "downloads");
    }
}
BENCHMARK(BM_PersonsWritesDuringDownloads)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// Passes until one succeeds with nothing left to backfill or pull, and nothing left to send. While
// a person keeps writing (`while_writing`) there is always something to send, and the pull
// brings this device's own operations back: then the passes end once one pulls nothing of the
// other device's.
void settle(Store& store, core::sync_client::TokenStore& tokens, const fs::path& database,
            bool while_writing = false) {
    for (;;) {
        const core::SyncReport report = store.sync_once(std::nullopt, tokens, database);
        if (report.error) {
            std::fprintf(stderr, "sync pass failed: %s\n", report.error->message.c_str());
            std::abort();
        }
        if (report.played_backfill_pending) continue;
        if (while_writing ? report.applied == 0 && report.pending == 0
                          : report.pulled == 0 && checked(store.pending_operation_count()) == 0)
            return;
    }
}

void BM_PersonsWritesDuringASyncPull(benchmark::State& state) {
    constexpr int kShows = 600;
    constexpr int kEpisodes = 100;
    for (auto _ : state) {
        state.PauseTiming();
        sync::testing::SyncServer server;
        core::sync_client::FileTokenStore tokens;
        TempDir first;
        TempDir second;
        Store other = checked(Store::open(first.database()));
        fill(other, kShows, kEpisodes);
        {
            auto db = checked(
                core::sqlite::Connection::open(first.database().native(), SQLITE_OPEN_READWRITE));
            checked(db.execute("UPDATE episodes SET played = 1 WHERE rowid % 3 = 0"));
        }
        checked(other.sync_sign_in(server.url(), server.issue_code(), tokens, first.database(),
                                   "other"));
        settle(other, tokens, first.database());
        std::vector<std::string> ids;
        {
            Store store = checked(Store::open(second.database()));
            fill(store, kShows, kEpisodes);
            // The person's episodes lie in the last show, apart from what the pages change.
            const auto all = checked(store.episode_listing());
            for (std::size_t i = all.size() - 40; i < all.size(); ++i)
                ids.push_back(all[i].id);
        }
        state.ResumeTiming();
        {
            Person person(second.database(), ids);
            state.counters["first_pass_s"] = in_background([&] {
                Store store = checked(Store::open_existing(second.database()));
                checked(store.sync_sign_in(server.url(), server.issue_code(), tokens,
                                           second.database(), "bench"));
                settle(store, tokens, second.database(), true);
            });
            person.report(state, "first_pass");
        }
        {
            // The person's writes alone in the synced library: what they cost without a writer.
            Person person(second.database(), ids);
            std::this_thread::sleep_for(std::chrono::seconds(3));
            person.report(state, "synced_alone");
        }
        state.PauseTiming();
        // The other device marks 2,000 more episodes played (as another program would, in its
        // file), which its next passes record and send: 20 pages to pull.
        {
            auto db = checked(
                core::sqlite::Connection::open(first.database().native(), SQLITE_OPEN_READWRITE));
            checked(db.execute("UPDATE episodes SET played = 1 WHERE rowid % 30 = 1"));
            checked(db.execute("DELETE FROM sync_meta WHERE key = 'played_rowid'"));
        }
        settle(other, tokens, first.database());
        state.ResumeTiming();
        {
            Person person(second.database(), ids);
            state.counters["pages_s"] = in_background([&] {
                Store store = checked(Store::open_existing(second.database()));
                settle(store, tokens, second.database(), true);
            });
            person.report(state, "pages");
        }
    }
}
BENCHMARK(BM_PersonsWritesDuringASyncPull)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// A show's feed as a host serves it: `episodes` items with their notes.
std::string feed_xml(int show, int episodes) {
    std::string xml = fmt::format(
        "<?xml version='1.0' encoding='UTF-8'?><rss version='2.0' "
        "xmlns:content='http://purl.org/rss/1.0/modules/content/'><channel><title>Imported show "
        "{0}</title><description>A show about what happens.</description>",
        show);
    for (int e = 0; e < episodes; ++e) {
        xml += fmt::format(
            "<item><guid isPermaLink='false'>imported-{0}-{1}</guid><title>Episode {1} of "
            "imported show {0}</title><pubDate>Mon, {2:02} Jun {3} 06:00:00 GMT</pubDate>"
            "<content:encoded><![CDATA[{4}]]></content:encoded><enclosure "
            "url='https://cdn.example.com/imported/{0}/{1}.mp3' length='31415926' "
            "type='audio/mpeg'/></item>",
            show, e, 1 + e % 28, 2000 + e / 28 % 26, notes_of(show + 1000, e));
    }
    return xml + "</channel></rss>";
}

// The window's OPML import: each outline the library does not have is fetched, subscribed to
// and imported in turn.
void BM_PersonsWritesDuringAnOpmlImport(benchmark::State& state) {
    constexpr int kOutlines = 400;
    constexpr int kEpisodes = 50;
    std::vector<std::string> feeds;
    for (int i = 0; i < kOutlines; ++i)
        feeds.push_back(feed_xml(i, kEpisodes));
    base::testing::HttpServer server([&feeds](httplib::Server& s) {
        s.Get("/feed/([0-9]+).xml", [&feeds](const httplib::Request& request,
                                             httplib::Response& response) {
            response.set_content(feeds[std::stoul(request.matches[1])], "application/rss+xml");
        });
    });
    std::vector<core::opml::OpmlFeed> outlines;
    for (int i = 0; i < kOutlines; ++i)
        outlines.push_back({fmt::format("Imported show {}", i),
                            server.url(fmt::format("/feed/{}.xml", i)), std::nullopt,
                            std::nullopt});
    for (auto _ : state) {
        state.PauseTiming();
        TempDir library;
        std::vector<std::string> ids;
        {
            Store store = checked(Store::open(library.database()));
            fill(store, 100, 200);
            ids = person_episodes(store, 40);
        }
        state.ResumeTiming();
        Person person(library.database(), ids);
        std::uint64_t added = 0;
        state.counters["opml_s"] = in_background([&] {
            Store store = checked(Store::open_existing(library.database()));
            for (const auto& outline : outlines) {
                const feed::FeedDocument document = checked(feed::fetch(outline.feed_url));
                added += checked(store.import_opml(core::opml::export_({outline}))).added;
                const std::string id = checked(store.upsert_feed(outline.feed_url, document));
                checked(store.apply_synced_show_state(id));
            }
        });
        person.report(state, "opml");
        state.counters["opml_added"] = static_cast<double>(added);
    }
}
BENCHMARK(BM_PersonsWritesDuringAnOpmlImport)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
