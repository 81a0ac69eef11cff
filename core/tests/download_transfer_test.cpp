#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "download_support.hpp"
#include "quillora/base/testing/scripted_server.hpp"
#include "quillora/core/downloads/downloads.hpp"
#include "quillora/feed/user_agent.hpp"

namespace quillora::core {
namespace {

namespace fs = std::filesystem;
using base::testing::Connection;
using base::testing::raw_response;
using base::testing::RawRequest;
using base::testing::ScriptedServer;
using downloads::resume::Metadata;
using testing::error_text;
using testing::must;
using testing::read_text;
using ::testing::StartsWith;
using testing::write_text;
using Row = std::vector<std::string>;

// Bytes that differ from one offset to the next, so that a misplaced range shows.
std::string audio_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return bytes;
}

const std::string kFile = audio_bytes(1000);
const std::string kEtag = "\"v1\"";

std::string whole(const std::string& etag = kEtag) {
    return raw_response(200, {"Content-Length: 1000", "ETag: " + etag}, kFile);
}

std::string partial(std::size_t from, const std::string& etag = kEtag) {
    return raw_response(206,
                        {fmt::format("Content-Length: {}", 1000 - from),
                         fmt::format("Content-Range: bytes {}-999/1000", from), "ETag: " + etag},
                        kFile.substr(from));
}

// A server whose answer to the request numbered i is answers[min(i, last)].
ScriptedServer answering(std::vector<std::string> answers) {
    return ScriptedServer([answers](const RawRequest& request, Connection& c) {
        c.send(answers[std::min<std::size_t>(static_cast<std::size_t>(request.index),
                                             answers.size() - 1)]);
    });
}

class DownloadTransfer : public testing::DownloadLibrary {
  protected:
    using Report = std::pair<std::optional<std::uint64_t>, std::uint64_t>;

    // Adds the episode "e" with an enclosure on `server`.
    std::string use(const ScriptedServer& server, std::string_view path = "/audio/e.mp3") {
        const std::string url = server.url(path);
        add_episode("e", url);
        return url;
    }

    // Drops the episode "e" with its rows, so that a case can add it again.
    void forget_episode() {
        testing::exec(db,
                      "DELETE FROM downloads; DELETE FROM download_partials; DELETE FROM episodes");
    }

    base::Result<fs::path> download() {
        reports.clear();
        return run_download(store, media, "e",
                            [this](std::optional<std::uint64_t> total, std::uint64_t done) {
                                reports.emplace_back(total, done);
                            });
    }

    downloads::resume::PartialPaths side_files(const std::string& url) {
        return must(downloads::resume::paths(media, "e", url));
    }

    // A part file holding the first `held` bytes, described by `metadata`.
    void hold(const std::string& url, std::size_t held, const Metadata& metadata) {
        const auto paths = side_files(url);
        write_text(paths.part_path, kFile.substr(0, held));
        must(downloads::resume::save_metadata(paths.metadata_path, metadata));
    }

    // The names in the media directory, sorted.
    std::vector<std::string> media_files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(media))
            names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::vector<Report> reports;
};

TEST_F(DownloadTransfer, FreshDownloadEndsReady) {
    auto server = answering({whole()});
    const std::string url = use(server);
    const fs::path media_path = must(download());
    const auto paths = side_files(url);
    EXPECT_EQ(media_path, paths.media_path);
    EXPECT_EQ(read_text(media_path), kFile);
    EXPECT_EQ(row("e"), (Row{"ready", media_path.native(), "NULL"}));
    // Nothing beside the media file: no side file on disk, no row listing side files.
    EXPECT_EQ(media_files(), (std::vector<std::string>{media_path.filename()}));
    EXPECT_EQ(testing::value(db, "SELECT count(*) FROM download_partials"), "0");
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), (Report{1000, 0}));
    EXPECT_EQ(reports.back(), (Report{1000, 1000}));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("User-Agent"), feed::user_agent::app());
    EXPECT_EQ(requests[0].header("Accept-Encoding"), "identity");
    EXPECT_EQ(requests[0].header("Range"), std::nullopt);
    EXPECT_EQ(requests[0].header("If-Range"), std::nullopt);

    // Downloaded already: no request at all.
    EXPECT_EQ(must(download()), media_path);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(DownloadTransfer, CutTransferResumesToAnIdenticalFile) {
    ScriptedServer server([](const RawRequest& request, Connection& c) {
        if (request.index == 0) {
            c.send(raw_response(200, {"Content-Length: 1000", "ETag: " + kEtag},
                                kFile.substr(0, 400)));
        } else {
            c.send(partial(400));
        }
    });
    const std::string url = use(server);
    const auto cut = download();
    EXPECT_EQ(error_text(cut), "audio truncated (400 bytes retained)");
    EXPECT_EQ(row("e"), (Row{"failed", "NULL", error_text(cut)}));
    const auto paths = side_files(url);
    EXPECT_EQ(read_text(paths.part_path), kFile.substr(0, 400));
    EXPECT_FALSE(fs::exists(paths.lock_path));
    EXPECT_EQ(downloads::resume::read_metadata(paths.metadata_path),
              (Metadata{url, kEtag, std::nullopt, 1000}));

    const fs::path media_path = must(download());
    EXPECT_EQ(read_text(media_path), kFile);
    EXPECT_EQ(reports.front(), (Report{1000, 400}));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Range"), "bytes=400-");
    EXPECT_EQ(requests[1].header("If-Range"), kEtag);
}

TEST_F(DownloadTransfer, DownloadInterruptedByAnEndedProcessResumesAfterRecovery) {
    auto server = answering({partial(400)});
    const std::string url = use(server);
    // What a process that died mid-transfer leaves: a claimed row and the side files.
    must(store.mark_downloading("e"));
    hold(url, 400, Metadata{url, kEtag, std::nullopt, 1000});
    EXPECT_EQ(error_text(download()), "this episode is already being downloaded");

    auto next_start = must(Store::open(database));
    EXPECT_EQ(must(next_start.recover_interrupted_downloads(media)), 1u);
    EXPECT_EQ(row("e"), (Row{"failed", "NULL", std::string(kInterruptedText)}));
    EXPECT_EQ(read_text(side_files(url).part_path), kFile.substr(0, 400));

    EXPECT_EQ(read_text(must(download())), kFile);
    EXPECT_EQ(server.requests().at(0).header("Range"), "bytes=400-");
}

TEST_F(DownloadTransfer, ResumedAnswersThatDoNotContinueThePartFileRestartIt) {
    struct Case {
        std::string name;
        std::vector<std::string> answers;
        std::string outcome;
        std::size_t requests;
    };
    const std::string no_range =
        raw_response(206, {"Content-Length: 600", "ETag: " + kEtag}, kFile.substr(400));
    const Case cases[] = {
        {"range ignored", {whole()}, "(succeeded)", 1},
        {"range not satisfiable",
         {raw_response(416, {"Content-Length: 0"}, ""), whole()},
         "(succeeded)",
         2},
        {"416 twice",
         {raw_response(416, {"Content-Length: 0"}, "")},
         "audio server returned HTTP 416",
         2},
        {"changed ETag", {partial(400, "\"v2\""), whole("\"v2\"")}, "(succeeded)", 2},
        {"no Content-Range", {no_range, whole()}, "(succeeded)", 2},
        {"range from zero", {partial(0), whole()}, "(succeeded)", 2},
        {"partial twice",
         {partial(400, "\"v2\"")},
         "unexpected partial response without a range request",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = answering(c.answers);
        const std::string url = server.url("/audio/e.mp3");
        forget_episode();
        add_episode("e", url);
        fs::remove_all(media);
        hold(url, 400, Metadata{url, kEtag, std::nullopt, 1000});

        const auto outcome = download();
        EXPECT_EQ(error_text(outcome), c.outcome);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), c.requests);
        EXPECT_EQ(requests[0].header("Range"), "bytes=400-");
        if (requests.size() > 1) {
            EXPECT_EQ(requests[1].header("Range"), std::nullopt);
        }
        if (outcome) {
            EXPECT_EQ(read_text(*outcome), kFile);
            EXPECT_EQ(reports.front(), (Report{1000, 0}));
        } else {
            EXPECT_EQ(row("e")[2], c.outcome);
        }
    }
}

TEST_F(DownloadTransfer, PartialDataThatCannotBeResumedIsDropped) {
    auto server = answering({whole()});
    const std::string url = use(server);
    const std::string date = "Wed, 21 Oct 2015 07:28:00 GMT";
    const std::pair<std::size_t, Metadata> cases[] = {
        {400, Metadata{url + "?other", kEtag, std::nullopt, 1000}},
        {400, Metadata{url, "W/\"weak\"", "not a date", 1000}},
        {400, Metadata{url, kEtag, std::nullopt, 300}},
    };
    for (const auto& [held, metadata] : cases) {
        hold(url, held, metadata);
        must(store.queue_download("e"));
        const fs::path media_path = must(download());
        EXPECT_EQ(read_text(media_path), kFile);
        fs::remove(media_path);
    }
    // A part file beyond 2 GiB (sparse here) is never continued, even without a stated total.
    hold(url, 400, Metadata{url, kEtag, std::nullopt, std::nullopt});
    fs::resize_file(side_files(url).part_path, downloads::resume::kMaxMediaBytes + 1);
    must(store.queue_download("e"));
    EXPECT_EQ(read_text(must(download())), kFile);
    for (const auto& request : server.requests())
        EXPECT_EQ(request.header("Range"), std::nullopt);

    // A weak ETag with a good date resumes on the date.
    auto resuming = answering({partial(400, "W/\"weak\"")});
    forget_episode();
    const std::string url2 = use(resuming);
    hold(url2, 400, Metadata{url2, "W/\"weak\"", date, 1000});
    EXPECT_EQ(read_text(must(download())), kFile);
    EXPECT_EQ(resuming.requests()[0].header("If-Range"), date);
}

TEST_F(DownloadTransfer, ALinkAtThePartFilesPlaceIsNeverWrittenThrough) {
    auto server = answering({whole()});
    const std::string url = use(server);
    const auto paths = side_files(url);
    // The link's target looks like a resumable start of the file.
    const fs::path victim = media / "victim";
    write_text(victim, kFile.substr(0, 400));
    must(downloads::resume::save_metadata(paths.metadata_path,
                                          Metadata{url, kEtag, std::nullopt, 1000}));
    fs::create_symlink(victim, paths.part_path);

    EXPECT_EQ(read_text(must(download())), kFile);
    EXPECT_EQ(read_text(victim), kFile.substr(0, 400));
    EXPECT_EQ(server.requests().at(0).header("Range"), std::nullopt);
}

TEST_F(DownloadTransfer, RefusedAnswers) {
    struct Case {
        std::string answer;
        std::string outcome;
    };
    const Case cases[] = {
        {raw_response(200, {"Content-Length: 1000", "Content-Encoding: gzip"}, kFile),
         "encoded audio responses cannot be safely resumed"},
        {raw_response(200, {"Content-Length: 1000", "Content-Encoding: Identity"}, kFile),
         "encoded audio responses cannot be safely resumed"},
        // An encoding named in bytes that are no header text: refused the same, in words of our
        // own, with none of the server's bytes in the stored text.
        {raw_response(200, {"Content-Length: 1000", "Content-Encoding: gz\x01\x1b[31mip\xC3\xA9"},
                      kFile),
         "encoded audio responses cannot be safely resumed"},
        {raw_response(200, {"Content-Length: 0"}, ""),
         "empty audio or enclosure exceeds 2 GiB limit"},
        {raw_response(200, {"Content-Length: 2147483649"}, ""),
         "empty audio or enclosure exceeds 2 GiB limit"},
        {raw_response(200, {"Content-Length: 1x"}, ""), "invalid digit found in number"},
        {partial(0), "unexpected partial response without a range request"},
        {raw_response(404, {"Content-Length: 0"}, ""), "audio server returned HTTP 404"},
        {raw_response(200, {}, ""), "audio truncated (0 bytes retained)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer.substr(0, 60));
        auto server = answering({c.answer});
        forget_episode();
        const std::string url = use(server);
        fs::remove_all(media);
        EXPECT_EQ(error_text(download()), c.outcome);
        EXPECT_EQ(row("e"), (Row{"failed", "NULL", c.outcome}));
        EXPECT_FALSE(fs::exists(side_files(url).media_path));
    }
}

// A row that cannot be written: the outcome names every failure, the transfer's first.
TEST_F(DownloadTransfer, AFailureThatCannotBeRecordedIsStillReported) {
    const auto refuse = [&](const char* status) {
        testing::exec(db, fmt::format("CREATE TRIGGER refuse_{0} BEFORE UPDATE ON downloads "
                                      "WHEN NEW.status = '{0}' BEGIN SELECT RAISE(ABORT, "
                                      "'{0} refused by the test'); END",
                                      status));
    };
    refuse("failed");
    {
        auto server = answering({raw_response(404, {"Content-Length: 0"}, "")});
        use(server);
        EXPECT_EQ(error_text(download()),
                  "audio server returned HTTP 404; also record failed download: "
                  "failed refused by the test");
        EXPECT_EQ(row("e"), (Row{"downloading", "NULL", "NULL"}));
    }
    refuse("ready");
    forget_episode();
    auto server = answering({whole()});
    const std::string url = use(server);
    const std::string outcome = error_text(download());
    EXPECT_THAT(outcome,
                ::testing::EndsWith("ready refused by the test; also record failed download: "
                                    "failed refused by the test"));
    EXPECT_EQ(row("e"), (Row{"downloading", "NULL", "NULL"}));
    EXPECT_FALSE(fs::exists(side_files(url).media_path));

    // Once the store writes again, the next attempt takes over the claim that was left behind,
    // without the library being opened again.
    testing::exec(db, "DROP TRIGGER refuse_failed; DROP TRIGGER refuse_ready");
    EXPECT_EQ(read_text(must(download())), kFile);
    EXPECT_EQ(row("e")[0], "ready");
}

TEST_F(DownloadTransfer, AcceptedHeads) {
    const std::string answers[] = {
        raw_response(200, {"Content-Length: 1000", "Content-Encoding: identity"}, kFile),
        raw_response(200, {}, kFile),
    };
    for (const std::string& answer : answers) {
        auto server = answering({answer});
        forget_episode();
        use(server);
        EXPECT_EQ(read_text(must(download())), kFile);
    }

    // Exactly 2 GiB passes the size check; this body then ends early.
    auto server = answering({raw_response(200, {"Content-Length: 2147483648"}, "abc")});
    forget_episode();
    use(server);
    EXPECT_EQ(error_text(download()), "audio truncated (3 bytes retained)");
}

TEST_F(DownloadTransfer, RedirectsAreFollowedByHandAndChecked) {
    ScriptedServer server([](const RawRequest& request, Connection& c) {
        if (request.target == "/hop") {
            c.send(raw_response(302, {"Location: /audio/e.mp3", "Content-Length: 0"}, ""));
        } else if (request.target == "/to-ftp") {
            c.send(
                raw_response(302, {"Location: ftp://cdn.example/e.mp3", "Content-Length: 0"}, ""));
        } else if (request.target == "/with-credentials") {
            c.send(raw_response(
                302, {"Location: http://user:pw@127.0.0.1/e.mp3", "Content-Length: 0"}, ""));
        } else if (request.target == "/loop") {
            c.send(raw_response(307, {"Location: /loop", "Content-Length: 0"}, ""));
        } else {
            c.send(whole());
        }
    });
    const std::string url = use(server, "/hop");
    EXPECT_EQ(read_text(must(download())), kFile);
    EXPECT_EQ(side_files(url).media_path.filename(), "e.audio");

    const std::pair<std::string, std::string> refused[] = {
        {"/to-ftp",
         "request episode audio: audio redirect target is not a usable http/https address: only "
         "HTTP and HTTPS feed/media URLs are supported"},
        {"/with-credentials",
         "request episode audio: audio redirect target is not a usable http/https address: URLs "
         "with embedded credentials are not supported"},
        {"/loop", "request episode audio: audio redirects more than ten times"},
    };
    for (const auto& [path, error] : refused) {
        forget_episode();
        use(server, path);
        EXPECT_EQ(error_text(download()), error);
    }
    EXPECT_EQ(server.requests().size(), 2u + 2u + 11u);
}

TEST_F(DownloadTransfer, ClaimsAndLocksKeepTransfersApart) {
    auto server = answering({whole()});
    const std::string url = use(server);

    // Another worker holds the row: nothing is recorded, nothing is requested.
    must(store.mark_downloading("e"));
    EXPECT_EQ(error_text(download()), "this episode is already being downloaded");
    EXPECT_EQ(row("e")[0], "downloading");

    // Another process (or library) holds the episode's lock file.
    must(store.mark_download_failed("e", "x"));
    const auto paths = side_files(url);
    const int fd = ::open(paths.lock_path.c_str(), O_RDWR | O_CREAT, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const auto refused = download();
    ::close(fd);
    EXPECT_THAT(error_text(refused), StartsWith("this episode is already being downloaded: "));
    EXPECT_EQ(row("e"), (Row{"failed", "NULL", error_text(refused)}));
    EXPECT_TRUE(server.requests().empty());

    EXPECT_EQ(read_text(must(download())), kFile);
}

TEST_F(DownloadTransfer, WorkerReportsProgressAndOneEvent) {
    auto server = answering({whole()});
    use(server);
    auto [sender, receiver] = base::channel<DownloadEvent>();
    auto progress = std::make_shared<DownloadProgress>();
    download_worker(DownloadJob{database, "e", media}, sender, progress);
    auto event = receiver.try_recv();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->episode_id, "e");
    EXPECT_TRUE(event->outcome) << error_text(event->outcome);
    EXPECT_TRUE(progress->empty());

    download_worker(DownloadJob{dir / "missing" / "library.sqlite", "e", media}, sender, progress);
    event = receiver.try_recv();
    ASSERT_TRUE(event.has_value());
    EXPECT_THAT(error_text(event->outcome), StartsWith("open podcast database: "));
}

TEST_F(DownloadTransfer, AnswersThatAreNotAudioAreRefused) {
    const std::string page =
        "<!DOCTYPE html>\n<html><head><title>Moved</title></head><body>Gone</body></html>\n";
    const std::string feed =
        "\xEF\xBB\xBF\n<?xml version=\"1.0\"?>\n<rss version=\"2.0\"><channel></channel></rss>";
    const std::string atom = "<feed xmlns=\"http://www.w3.org/2005/Atom\"></feed>";
    const std::string s3 = "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code></Error>";
    const auto answer = [](const std::string& type, const std::string& body) {
        return raw_response(200, {"Content-Type: " + type, "ETag: " + kEtag}, body);
    };
    struct Case {
        std::string name;
        std::string answer;
        std::string outcome;
    };
    const std::string web_page = "the server sent a web page, not audio";
    const std::string a_feed = "the server sent a feed, not audio";
    const Case cases[] = {
        {"a page", answer("text/html; charset=utf-8", page), web_page},
        {"a page declared as audio", answer("audio/mpeg", page), web_page},
        {"a page fragment without a type", raw_response(200, {}, "  <p>Not found</p>"), web_page},
        {"a feed declared as a feed", answer("application/rss+xml", "x"), a_feed},
        {"a feed declared as XML", answer("text/xml", feed), a_feed},
        {"an Atom feed declared as audio", answer("audio/mpeg", atom), a_feed},
        {"an XHTML page", answer("Application/XHTML+XML", page), web_page},
        {"an XML error document", answer("application/xml", s3),
         "the server sent an XML document, not audio"},
        // A body that ends after two bytes still has its start looked at.
        {"two bytes of markup", raw_response(200, {"Content-Length: 10"}, "<a"), web_page},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = answering({c.answer});
        forget_episode();
        use(server);
        fs::remove_all(media);
        EXPECT_EQ(error_text(download()), c.outcome);
        EXPECT_EQ(row("e"), (Row{"failed", "NULL", c.outcome}));
        EXPECT_EQ(media_files(), std::vector<std::string>{});
    }

    // The address that redirects to the show's feed.
    ScriptedServer redirecting([&feed](const RawRequest& request, Connection& c) {
        if (request.target == "/feed.xml") {
            c.send(raw_response(200, {"Content-Type: application/xml"}, feed));
        } else {
            c.send(raw_response(302, {"Location: /feed.xml", "Content-Length: 0"}, ""));
        }
    });
    forget_episode();
    use(redirecting, "/e.mp3");
    EXPECT_EQ(error_text(download()), a_feed);

    // Audio whatever its declared type; and a resumed part file survives a page in its place.
    auto audio = answering({answer("text/plain", kFile), answer("text/html", kFile)});
    forget_episode();
    const std::string url = use(audio);
    EXPECT_EQ(read_text(must(download())), kFile);
    fs::remove_all(media);
    hold(url, 400, Metadata{url, kEtag, std::nullopt, 1000});
    must(store.queue_download("e"));
    EXPECT_EQ(error_text(download()), web_page);
    EXPECT_EQ(read_text(side_files(url).part_path), kFile.substr(0, 400));
}

// The limit a download runs with unless told otherwise (the download worker's): a server that
// brings less than 4 KiB a second over a whole minute is given up. A test cannot wait that minute;
// the value the worker takes is held here.
TEST(DownloadStallLimit, TheDefaultGivesAStalledServerItsMinute) {
    const StallLimit limit;
    EXPECT_EQ(limit.bytes_per_second, 4096u);
    EXPECT_EQ(limit.window, std::chrono::seconds(60));
}

TEST_F(DownloadTransfer, AStalledTransferFailsAndKeepsItsPartFileForResume) {
    ScriptedServer server([](const RawRequest& request, Connection& c) {
        if (request.index == 0) {
            c.send(
                fmt::format("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nETag: {}\r\n\r\n", kEtag));
            c.send(kFile.substr(0, 400));
            c.wait(std::chrono::seconds(60));  // until the client gives up
        } else {
            c.send(partial(400));
        }
    });
    const std::string url = use(server);
    // Far below 1,000 bytes a second over a window of a tenth of a second: stalled.
    const auto stalled =
        run_download(store, media, "e", {}, StallLimit{1000, std::chrono::milliseconds(100)});
    EXPECT_EQ(error_text(stalled),
              "read episode audio: timeout: body stalled below 1000 bytes a second for 0.1 s");
    EXPECT_EQ(row("e"), (Row{"failed", "NULL", error_text(stalled)}));
    const auto paths = side_files(url);
    EXPECT_EQ(read_text(paths.part_path), kFile.substr(0, 400));
    EXPECT_EQ(downloads::resume::read_metadata(paths.metadata_path),
              (Metadata{url, kEtag, std::nullopt, 1000}));

    // Resumed to its end, it is ready, and the stall it met is no longer recorded.
    const fs::path finished = must(download());
    EXPECT_EQ(read_text(finished), kFile);
    EXPECT_EQ(server.requests().at(1).header("Range"), "bytes=400-");
    EXPECT_EQ(row("e"), (Row{"ready", finished.native(), "NULL"}));
    EXPECT_EQ(must(store.download_status("e"))->error, std::nullopt);
}

TEST_F(DownloadTransfer, NoSideFileStaysOnceADownloadEndsOrIsRemoved) {
    auto server = answering({whole(), raw_response(404, {"Content-Length: 0"}, "")});
    const std::string url = use(server);
    const fs::path media_path = must(download());
    EXPECT_EQ(media_files(), (std::vector<std::string>{media_path.filename()}));
    EXPECT_TRUE(must(store.remove_download("e")));
    EXPECT_EQ(media_files(), std::vector<std::string>{});

    // A failed attempt keeps only what a resume needs.
    hold(url, 400, Metadata{url, kEtag, std::nullopt, 1000});
    EXPECT_EQ(error_text(download()), "audio server returned HTTP 404");
    const auto paths = side_files(url);
    EXPECT_EQ(media_files(), (std::vector<std::string>{paths.part_path.filename(),
                                                       paths.metadata_path.filename()}));
    EXPECT_TRUE(must(store.remove_download("e")));
    EXPECT_EQ(media_files(), std::vector<std::string>{});
    EXPECT_EQ(testing::value(db, "SELECT count(*) FROM download_partials"), "0");
}

TEST(DownloadProgressSummary, SumsSaturatingAndTotalsOnlyWhenAllAreKnown) {
    DownloadProgress progress;
    EXPECT_EQ(progress.summary(), (DownloadProgress::Summary{0, std::nullopt}));
    progress.update("a", {1000, 400});
    progress.update("b", {3000, 100});
    EXPECT_EQ(progress.summary(), (DownloadProgress::Summary{500, 4000}));
    progress.update("c", {std::nullopt, UINT64_MAX});
    EXPECT_EQ(progress.summary(), (DownloadProgress::Summary{UINT64_MAX, std::nullopt}));
    progress.remove("c");
    progress.update("a", {0, 0});
    progress.update("b", {0, 0});
    EXPECT_EQ(progress.summary(), (DownloadProgress::Summary{0, std::nullopt}));
    EXPECT_EQ(progress.get("a"), (TransferProgress{0, 0}));
}

}  // namespace
}  // namespace quillora::core
