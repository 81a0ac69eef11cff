#pragma once

// The library that the refresh benchmarks refresh: 300 shows of 200 episodes each, served from a
// loopback feed server in a child process (so that neither the CPU time nor the resident size of
// the benchmark counts it), with the targets of a refresh and the process figures measured
// against them.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "desktop_library.hpp"
#include "quillora/base/testing/http_server.hpp"
#include "quillora/core/store/store.hpp"
#include "support.hpp"

namespace quillora::bench {

inline constexpr int kServedShows = 300;
inline constexpr int kServedEpisodesPerShow = 200;
// The targets of a refresh of the served library: the first fetch of every show, an update in
// which nothing is new, and the peak resident size of either.
inline constexpr double kFirstFetchCpuTarget = 8.0;
inline constexpr double kUpdateCpuTarget = 3.0;
inline constexpr double kPeakRssTargetMb = 250.0;

// Words for the notes, so that each episode's text differs from the others' as real notes do.
inline constexpr const char* kServedWords[] = {
    "week",      "guest",    "story",      "news",      "market",    "city",     "school",
    "music",     "history",  "science",    "climate",   "election",  "football", "kitchen",
    "garden",    "startup",  "research",   "interview", "listener",  "question", "answer",
    "village",   "river",    "mountain",   "library",   "museum",    "hospital", "doctor",
    "teacher",   "engineer", "author",     "novel",     "film",      "festival", "season",
    "winter",    "summer",   "budget",     "policy",    "court",     "council",  "railway",
    "airport",   "harbour",  "island",     "forest",    "energy",    "battery",  "software",
    "hardware",  "privacy",  "security",   "network",   "language",  "grammar",  "poetry",
    "painting",  "theatre",  "opera",      "comedy",    "drama",     "mystery",  "travel",
    "holiday",   "recipe",   "bread",      "coffee",    "tea",       "wine",     "cheese",
    "bicycle",   "marathon", "swimming",   "chess",     "puzzle",    "memory",   "dream",
    "childhood", "family",   "friendship", "neighbour", "community", "economy",  "inflation",
    "housing",   "rent",     "salary",     "career",    "office",    "remote",   "meeting",
};
inline constexpr std::size_t kServedWordCount = sizeof kServedWords / sizeof kServedWords[0];

// `count` words drawn from the list by a simple generator, joined by blanks.
inline std::string served_words(std::uint32_t& seed, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        seed = seed * 1103515245u + 12345u;
        if (!text.empty()) text += ' ';
        text += kServedWords[(seed >> 16) % kServedWordCount];
    }
    return text;
}

// A show's feed as podcast hosts write them: a short description and longer notes per episode
// (paragraphs, a link, a list of chapters, a sponsor line; about 1,360 bytes an item, as real
// feeds carry), an enclosure, a duration and an image.
inline std::string served_feed_text(int show) {
    const std::string name = std::to_string(show);
    std::string xml =
        "<?xml version='1.0' encoding='UTF-8'?>"
        "<rss version='2.0' xmlns:itunes='http://www.itunes.com/dtds/podcast-1.0.dtd' "
        "xmlns:content='http://purl.org/rss/1.0/modules/content/'><channel>"
        "<title>Show " +
        name + "</title><description>A show about the week, number " + name +
        ".</description><itunes:author>Host " + name +
        "</itunes:author><itunes:image href='https://images.example.com/" + name + "/cover.jpg'/>";
    auto seed = static_cast<std::uint32_t>(show) * 7919u + 17u;
    for (int i = 0; i < kServedEpisodesPerShow; ++i) {
        const std::string id = name + "-" + std::to_string(i);
        char date[48];
        std::snprintf(date, sizeof date, "%s, %02d %s 20%02d 06:00:00 GMT", "Mon", 1 + i % 28,
                      "Jun", 10 + i / 28);
        const std::string lead = "Episode " + id + ": we talk with our guest about the " +
                                 served_words(seed, 6) + " and what comes next.";
        xml += "<item><guid isPermaLink='false'>" + id + "</guid><title>Episode " + id + ": " +
               served_words(seed, 4) + "</title><pubDate>" + date + "</pubDate><description>" +
               lead + "</description><content:encoded><![CDATA[<p>" + lead + " " +
               served_words(seed, 14) + ".</p><p>Read <a href='https://example.com/" + id +
               "'>the article</a> that started it: " + served_words(seed, 16) +
               ".</p><ul><li>00:00 Introduction</li><li>04:10 " + served_words(seed, 3) +
               "</li><li>12:30 " + served_words(seed, 3) + "</li><li>27:45 " +
               served_words(seed, 3) + "</li><li>41:10 Listener questions</li></ul><p>" +
               served_words(seed, 10) +
               ".</p><p>Support the show at <a href='https://example.com/support'>"
               "example.com/support</a>. Our sponsors this week: " +
               served_words(seed, 3) +
               ".</p>]]></content:encoded><enclosure url='https://"
               "media.example.com/" +
               id + ".mp3' length='31415926' type='audio/mpeg'/><itunes:duration>" +
               std::to_string(1800 + i) +
               "</itunes:duration><itunes:image href='https://"
               "images.example.com/" +
               id + ".jpg'/></item>";
    }
    return xml + "</channel></rss>";
}

// The feed server in a child process, until this process ends. Made before any other thread
// starts: the child of a fork has only the thread that forked.
class FeedServerProcess {
  public:
    // Serves the served shows' feeds.
    FeedServerProcess() : FeedServerProcess(served_feed_texts) {}
    // Serves the texts that `make_feeds` makes, in the child, as /feeds/{index}.xml.
    explicit FeedServerProcess(std::vector<std::string> (*make_feeds)()) {
        int ports[2];
        if (::pipe(ports) != 0) std::abort();
        child_ = ::fork();
        if (child_ < 0) std::abort();
        if (child_ == 0) {
            ::close(ports[0]);
            serve(ports[1], make_feeds);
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
    static std::vector<std::string> served_feed_texts() {
        std::vector<std::string> feeds;
        for (int show = 0; show < kServedShows; ++show)
            feeds.push_back(served_feed_text(show));
        return feeds;
    }

    [[noreturn]] static void serve(int port_out, std::vector<std::string> (*make_feeds)()) {
        // Made once: the server answers from them.
        auto feeds = std::make_shared<std::vector<std::string>>(make_feeds());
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

// The CPU time of this process so far, user and system, in seconds.
inline double process_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The peak resident size since the last reset_peak_rss, in MB; from /proc.
inline double peak_rss_mb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

inline void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

inline void print_refresh_targets() {
    std::printf("targets: first fetch CPU <= %.0f s, update CPU <= %.0f s, peak RSS <= %.0f MB\n",
                kFirstFetchCpuTarget, kUpdateCpuTarget, kPeakRssTargetMb);
}

// A fresh library directory whose library ("quillora.sqlite" in it) is subscribed to every show
// `server` serves, with the window's data, cache and media folders inside it as well.
inline std::filesystem::path subscribed_library_dir(std::string_view name,
                                                    const FeedServerProcess& server) {
    const std::filesystem::path dir = fresh_library_dir(name);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    ::setenv("QUILLORA_MEDIA_DIR", (dir / "media").c_str(), 1);
    auto store = checked(core::Store::open(dir / "quillora.sqlite"));
    for (int show = 0; show < kServedShows; ++show)
        checked(store.subscribe(server.url(show), "Show " + std::to_string(show)));
    return dir;
}

}  // namespace quillora::bench
