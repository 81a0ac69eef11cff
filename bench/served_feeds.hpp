#pragma once

// The library that the refresh benchmarks refresh: 300 shows of 200 episodes each, served from a
// loopback feed server in a child process (so that neither the CPU time nor the resident size of
// the benchmark counts it), with the targets of a refresh and the process figures measured
// against them.

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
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
// feeds carry), an enclosure, a duration and an image. The show's cover is
// {image_origin}/{show}/cover.jpg, each episode's image {image_origin}/{episode}.jpg.
inline std::string served_feed_text(int show,
                                    std::string_view image_origin = "https://images.example.com") {
    const std::string images(image_origin);
    const std::string name = std::to_string(show);
    std::string xml =
        "<?xml version='1.0' encoding='UTF-8'?>"
        "<rss version='2.0' xmlns:itunes='http://www.itunes.com/dtds/podcast-1.0.dtd' "
        "xmlns:content='http://purl.org/rss/1.0/modules/content/'><channel>"
        "<title>Show " +
        name + "</title><description>A show about the week, number " + name +
        ".</description><itunes:author>Host " + name + "</itunes:author><itunes:image href='" +
        images + "/" + name + "/cover.jpg'/>";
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
               std::to_string(1800 + i) + "</itunes:duration><itunes:image href='" + images + "/" +
               id + ".jpg'/></item>";
    }
    return xml + "</channel></rss>";
}

// What the feed server answered so far, kept in memory it shares with the benchmark.
struct ServedAnswers {
    std::atomic<std::uint64_t> feeds{0};         // feed bodies sent (200)
    std::atomic<std::uint64_t> not_modified{0};  // conditional requests answered 304
    std::atomic<std::uint64_t> feed_bytes{0};    // bytes of the feed bodies sent
    std::atomic<std::uint64_t> images{0};        // cover images sent
};

// The feed server in a child process, until this process ends. Made before any other thread
// starts: the child of a fork has only the thread that forked. Like the servers of many real
// hosts it gives each feed an ETag and a Last-Modified date and answers a request that names
// them with 304 Not Modified; made with Validators::None, like those of many others, it sends
// every feed whole, with neither.
class FeedServerProcess {
  public:
    // Makes the texts of the feeds, given the server's own origin ("http://127.0.0.1:{port}").
    using MakeFeeds = std::vector<std::string> (*)(const std::string& origin);
    // Makes the bytes of the image served as every show's cover.
    using MakeCover = std::string (*)();

    enum class Validators { Given, None };

    // Serves the served shows' feeds.
    FeedServerProcess() : FeedServerProcess(served_feed_texts) {}
    // Serves the texts that `make_feeds` makes, in the child, as /feeds/{index}.xml.
    explicit FeedServerProcess(std::vector<std::string> (*make_feeds)())
        : FeedServerProcess(nullptr, nullptr, make_feeds, Validators::Given) {}
    // Serves the texts that `make_feeds` makes as /feeds/{index}.xml and, when `make_cover` is
    // given, its image as /images/{show}/cover.jpg; other images answer 404.
    FeedServerProcess(MakeFeeds make_feeds, MakeCover make_cover,
                      Validators validators = Validators::Given)
        : FeedServerProcess(make_feeds, make_cover, nullptr, validators) {}

    ~FeedServerProcess() {
        ::kill(child_, SIGTERM);
        ::waitpid(child_, nullptr, 0);
        ::munmap(answers_, sizeof(ServedAnswers));
    }
    FeedServerProcess(const FeedServerProcess&) = delete;
    FeedServerProcess& operator=(const FeedServerProcess&) = delete;

    std::string url(int show) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/feeds/" + std::to_string(show) +
               ".xml";
    }
    // What the server answered so far.
    const ServedAnswers& answers() const { return *answers_; }

  private:
    FeedServerProcess(MakeFeeds make_feeds, MakeCover make_cover,
                      std::vector<std::string> (*make_plain_feeds)(), Validators validators) {
        void* shared = ::mmap(nullptr, sizeof(ServedAnswers), PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) throw std::runtime_error("the feed server's counts: no memory");
        answers_ = new (shared) ServedAnswers();
        int ports[2];
        if (::pipe(ports) != 0) throw std::runtime_error("the feed server: no pipe");
        const pid_t parent = ::getpid();
        child_ = ::fork();
        if (child_ < 0) throw std::runtime_error("the feed server's process did not start");
        if (child_ == 0) {
            // The server ends with the benchmark, however the benchmark ends: the kernel sends
            // it SIGTERM when its parent goes (which may have happened already).
            if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(1);
            ::close(ports[0]);
            serve(ports[1], make_feeds, make_cover, make_plain_feeds, validators, answers_);
        }
        ::close(ports[1]);
        if (::read(ports[0], &port_, sizeof port_) != static_cast<ssize_t>(sizeof port_)) {
            ::close(ports[0]);
            ::waitpid(child_, nullptr, 0);
            throw std::runtime_error("the feed server ended before it listened");
        }
        ::close(ports[0]);
    }

    static std::vector<std::string> served_feed_texts() {
        std::vector<std::string> feeds;
        for (int show = 0; show < kServedShows; ++show)
            feeds.push_back(served_feed_text(show));
        return feeds;
    }

    // One served feed and its validators.
    struct Served {
        std::string text;
        std::string etag;
    };

    [[noreturn]] static void serve(int port_out, MakeFeeds make_feeds, MakeCover make_cover,
                                   std::vector<std::string> (*make_plain_feeds)(),
                                   Validators validators, ServedAnswers* answers) {
        // Made once the port is known (the feeds name the server's images), and answered from.
        auto feeds = std::make_shared<std::vector<Served>>();
        auto cover = std::make_shared<std::string>();
        static constexpr const char* kLastModified = "Mon, 01 Jun 2026 06:00:00 GMT";
        const bool given = validators == Validators::Given;
        base::testing::HttpServer server([feeds, cover, answers, given](httplib::Server& s) {
            s.Get(R"(/feeds/(\d+)\.xml)", [feeds, answers, given](const httplib::Request& request,
                                                                  httplib::Response& response) {
                const auto show = static_cast<std::size_t>(std::stoi(request.matches[1]));
                if (show >= feeds->size()) {
                    response.status = 404;
                    return;
                }
                const Served& feed = (*feeds)[show];
                if (!given) {
                    response.set_content(feed.text, "application/rss+xml");
                    answers->feeds.fetch_add(1);
                    answers->feed_bytes.fetch_add(feed.text.size());
                    return;
                }
                response.set_header("ETag", feed.etag);
                response.set_header("Last-Modified", kLastModified);
                // As HTTP has it: the entity tag decides when one is asked about, else the
                // date.
                const bool unchanged =
                    request.has_header("If-None-Match")
                        ? request.get_header_value("If-None-Match") == feed.etag
                        : request.get_header_value("If-Modified-Since") == kLastModified;
                if (unchanged) {
                    response.status = 304;
                    answers->not_modified.fetch_add(1);
                    return;
                }
                response.set_content(feed.text, "application/rss+xml");
                answers->feeds.fetch_add(1);
                answers->feed_bytes.fetch_add(feed.text.size());
            });
            s.Get(R"(/images/(\d+)/cover\.jpg)",
                  [cover, answers](const httplib::Request&, httplib::Response& response) {
                      if (cover->empty()) {
                          response.status = 404;
                          return;
                      }
                      response.set_content(*cover, "image/jpeg");
                      answers->images.fetch_add(1);
                  });
            s.Get(R"(/images/.*)", [](const httplib::Request&, httplib::Response& response) {
                response.status = 404;
            });
        });
        const int port = server.port();
        const std::vector<std::string> texts =
            make_feeds ? make_feeds("http://127.0.0.1:" + std::to_string(port))
                       : make_plain_feeds();
        for (const std::string& text : texts) {
            feeds->push_back({text, "\"" + std::to_string(std::hash<std::string>{}(text)) + "\""});
        }
        if (make_cover) *cover = make_cover();
        if (::write(port_out, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) ::_exit(1);
        ::close(port_out);
        // Ends with the benchmark: SIGTERM from its destructor, or from the kernel when the
        // benchmark has gone.
        while (true)
            ::pause();
    }

    pid_t child_ = -1;
    int port_ = 0;
    ServedAnswers* answers_ = nullptr;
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
