// The transcript and chapter stores and their workers, against a real library file and local
// HTTP servers.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "quillora/base/testing/http_server.hpp"
#include "quillora/base/testing/scripted_server.hpp"
#include "quillora/core/content_workers.hpp"
#include "quillora/core/store/store.hpp"
#include "support.hpp"

namespace quillora::core {
namespace {

using testing::exec;
using testing::must;
using testing::rows;
using testing::value;
using transcripts::TranscriptFormat;

// Serves /f/<name> from a table of (content type, body); an empty type sends no Content-Type.
// Counts the requests per path.
class FileServer {
  public:
    // The status comes last with a default, so a plain {type, body} is a successful answer.
    struct File {
        std::string type;
        std::string body;
        int status = 200;
    };

    FileServer()
        : server_([this](httplib::Server& s) {
              // Runs on the server's threads while the test thread calls put() and hits(), hence
              // the lock around both maps.
              s.Get(R"(/f/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
                  std::lock_guard lock(mutex_);
                  // Counted before the lookup, so a request that ends in 404 counts too. The retry
                  // tests rely on this to tell a skipped attempt from a failed one.
                  ++hits_[req.path];
                  const auto found = files_.find(req.matches[1]);
                  if (found == files_.end()) {
                      res.status = 404;
                      return;
                  }
                  res.status = found->second.status;
                  res.body = found->second.body;
                  if (!found->second.type.empty()) {
                      res.set_header("Content-Type", found->second.type);
                  }
              });
          }) {}

    // Replaces an entry of the same name, which lets a test turn a missing or failing file into a
    // good one between two calls.
    void put(const std::string& name, File file) {
        std::lock_guard lock(mutex_);
        files_[name] = std::move(file);
    }
    // Takes the bare name although the map is keyed by the full path. A path never requested gives
    // 0, because the lookup inserts a zero entry.
    int hits(const std::string& name) {
        std::lock_guard lock(mutex_);
        return hits_["/f/" + name];
    }
    std::string url(const std::string& name) const { return server_.url("/f/" + name); }

  private:
    std::mutex mutex_;
    std::map<std::string, File> files_;
    std::map<std::string, int> hits_;
    // Declared last so that it is built after the mutex and the maps its handler uses, and
    // destroyed before them.
    base::testing::HttpServer server_;
};

// One cue of one second; the voice tag supplies the speaker "Ann", which the worker test expects
// on its paragraph.
constexpr std::string_view kVtt = "WEBVTT\n\n00:00.000 --> 00:01.000\n<v Ann>Hello\n";
constexpr std::string_view kSrt = "1\n00:00:00,000 --> 00:00:01,000\nHello\n";

class ContentStoreTest : public ::testing::Test {
  protected:
    // The notes give two chapters, at 0 and at 05:10, which is 5 x 60 + 10 = 310 seconds or
    // 310,000 ms. Both lie within the episode's 4,000,000 ms.
    void SetUp() override {
        exec(db,
             "INSERT INTO subscriptions (id, feed_url, title) VALUES ('s', 'https://e.com/f', 'S');"
             "INSERT INTO episodes (id, subscription_id, publisher_id, title, enclosure_url, "
             "duration_ms, show_notes) VALUES ('e', 's', 'p', 'E', 'https://e.com/a.mp3', "
             "4000000, '<p>00:00 Intro<br>05:10 News</p>');");
    }

    // Adds a transcript link for episode 'e'. The position is the number of links already there,
    // so offers are numbered 0, 1, 2 in the order of the calls, and start at 0 again once a test
    // has emptied the table.
    void offer(const std::string& url, const std::string& mime,
               std::optional<std::string> language = std::nullopt,
               std::optional<std::string> show_language = std::nullopt) {
        const auto count = rows(db, "SELECT COUNT(*) FROM episode_transcript_links");
        must(db.execute(
            "INSERT INTO episode_transcript_links (episode_id, position, url, "
            "mime_type, language, show_language) VALUES ('e', ?1, ?2, ?3, ?4, ?5)",
            static_cast<int64_t>(std::stoll(count[0][0])), url, mime, language, show_language));
    }

    // Moves every cached attempt's time back by `hours`.
    void age(int hours) {
        // The new time is counted from the current time, not from the stored one, so age(23)
        // followed by age(25) leaves the attempts 25 hours old, not 48. Transcript and chapter
        // attempts move together.
        exec(db, fmt::format("UPDATE episode_transcripts SET fetched_at = strftime("
                             "'%Y-%m-%dT%H:%M:%fZ', 'now', '-{} hours');"
                             "UPDATE episode_chapters SET stored_at = strftime("
                             "'%Y-%m-%dT%H:%M:%fZ', 'now', '-{} hours');",
                             hours, hours));
    }

    // The order of these members matters. The store opens first, so the tables exist when SetUp
    // inserts through the side connection, and both connections close before the directory object
    // is destroyed.
    testing::TempDir dir;
    Store store = must(Store::open(dir / "library.sqlite"));
    sqlite::Connection db = testing::side_connection(dir / "library.sqlite");
    FileServer server;
};

TEST_F(ContentStoreTest, EpisodeWithoutOffers) {
    // Having no transcript is a normal, empty result, while an episode ID that is not in the
    // library is an error.
    EXPECT_FALSE(must(store.has_transcript("e")));
    EXPECT_TRUE(must(store.transcript_links("e")).empty());
    EXPECT_EQ(must(store.transcript("e")), std::nullopt);
    auto unknown = store.transcript("nope");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(), "episode not found");
}

TEST_F(ContentStoreTest, FetchesParsesAndCachesTheBestOffer) {
    server.put("t.srt", {"application/x-subrip", std::string(kSrt)});
    server.put("t.vtt", {"text/vtt", std::string(kVtt)});
    // The German offer comes first and names its type, yet the English one is chosen, as the
    // show's language is en-US. Neither list position nor a stated type is enough to win here.
    offer(server.url("t.vtt"), "text/vtt", "de", "en-US");
    offer(server.url("t.srt"), "", "en", "en-US");
    EXPECT_TRUE(must(store.has_transcript("e")));
    const auto transcript = must(store.transcript("e"));
    ASSERT_TRUE(transcript);
    EXPECT_EQ(transcript->url, server.url("t.srt"));
    EXPECT_EQ(transcript->format, TranscriptFormat::Srt);
    EXPECT_EQ(transcript->language, "en");
    // The second request is answered from the cache.
    EXPECT_EQ(must(store.transcript("e")), transcript);
    EXPECT_EQ(server.hits("t.srt"), 1);
    // The offer that was not chosen is never requested: offers are tried one at a time and the
    // first success ends the search.
    EXPECT_EQ(server.hits("t.vtt"), 0);
    // Pins the exact stored text, which libraries on disk already hold; a changed key or order
    // would show here. Doubled braces are fmt's escape for single ones.
    EXPECT_EQ(value(db, "SELECT transcript_json FROM episode_transcripts"),
              fmt::format(R"({{"url":"{}","format":"srt","language":"en","body":{{"Segments":)"
                          R"([{{"start_ms":0,"end_ms":1000,"speaker":null,"text":"Hello"}}]}}}})",
                          server.url("t.srt")));
}

TEST_F(ContentStoreTest, FailuresAreRecordedAndRetriedAfterADay) {
    server.put("t.vtt", {"text/vtt", std::string(kVtt)});
    offer(server.url("missing.vtt"), "text/vtt");
    offer(server.url("t.vtt"), "text/vtt");
    // A failed offer does not end the call: the 404 is recorded on its link and the next offer is
    // tried at once.
    EXPECT_EQ(must(store.transcript("e"))->url, server.url("t.vtt"));
    EXPECT_EQ(must(store.transcript_links("e"))[0].error,
              "transcript request failed with HTTP status 404");
    // Within the day the failed offer is skipped; the cached one answers.
    age(23);
    EXPECT_EQ(must(store.transcript("e"))->url, server.url("t.vtt"));
    // Still one request, made by the first call; at 23 hours the recorded failure keeps the offer
    // from being tried again.
    EXPECT_EQ(server.hits("missing.vtt"), 1);
    // A day later the better offer is tried first, and now succeeds.
    server.put("missing.vtt", {"text/vtt", std::string(kVtt)});
    // Both the failure and the cached success are now 25 hours old. The failed link stands ahead
    // of the cached one, so it is tried before the cache may answer.
    age(25);
    EXPECT_EQ(must(store.transcript("e"))->url, server.url("missing.vtt"));
    EXPECT_EQ(server.hits("missing.vtt"), 2);
    // A success clears the error recorded for the same link.
    EXPECT_EQ(must(store.transcript_links("e"))[0].error, std::nullopt);
}

TEST_F(ContentStoreTest, FormatComesFromTheOfferThenTheAnswerThenTheText) {
    struct Case {
        std::string name;
        std::string offered_type;
        FileServer::File file;
        std::optional<TranscriptFormat> expected;  // none: the attempt fails
    };
    // Case "a" has no offered type, so the answer's decides. In "b" the offered text/vtt beats the
    // answer's text/html. In "e" the answer names a type that is no transcript, and the attempt
    // fails without the body being tried as HTML.
    const Case cases[] = {
        {"a", "", {"text/vtt", std::string(kVtt)}, TranscriptFormat::WebVtt},
        {"b", "text/vtt", {"text/html", std::string(kVtt)}, TranscriptFormat::WebVtt},
        {"e", "", {"application/octet-stream", "<p>hello</p>"}, std::nullopt},
    };
    for (const Case& c : cases) {
        // Both tables are emptied for each case; a leftover link or cached transcript could
        // otherwise answer in place of the new offer.
        exec(db, "DELETE FROM episode_transcript_links; DELETE FROM episode_transcripts;");
        server.put(c.name, c.file);
        offer(server.url(c.name), c.offered_type);
        const auto transcript = must(store.transcript("e"));
        if (!c.expected) {
            EXPECT_EQ(transcript, std::nullopt) << c.name;
            EXPECT_EQ(must(store.transcript_links("e"))[0].error,
                      "transcript type is not supported");
            continue;
        }
        ASSERT_TRUE(transcript) << c.name;
        EXPECT_EQ(transcript->format, *c.expected) << c.name;
    }

    // Without a Content-Type the text itself tells.
    base::testing::ScriptedServer untyped(
        [](const base::testing::RawRequest& request, base::testing::Connection& connection) {
            // The JSON body starts with a space, so detection must look past leading white space.
            // The response is written raw with no headers passed, which leaves the text as the
            // only clue.
            const std::string body = request.target == "/srt"
                                         ? std::string(kSrt)
                                         : " {\"segments\":[{\"startTime\":1,\"body\":\"x\"}]}";
            connection.send(base::testing::raw_response(200, {}, body));
        });
    for (const auto& [path, format] :
         {std::pair{"/srt", TranscriptFormat::Srt}, std::pair{"/json", TranscriptFormat::Json}}) {
        exec(db, "DELETE FROM episode_transcript_links; DELETE FROM episode_transcripts;");
        offer(untyped.url(path), "");
        const auto transcript = must(store.transcript("e"));
        ASSERT_TRUE(transcript) << path;
        EXPECT_EQ(transcript->format, format) << path;
    }
}

TEST_F(ContentStoreTest, UnreadableCachedTranscriptFailsTheCall) {
    // The address is never contacted, because a cached row for this link is put in place next.
    offer("https://e.com/t.vtt", "text/vtt");
    exec(db,
         "INSERT INTO episode_transcripts (episode_id, url, transcript_json) VALUES "
         "('e', 'https://e.com/t.vtt', "
         "'{\"url\":\"u\",\"format\":\"vtt\",\"body\":{\"Text\":\"x\"}}')");
    // A cached record that does not parse fails the whole call; it is neither skipped nor fetched
    // again. Here "vtt" is not one of the stored format names.
    auto broken = store.transcript("e");
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().to_string().find("unknown variant `vtt`"), std::string::npos);
}

TEST(TranscriptRecord, StoredFormReadsBackAndRefusesBrokenRecords) {
    transcripts::Transcript text{"u", TranscriptFormat::Html, std::nullopt,
                                 transcripts::TranscriptBody::of_text("Hi")};
    EXPECT_EQ(transcripts::transcript_to_json(text),
              R"({"url":"u","format":"html","language":null,"body":{"Text":"Hi"}})");
    EXPECT_EQ(must(transcripts::transcript_from_json(transcripts::transcript_to_json(text))), text);
    // Key order does not matter, unknown keys are ignored in the record and in its segments, and
    // absent optional fields read as empty. The start of -5 is kept as it is: this reader does not
    // check ranges, unlike the parsers, whose results start at 0 or later.
    const auto reordered = must(transcripts::transcript_from_json(
        R"({"body":{"Segments":[{"text":"a","start_ms":-5,"x":1}]},"extra":[],"format":"json","url":"v"})"));
    EXPECT_EQ(reordered.body, transcripts::TranscriptBody::of_segments({{-5, {}, {}, "a"}}));
    EXPECT_EQ(reordered.language, std::nullopt);
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // Each case lacks one required field or, in the fourth, names one twice, which is refused
    // instead of letting the last value win.
    const Case cases[] = {
        {R"({"format":"json","body":{"Text":"a"}})", "missing field `url`"},
        {R"({"url":"u","body":{"Text":"a"}})", "missing field `format`"},
        {R"({"url":"u","format":"json"})", "missing field `body`"},
        {R"({"url":"u","url":"v","format":"json","body":{"Text":"a"}})", "duplicate field `url`"},
        {R"({"url":"u","format":"json","body":{"Segments":[{"start_ms":1}]}})",
         "missing field `text`"},
    };
    for (const Case& c : cases) {
        auto read = transcripts::transcript_from_json(c.text);
        ASSERT_FALSE(read) << c.text;
        // Looks for the reason within the message, so any text around it may change freely.
        EXPECT_NE(read.error().to_string().find(c.error), std::string::npos)
            << read.error().to_string();
    }
}

TEST_F(ContentStoreTest, TranscriptWorkerSendsParagraphsOrTheReason) {
    // Calls the worker directly on the test thread, so its result is already in the channel when
    // it returns. value() throws if nothing was sent, which turns a silent worker into a failure.
    // The worker gets the library's path, not the fixture's store.
    auto run = [&]() {
        auto [sender, receiver] = base::channel<TranscriptResult>();
        transcript_worker(std::move(sender), dir / "library.sqlite", "e");
        return receiver.try_recv().value();
    };
    // Without any offer the worker sends a general message; once an offer has failed, it sends
    // that offer's own reason.
    EXPECT_EQ(std::get<TranscriptFailed>(run().content).message, kNoUsableTranscript);
    offer(server.url("gone.vtt"), "text/vtt");
    EXPECT_EQ(std::get<TranscriptFailed>(run().content).message,
              "transcript request failed with HTTP status 404");

    server.put("t.vtt", {"text/vtt", std::string(kVtt)});
    // The failed offer stays ahead of this one, but its failure is fresh, so it is passed over and
    // the second offer supplies the result.
    offer(server.url("t.vtt"), "text/vtt", "en");
    const TranscriptResult loaded = run();
    EXPECT_EQ(loaded.episode_id, "e");
    EXPECT_EQ(loaded.url, server.url("t.vtt"));
    EXPECT_EQ(loaded.language, "en");
    EXPECT_EQ(loaded.format, TranscriptFormat::WebVtt);
    // The type held by the content follows the transcript's body: segments arrive as paragraphs
    // with start and speaker, plain text as a list of lines, as checked below.
    EXPECT_EQ(std::get<std::vector<transcripts::TranscriptParagraph>>(loaded.content),
              (std::vector<transcripts::TranscriptParagraph>{{0, "Ann", "Hello"}}));

    exec(db, "DELETE FROM episode_transcript_links; DELETE FROM episode_transcripts;");
    // Two lines of text with CRLF endings, a blank line between them and spaces around "b". The
    // blank line is dropped and the rest trimmed, giving "a" and "b".
    server.put("t.txt", {"text/plain", "a\r\n\r\n  b  \r\n"});
    offer(server.url("t.txt"), "");
    EXPECT_EQ(std::get<std::vector<std::string>>(run().content),
              (std::vector<std::string>{"a", "b"}));
}

TEST_F(ContentStoreTest, ChaptersComeFromTheFileThenStoredListThenNotes) {
    // Builds the expected chapter without links and marked as coming from the notes, so the
    // comparison also checks the source.
    const auto notes = [](std::int64_t start, std::string title) {
        return chapters::Chapter{start, std::move(title), {}, {}, chapters::ChapterSource::Notes};
    };
    // No link: the notes.
    EXPECT_EQ(must(store.chapters("e")),
              (std::vector<chapters::Chapter>{notes(0, "Intro"), notes(310'000, "News")}));
    auto unknown = store.chapters("nope");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(), "episode not found");

    // A stored list from the audio file wins over the notes.
    exec(db,
         "INSERT INTO episode_chapters (episode_id, source, origin, chapters_json) VALUES ('e', "
         "'file', 'probe', '[{\"start_ms\":5,\"title\":\"F\",\"source\":\"file\"}]')");
    EXPECT_EQ(must(store.chapters("e"))[0].title, "F");

    // The feed's file wins over both; it is fetched once and cached.
    server.put("c.json", {"application/json",
                          R"({"chapters":[{"startTime":1,"title":"Feed","img":"i.png"}]})"});
    must(db.execute("INSERT INTO episode_chapter_links (episode_id, url) VALUES ('e', ?1)",
                    server.url("c.json")));
    EXPECT_EQ(must(store.chapters_link("e")), server.url("c.json"));
    const auto from_feed = must(store.chapters("e"));
    // One chapter and not three or four: the winning source replaces the others, and lists are not
    // merged.
    ASSERT_EQ(from_feed.size(), 1u);
    // The file gives only "i.png", which resolves against the file's own address, from /f/c.json
    // to /f/i.png.
    EXPECT_EQ(from_feed[0].image_url, server.url("i.png"));
    EXPECT_EQ(must(store.chapters("e")), from_feed);
    EXPECT_EQ(server.hits("c.json"), 1);
}

TEST_F(ContentStoreTest, FailedOrEmptyChapterFilesFallThroughAndRetryAfterADay) {
    must(db.execute("INSERT INTO episode_chapter_links (episode_id, url) VALUES ('e', ?1)",
                    server.url("c.json")));
    // A failing chapters file is not an error for the caller: the reason is kept in the table and
    // the notes' two chapters are returned.
    EXPECT_EQ(must(store.chapters("e")).size(), 2u);  // 404: the notes
    EXPECT_EQ(value(db, "SELECT error FROM episode_chapters"),
              "chapters request failed with HTTP status 404");
    age(23);
    EXPECT_EQ(must(store.chapters("e")).size(), 2u);
    // The failure is 23 hours old, so the file is left alone and the notes answer once more.
    EXPECT_EQ(server.hits("c.json"), 1);
    server.put("c.json", {"application/json", R"({"chapters":[]})"});
    age(25);
    EXPECT_EQ(must(store.chapters("e")).size(), 2u);  // empty list: the notes
    EXPECT_EQ(server.hits("c.json"), 2);
    // An empty list counts as a success: it is stored as "[]" and the earlier error is gone. There
    // is still one row, as the new attempt replaced the failed one. The rows helper shows an SQL
    // NULL as the text NULL.
    EXPECT_EQ(rows(db, "SELECT chapters_json, error FROM episode_chapters"),
              (std::vector<std::vector<std::string>>{{"[]", "NULL"}}));

    // The worker runs on the test thread, so try_recv finds the result waiting. Its content holds
    // either the chapters or the error text, and an unknown episode takes the second way.
    auto [sender, receiver] = base::channel<ChaptersResult>();
    chapters_worker(std::move(sender), dir / "library.sqlite", "e");
    EXPECT_EQ(std::get<std::vector<chapters::Chapter>>(receiver.try_recv()->content).size(), 2u);
    auto [failing_sender, failing_receiver] = base::channel<ChaptersResult>();
    chapters_worker(std::move(failing_sender), dir / "library.sqlite", "nope");
    EXPECT_EQ(std::get<std::string>(failing_receiver.try_recv()->content), "episode not found");
}

// Transcript and chapters files in another encoding than UTF-8 are read as the feed reader reads
// feeds: a byte-order mark, then the answer's charset, then UTF-8, then windows-1252.
TEST_F(ContentStoreTest, SideFilesAreReadInTheEncodingTheyAreIn) {
    // Writes the byte-order mark and then each 16-bit unit in the same byte order: the unit 00E9
    // becomes E9 00 in little-endian and 00 E9 in big-endian.
    const auto utf16 = [](std::u16string_view text, bool big_endian) {
        std::string bytes = big_endian ? "\xFE\xFF" : "\xFF\xFE";
        for (const char16_t unit : text) {
            const char high = static_cast<char>(unit >> 8);
            const char low = static_cast<char>(unit & 0xFF);
            bytes += big_endian ? high : low;
            bytes += big_endian ? low : high;
        }
        return bytes;
    };
    struct Case {
        std::string name;
        FileServer::File file;
        std::string text;
    };
    // One case for each way the encoding is found. The first relies on its byte-order mark. The
    // second has neither mark nor charset and is not valid UTF-8, so it reads as windows-1252,
    // where 93 and 94 are curly quotes and E9 is é. The third is named by the charset. The second
    // literal is split after \x93 because the C and a that follow are hex digits and would join
    // the escape.
    const Case cases[] = {
        {"utf16.srt",
         {"application/x-subrip",
          utf16(u"1\r\n00:00:00,000 --> 00:00:01,000\r\nCaf\u00e9\r\n", false)},
         "Caf\u00e9"},
        {"legacy.srt",
         {"application/x-subrip",
          "1\n00:00:00,000 --> 00:00:01,000\n\x93"
          "Caf\xE9\x94\n"},
         "\u201cCaf\u00e9\u201d"},
        {"sjis.srt",
         {"text/srt; charset=Shift_JIS",
          "1\n00:00:00,000 --> 00:00:01,000\n\x83\x89\x83\x57\x83\x49\n"},
         "\u30e9\u30b8\u30aa"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exec(db, "DELETE FROM episode_transcript_links; DELETE FROM episode_transcripts;");
        server.put(c.name, c.file);
        offer(server.url(c.name), "");
        const auto transcript = must(store.transcript("e"));
        // On failure this prints the error recorded for the offer, which tells a failed request
        // from a failed parse.
        ASSERT_TRUE(transcript) << must(store.transcript_links("e"))[0].error.value_or("");
        // Checked before it is used below: null would mean the file was read as plain text and not
        // as cues.
        ASSERT_NE(transcript->body.segments(), nullptr);
        ASSERT_EQ(transcript->body.segments()->size(), 1u);
        EXPECT_EQ(transcript->body.segments()->front().text, c.text);
    }

    // The chapters file takes the same path in big-endian order, with no charset in its type, so
    // only the byte-order mark tells the encoding.
    server.put("c.json",
               {"application/json",
                utf16(u"{\"chapters\":[{\"startTime\":1,\"title\":\"\u00c9t\u00e9\"}]}", true)});
    must(db.execute("INSERT INTO episode_chapter_links (episode_id, url) VALUES ('e', ?1)",
                    server.url("c.json")));
    const auto listed = must(store.chapters("e"));
    // The notes would give two chapters, so a single one shows that the file itself was read.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].title, "\u00c9t\u00e9");
}

}  // namespace
}  // namespace quillora::core
