// A refresh of 300 shows of 200 episodes each, served from a loopback feed server, by the refresh
// worker of the library store: the first fetch of every show, then an update in which nothing is
// new. Each prints the CPU time and the peak resident size of this process against its target
// (first fetch: CPU <= 8 s; update: CPU <= 3 s; both: peak RSS <= 250 MB). The feed server runs
// in a child process, so that neither figure counts it.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "quillora/base/channel.hpp"
#include "quillora/base/testing/http_server.hpp"
#include "quillora/core/downloads/library_refresh.hpp"
#include "quillora/core/libraries/libraries.hpp"
#include "quillora/core/store/store.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillora;
using bench::checked;

constexpr int kShows = 300;
constexpr int kEpisodesPerShow = 200;
constexpr double kFirstFetchCpuTarget = 8.0;
constexpr double kUpdateCpuTarget = 3.0;
constexpr double kPeakRssTargetMb = 250.0;

// A show's feed as podcast hosts write them: notes of a few sentences with links, an enclosure,
// a duration and an image per episode.
std::string feed_text(int show) {
    const std::string name = std::to_string(show);
    std::string xml =
        "<?xml version='1.0' encoding='UTF-8'?>"
        "<rss version='2.0' xmlns:itunes='http://www.itunes.com/dtds/podcast-1.0.dtd'><channel>"
        "<title>Show " +
        name + "</title><description>A show about the week, number " + name +
        ".</description><itunes:author>Host " + name +
        "</itunes:author><itunes:image href='https://images.example.com/" + name + "/cover.jpg'/>";
    for (int i = 0; i < kEpisodesPerShow; ++i) {
        const std::string id = name + "-" + std::to_string(i);
        char date[48];
        std::snprintf(date, sizeof date, "%s, %02d %s 20%02d 06:00:00 GMT", "Mon", 1 + i % 28,
                      "Jun", 10 + i / 28);
        xml += "<item><guid isPermaLink='false'>" + id + "</guid><title>Episode " + id +
               ": a conversation about the week</title><pubDate>" + date +
               "</pubDate><description><![CDATA[<p>Episode " + id +
               " of the show, where we talk with our guest about the week's news, <a "
               "href='https://example.com/a'>the article</a> that started it and what comes "
               "next.</p><ul><li>00:00 Introduction</li><li>12:30 The news</li></ul>]]>"
               "</description><enclosure url='https://media.example.com/" +
               id + ".mp3' length='31415926' type='audio/mpeg'/><itunes:duration>" +
               std::to_string(1800 + i) +
               "</itunes:duration><itunes:image href='https://"
               "images.example.com/" +
               id + ".jpg'/></item>";
    }
    return xml + "</channel></rss>";
}

// The feed server in a child process, until this process ends or `stop` is called.
class FeedServerProcess {
  public:
    FeedServerProcess() {
        int ports[2];
        if (::pipe(ports) != 0) std::abort();
        child_ = ::fork();
        if (child_ < 0) std::abort();
        if (child_ == 0) {
            ::close(ports[0]);
            serve(ports[1]);
        }
        ::close(ports[1]);
        if (::read(ports[0], &port_, sizeof port_) != static_cast<ssize_t>(sizeof port_))
            std::abort();
        ::close(ports[0]);
    }
    ~FeedServerProcess() {
        ::kill(child_, SIGTERM);
        ::waitpid(child_, nullptr, 0);
    }
    FeedServerProcess(const FeedServerProcess&) = delete;
    FeedServerProcess& operator=(const FeedServerProcess&) = delete;

    std::string url(int show) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/feeds/" + std::to_string(show) +
               ".xml";
    }

  private:
    [[noreturn]] static void serve(int port_out) {
        // Made once: the server answers from them.
        auto feeds = std::make_shared<std::vector<std::string>>();
        for (int show = 0; show < kShows; ++show)
            feeds->push_back(feed_text(show));
        base::testing::HttpServer server([feeds](httplib::Server& s) {
            s.Get(R"(/feeds/(\d+)\.xml)",
                  [feeds](const httplib::Request& request, httplib::Response& response) {
                      const auto show = static_cast<std::size_t>(std::stoi(request.matches[1]));
                      if (show >= feeds->size()) {
                          response.status = 404;
                          return;
                      }
                      response.set_content((*feeds)[show], "application/rss+xml");
                  });
        });
        const int port = server.port();
        if (::write(port_out, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) ::_exit(1);
        ::close(port_out);
        // Ends with the benchmark: when it is gone, this process is re-parented.
        const pid_t parent = ::getppid();
        while (::getppid() == parent)
            ::pause();
        ::_exit(0);
    }

    pid_t child_ = -1;
    int port_ = 0;
};

double cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The peak resident size since the last reset_peak_rss, in MB; from /proc.
double peak_rss_mb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Runs the refresh worker over the one library of the registry and waits for its event.
void refresh(const fs::path& base_database, const std::vector<core::LibraryEntry>& libraries) {
    auto [events, received] = base::channel<core::RefreshEvent>();
    core::refresh_worker(std::move(events), base_database, libraries);
    const auto event = received.recv();
    if (!event || !event->failures.empty()) {
        std::fprintf(stderr, "refresh failed: %s\n",
                     event && !event->failures.empty() ? event->failures[0].to_string().c_str()
                                                       : "no event");
        std::abort();
    }
}

void BM_RefreshLibrary(benchmark::State& state) {
    const FeedServerProcess server;
    const fs::path dir =
        fs::temp_directory_path() / ("quillora-bench-refresh-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    const fs::path base_database = dir / "quillora.sqlite";
    {
        auto store = checked(core::Store::open(base_database));
        for (int show = 0; show < kShows; ++show)
            checked(store.subscribe(server.url(show), "Show " + std::to_string(show)));
    }
    const auto registry = checked(core::LibraryRegistry::load_or_create(base_database));

    for (auto _ : state) {
        reset_peak_rss();
        double started = cpu_seconds();
        refresh(base_database, registry.libraries);
        state.counters["first_cpu_s"] = cpu_seconds() - started;
        state.counters["first_peak_rss_MB"] = peak_rss_mb();

        reset_peak_rss();
        started = cpu_seconds();
        refresh(base_database, registry.libraries);
        state.counters["update_cpu_s"] = cpu_seconds() - started;
        state.counters["update_peak_rss_MB"] = peak_rss_mb();
    }
    std::printf("targets: first fetch CPU <= %.0f s, update CPU <= %.0f s, peak RSS <= %.0f MB\n",
                kFirstFetchCpuTarget, kUpdateCpuTarget, kPeakRssTargetMb);
    fs::remove_all(dir);
}
BENCHMARK(BM_RefreshLibrary)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
