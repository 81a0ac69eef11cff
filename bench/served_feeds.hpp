#pragma once

// The library that the refresh benchmarks refresh: 300 shows of 200 episodes each, served from a
// loopback feed server in a child process (so that neither the CPU time nor the resident size of
// the benchmark counts it), with the targets of a refresh and the process figures measured
// against them.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "quillora/base/testing/http_server.hpp"

namespace quillora::bench {

inline constexpr int kServedShows = 300;
inline constexpr int kServedEpisodesPerShow = 200;
// The targets of a refresh of the served library: the first fetch of every show, an update in
// which nothing is new, and the peak resident size of either.
inline constexpr double kFirstFetchCpuTarget = 8.0;
inline constexpr double kUpdateCpuTarget = 3.0;
inline constexpr double kPeakRssTargetMb = 250.0;

// A show's feed as podcast hosts write them: notes of a few sentences with links, an enclosure,
// a duration and an image per episode.
inline std::string served_feed_text(int show) {
    const std::string name = std::to_string(show);
    std::string xml =
        "<?xml version='1.0' encoding='UTF-8'?>"
        "<rss version='2.0' xmlns:itunes='http://www.itunes.com/dtds/podcast-1.0.dtd'><channel>"
        "<title>Show " +
        name + "</title><description>A show about the week, number " + name +
        ".</description><itunes:author>Host " + name +
        "</itunes:author><itunes:image href='https://images.example.com/" + name + "/cover.jpg'/>";
    for (int i = 0; i < kServedEpisodesPerShow; ++i) {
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

// The feed server in a child process, until this process ends. Made before any other thread
// starts: the child of a fork has only the thread that forked.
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
        for (int show = 0; show < kServedShows; ++show)
            feeds->push_back(served_feed_text(show));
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

}  // namespace quillora::bench
