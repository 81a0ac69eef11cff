// A person's writes while the program writes its own: the main window (its own host on the
// offscreen platform, its own poll) refreshes its shows while, every 40 ms, a person's write
// arrives as the window and the player make them: the window marks an episode played and queues
// one (its commands, on its own thread), and the player's thread saves a playback position on its
// own connection. Two refreshes are timed, each with feeds served from a loopback server in a
// child process:
// - changed: 10 shows of 5,000 episodes, every episode changed since the last import (its title
//   and its enclosure address, as feeds whose addresses carry a changing tracking prefix);
// - first fetch: 300 shows of 200 episodes, into a library that has only the person's show.
// The counters give the person's writes refused (target 0), the 99th percentile and the longest
// wait of a person's write, window's and player's together (targets under 50 ms and 250 ms), the
// longest turn of the window's thread (target under 16 ms), the refresh's wall time, the
// process's CPU time over it, the segments the search indexes hold once it is done (each write
// of the indexes adds one or two, and FTS5 merges them as they pile up), and, for the imports
// that wrote their changed rows ahead in steps, how long their own last transaction held the
// write lock (the median and the longest, from its BEGIN to the end of its COMMIT), and the
// write-ahead log's file: its largest size during the refresh and its size once the refresh has
// ended and the lists are shown (MiB).
//
// With QUILLORA_BENCH_EXPLAIN=<ms>, each of a person's writes over that is printed with what it
// waited for (its own statements, its wait for the lock, the background transactions that held
// the lock meanwhile, the checkpoints), from the write lock's trace and the statements' own.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <QApplication>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "../desktop/src/library/library_room.hpp"
#include "../src/root/status_room.hpp"
#include "desktop_library.hpp"
#include "desktop_start_state.hpp"
#include "quillora/core/sqlite/sqlite.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/ui/window.hpp"
#include "served_feeds.hpp"
#include "support.hpp"
#include "test_seam.hpp"
#include "timed_application.hpp"

namespace fs = std::filesystem;
using namespace quillora;
using namespace quillora::bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kChangedShows = 10;
constexpr int kChangedEpisodes = 5000;
constexpr auto kEvery = std::chrono::milliseconds(40);
constexpr auto kFrame = std::chrono::milliseconds(16);
constexpr auto kGiveUp = std::chrono::minutes(5);
// The person's own show, whose episodes the writes are about.
constexpr int kPersonEpisodes = 40;
constexpr const char* kPersonFeed = "https://feeds.example.com/person.xml";

// The segments both search indexes hold: FTS5 numbers a segment's pages with its id above bit 37
// of their row ids, and keeps its own records under it.
double search_index_segments(const fs::path& database) {
    auto db = checked(core::sqlite::Connection::open(database.native(), SQLITE_OPEN_READONLY));
    auto count =
        checked(db.prepare("SELECT (SELECT count(DISTINCT id >> 37) FROM episode_search_data "
                           "WHERE id >> 37 > 0) + (SELECT count(DISTINCT id >> 37) FROM "
                           "episode_title_search_data WHERE id >> 37 > 0)"));
    if (!checked(count.step())) return 0;
    return static_cast<double>(checked(count.get<std::int64_t>(0)));
}

double millis(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// What each connection's transactions and a person's statements did and when, seen in the
// statements of every connection this process opens, to tell with the write lock's trace what a
// slow write of a person's waited for.
struct TracedTransaction {
    int thread = 0;
    std::string name;
    // BEGIN's start and end (the lock taken, for an immediate one), the start and end of the
    // COMMIT or ROLLBACK (or of a lone write statement).
    Clock::time_point began, locked, ending, ended;
    // What it wrote: the search index's rows, a merge step, episode rows, a show's stamp.
    bool index_rows = false, merge = false, rows = false, stamp = false;
    int statements = 0;
    bool immediate = false;
    std::string first_write;
    // Its longest statement, and the time of its statements by their first words.
    double longest_ms = 0;
    std::string longest;
    std::map<std::string, double> statement_ms;
};
struct TracedStatement {
    int thread = 0;
    std::string name;
    Clock::time_point began, ended;
    std::string sql;
};

// The transactions' traces, and the last transactions of the imports that wrote rows ahead: a
// transaction that stamps a show's refresh state (the import's own) after one of the same
// connection that updated episodes without stamping (a step).
class Traced {
  public:
    static void watch() {
        static const bool registered = [] {
            sqlite3_auto_extension(reinterpret_cast<void (*)()>(&trace));
            return true;
        }();
        (void)registered;
    }
    // The lock times of those last transactions since the last call.
    static std::vector<double> take_last() {
        const std::lock_guard lock(mutex());
        return std::exchange(held_ms(), {});
    }
    static std::vector<TracedTransaction> take_transactions() {
        const std::lock_guard lock(mutex());
        return std::exchange(transactions(), {});
    }
    static std::vector<TracedStatement> take_statements() {
        const std::lock_guard lock(mutex());
        return std::exchange(statements(), {});
    }
    static void record(bool on) {
        const std::lock_guard lock(mutex());
        recording() = on;
    }

  private:
    struct Seen {
        TracedTransaction now;
        bool open = false;
        bool wrote_ahead = false;
    };
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static bool& recording() {
        static bool on = false;
        return on;
    }
    static std::vector<double>& held_ms() {
        static std::vector<double> held;
        return held;
    }
    static std::vector<TracedTransaction>& transactions() {
        static std::vector<TracedTransaction> all;
        return all;
    }
    static std::vector<TracedStatement>& statements() {
        static std::vector<TracedStatement> all;
        return all;
    }
    static const std::string& thread_name() {
        thread_local const std::string name = [] {
            char text[32] = {};
            pthread_getname_np(pthread_self(), text, sizeof text);
            return std::string(text);
        }();
        return name;
    }
    static bool persons_thread() {
        thread_local const bool person =
            thread_name() == "person-writes" || thread_name() == "bench-player";
        return person;
    }
    static int trace(sqlite3* db, char**, const sqlite3_api_routines*) {
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE | SQLITE_TRACE_CLOSE, &seen,
                         nullptr);
        return SQLITE_OK;
    }
    static void keep(TracedTransaction done) {
        // A deferred transaction that only read never held the write lock.
        if (!done.immediate && done.first_write.empty()) return;
        const std::lock_guard lock(mutex());
        if (recording()) transactions().push_back(std::move(done));
    }
    static int seen(unsigned kind, void*, void* subject, void* extra) {
        // Each connection stays on its thread.
        thread_local std::map<void*, Seen> connections;
        if (kind == SQLITE_TRACE_CLOSE) {
            connections.erase(subject);
            return 0;
        }
        const auto now = Clock::now();
        // A statement's own length, from SQLite; the nested statements of a virtual table's
        // writes come between its start and its end.
        const auto length =
            kind == SQLITE_TRACE_PROFILE
                ? std::chrono::nanoseconds(*static_cast<const sqlite3_int64*>(extra))
                : std::chrono::nanoseconds(0);
        const auto began = now - std::chrono::duration_cast<Clock::duration>(length);
        auto* const statement = static_cast<sqlite3_stmt*>(subject);
        const std::string_view sql = sqlite3_sql(statement);
        // A trigger's statements are seen as comments.
        if (sql.starts_with("--")) return 0;
        sqlite3* const db = sqlite3_db_handle(statement);
        Seen& c = connections[db];
        if (kind == SQLITE_TRACE_STMT) {
            if (!c.open) return 0;
            ++c.now.statements;
            if (sql.starts_with("UPDATE OR FAIL episodes")) c.now.rows = true;
            if (sql.find("INTO feed_refresh_state") != std::string_view::npos) c.now.stamp = true;
            if (sql.find("'merge'") != std::string_view::npos) c.now.merge = true;
            if (sql.find("episode_search (episode_search, rowid") != std::string_view::npos)
                c.now.index_rows = true;
            if (c.now.first_write.empty() && !sqlite3_stmt_readonly(statement))
                c.now.first_write = std::string(sql.substr(0, 60));
            return 0;
        }
        // Of the statements the transaction made itself (an index's own are named by schema).
        if (c.open && sql.find("'main'.") == std::string_view::npos) {
            if (millis(length) > c.now.longest_ms && !sql.starts_with("COMMIT")) {
                c.now.longest_ms = millis(length);
                c.now.longest = std::string(sql.substr(0, 50));
            }
            c.now.statement_ms[std::string(sql.substr(0, 40))] += millis(length);
        }
        if (persons_thread()) {
            const std::lock_guard lock(mutex());
            if (recording())
                statements().push_back(TracedStatement{core::sqlite::lock_trace_thread(),
                                                       thread_name(), began, now,
                                                       std::string(sql.substr(0, 60))});
        }
        if (sql.starts_with("BEGIN")) {
            c.now = TracedTransaction{};
            c.now.immediate = sql.starts_with("BEGIN IMMEDIATE");
            c.now.thread = core::sqlite::lock_trace_thread();
            c.now.name = thread_name();
            c.now.began = began;
            c.now.locked = now;
            c.open = true;
        } else if (c.open && (sql.starts_with("COMMIT") || sql.starts_with("ROLLBACK")) &&
                   sqlite3_get_autocommit(db) != 0) {
            c.now.ending = began;
            c.now.ended = now;
            c.open = false;
            if (sql.starts_with("COMMIT")) {
                if (c.now.stamp && c.wrote_ahead) {
                    const std::lock_guard lock(mutex());
                    held_ms().push_back(millis(now - c.now.began));
                }
                c.wrote_ahead = !c.now.stamp && c.now.rows;
            }
            keep(std::move(c.now));
        } else if (!c.open && !sqlite3_stmt_readonly(statement) && !sql.starts_with("PRAGMA") &&
                   !sql.starts_with("SAVEPOINT") && !sql.starts_with("RELEASE")) {
            // A write in a transaction of its own.
            TracedTransaction alone;
            alone.thread = core::sqlite::lock_trace_thread();
            alone.name = thread_name();
            alone.began = alone.locked = alone.ending = began;
            alone.ended = now;
            alone.statements = 1;
            alone.first_write = std::string(sql.substr(0, 60));
            keep(std::move(alone));
        }
        return 0;
    }
};

std::string kind_of(const TracedTransaction& t) {
    std::string kind;
    const auto add = [&](bool yes, const char* name) {
        if (!yes) return;
        if (!kind.empty()) kind += "+";
        kind += name;
    };
    add(t.rows && !t.stamp, "rows step");
    add(t.stamp, "import");
    add(t.index_rows, "index rows");
    add(t.merge, "merge step");
    if (kind.empty()) kind = t.first_write.empty() ? "read" : t.first_write;
    return kind;
}

TimedApplication& application() {
    static int argc = 1;
    static char name[] = "bench_desktop_person_writes";
    static char* argv[] = {name, nullptr};
    static TimedApplication* app = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return new TimedApplication(argc, argv);
    }();
    return *app;
}

// A big show's feed: `items` episodes with notes of the served shows' length.
std::string big_feed_text(int show, int items) {
    const std::string name = "big" + std::to_string(show);
    std::string xml =
        "<?xml version='1.0' encoding='UTF-8'?><rss version='2.0' "
        "xmlns:content='http://purl.org/rss/1.0/modules/content/'><channel><title>Big show " +
        std::to_string(show) + "</title><description>A long-running show.</description>";
    auto seed = static_cast<std::uint32_t>(show) * 104729u + 3u;
    for (int i = 0; i < items; ++i) {
        const std::string id = name + "-" + std::to_string(i);
        char date[48];
        std::snprintf(date, sizeof date, "Mon, %02d Jun %04d 06:00:00 GMT", 1 + i % 28,
                      2000 + i / 28 % 26);
        xml += "<item><guid isPermaLink='false'>" + id + "</guid><title>Episode " + id + ": " +
               served_words(seed, 4) + "</title><pubDate>" + date +
               "</pubDate><content:encoded><![CDATA[<p>" + served_words(seed, 60) +
               ".</p><ul><li>00:00 Introduction</li><li>12:30 " + served_words(seed, 3) +
               "</li></ul><p>" + served_words(seed, 60) + ".</p>]]></content:encoded>" +
               "<enclosure url='https://media.example.com/" + id +
               ".mp3' length='31415926' type='audio/mpeg'/></item>";
    }
    return xml + "</channel></rss>";
}

std::vector<std::string> big_feed_texts() {
    std::vector<std::string> feeds;
    for (int show = 0; show < kChangedShows; ++show)
        feeds.push_back(big_feed_text(show, kChangedEpisodes));
    return feeds;
}

// The servers, made before any thread starts (each is a child of this process), then the
// application.
const FeedServerProcess& big_server() {
    static const FeedServerProcess server(big_feed_texts);
    return server;
}
const FeedServerProcess& served_server() {
    static const FeedServerProcess server;
    return server;
}
void start_servers() {
    big_server();
    served_server();
    application();
    Traced::watch();
}

// A fresh library directory subscribed to the first `shows` shows `server` serves.
fs::path subscribed_library_dir_of(std::string_view name, const FeedServerProcess& server,
                                   int shows) {
    const fs::path dir = fresh_library_dir(name);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    ::setenv("QUILLORA_MEDIA_DIR", (dir / "media").c_str(), 1);
    auto store = checked(core::Store::open(dir / "quillora.sqlite"));
    for (int show = 0; show < shows; ++show)
        checked(store.subscribe(server.url(show), "Big show " + std::to_string(show)));
    return dir;
}

// The person's show, imported as the window would have it.
std::vector<std::string> add_person_show(const fs::path& database) {
    auto store = checked(core::Store::open(database));
    feed::FeedDocument doc;
    doc.title = "The person's show";
    for (int i = 0; i < kPersonEpisodes; ++i) {
        feed::FeedEpisode item;
        item.publisher_id = "person-" + std::to_string(i);
        item.title = "Episode " + std::to_string(i);
        item.enclosure_url = "https://media.example.com/person-" + std::to_string(i) + ".mp3";
        item.duration_ms = 1800000;
        doc.episodes.push_back(std::move(item));
    }
    checked(store.import_feed(kPersonFeed, doc));
    std::vector<std::string> ids;
    for (const auto& episode : checked(store.episode_listing()))
        ids.push_back(episode.id);
    return ids;
}

// The waits of the person's writes and those refused, from both threads.
struct Writes {
    struct Write {
        Clock::time_point began, stored;
        const char* who = "";
    };
    std::mutex mutex;
    std::vector<double> waits_ms;
    std::vector<Write> all;
    std::vector<std::string> refused;

    void note_write(Clock::time_point began, Clock::time_point stored, const char* who) {
        const std::lock_guard lock(mutex);
        waits_ms.push_back(millis(stored - began));
        all.push_back(Write{began, stored, who});
    }
    void note_refused(std::string error) {
        const std::lock_guard lock(mutex);
        refused.push_back(std::move(error));
    }
};

// For each of a person's writes that took longer than `over`, what it waited for: its own
// statements (the longest named), its wait in the busy handler and the time from the lock's
// release to its next try, and the background transactions that held the lock meanwhile (their
// kind, how long they held it, how long their commit took before it let the lock go), with the
// checkpoints that ran. Then the sums over those writes, by what held the lock when each began to
// wait.
void explain_slow_writes(const std::string& prefix, const Writes& writes,
                         const std::vector<TracedTransaction>& transactions,
                         const std::vector<TracedStatement>& statements,
                         const std::vector<core::sqlite::LockEvent>& events,
                         std::chrono::milliseconds over) {
    using Kind = core::sqlite::LockEvent::Kind;
    if (writes.all.empty()) return;
    const Clock::time_point zero =
        std::min_element(writes.all.begin(), writes.all.end(), [](const auto& a, const auto& b) {
            return a.began < b.began;
        })->began;
    const auto at = [&](Clock::time_point t) { return millis(t - zero); };
    // When each background transaction let the lock go: its commit's release, else its end.
    const auto let_go = [&](const TracedTransaction& t) {
        for (const auto& e : events) {
            if (e.kind == Kind::Committed && e.thread == t.thread && e.at >= t.ending &&
                e.at <= t.ended)
                return e.at;
        }
        return t.ended;
    };
    const auto is_person = [](const std::string& name) {
        return name == "person-writes" || name == "bench-player";
    };
    struct Sum {
        int writes = 0;
        double total = 0, held = 0;
    };
    std::map<std::string, Sum> behind;
    double own_sum = 0, wake_sum = 0, queued_sum = 0;
    int slow = 0;
    for (const auto& w : writes.all) {
        if (w.stored - w.began <= over) continue;
        ++slow;
        const std::string person =
            std::string_view(w.who) == "player" ? "bench-player" : "person-writes";
        // The person's statements within the write, and its thread's waits.
        double own = 0, longest = 0;
        std::string longest_sql;
        int person_thread = 0;
        for (const auto& st : statements) {
            if (st.name != person || st.ended < w.began || st.began > w.stored) continue;
            person_thread = st.thread;
            const double length = millis(st.ended - st.began);
            own += length;
            if (length > longest) {
                longest = length;
                longest_sql = st.sql;
            }
        }
        std::optional<Clock::time_point> wait_began, last_try, wait_ended;
        int tries = 0;
        for (const auto& e : events) {
            if (e.thread != person_thread || e.at < w.began || e.at > w.stored) continue;
            if (e.kind == Kind::PersonWaitBegan && !wait_began) wait_began = e.at;
            if (e.kind == Kind::PersonTried) {
                last_try = e.at;
                ++tries;
            }
            if (e.kind == Kind::PersonWaitEnded) wait_ended = e.at;
        }
        const double waited = wait_began && wait_ended ? millis(*wait_ended - *wait_began) : 0;
        std::string line = fmt::format(
            "{} slow {} write {:.1f} ms at {:.0f}: statements {:.1f} ms "
            "(longest {:.1f} '{}'), busy wait {:.1f} ms, {} tries",
            prefix, w.who, millis(w.stored - w.began), at(w.began), own, longest, longest_sql,
            waited, tries);
        std::string held_by = "none";
        std::optional<Clock::time_point> last_release;
        for (const auto& t : transactions) {
            if (is_person(t.name)) continue;
            const auto released = let_go(t);
            if (released < w.began || t.locked > w.stored) continue;
            line += fmt::format(
                "; {} {} held {:.1f} ms ({:.1f}-{:.1f}, commit {:.1f}, {} stmts, longest {:.1f} "
                "'{}')",
                t.name, kind_of(t), millis(released - t.locked), at(t.locked), at(released),
                millis(released - t.ending), t.statements, t.longest_ms, t.longest);
            if (wait_began && t.locked <= *wait_began && released >= *wait_began)
                held_by = kind_of(t);
            if (last_try && released <= *last_try && (!last_release || released > *last_release))
                last_release = released;
        }
        for (const auto& t : transactions) {
            if (!is_person(t.name) || t.name == person) continue;
            if (t.ended < w.began || t.locked > w.stored) continue;
            line +=
                fmt::format("; other person {} {:.1f}-{:.1f}", t.name, at(t.locked), at(t.ended));
        }
        Clock::time_point checkpoint{};
        bool checkpointing = false;
        for (const auto& e : events) {
            if (e.kind == Kind::CheckpointBegan) {
                checkpoint = e.at;
                checkpointing = true;
            }
            if (e.kind == Kind::CheckpointEnded && checkpointing) {
                if (e.at >= w.began && checkpoint <= w.stored)
                    line += fmt::format("; checkpoint {:.1f}-{:.1f}", at(checkpoint), at(e.at));
                checkpointing = false;
            }
            if (e.kind == Kind::CatchUpBegan && e.at >= w.began && e.at <= w.stored)
                line += fmt::format("; catch-up from {:.1f}", at(e.at));
        }
        double wake = 0;
        if (last_try && last_release) wake = millis(*last_try - *last_release);
        const double after_try = last_try && wait_ended ? millis(*wait_ended - *last_try) : own;
        line += fmt::format("; woke {:.1f} ms after the release, {:.1f} ms after its last try",
                            wake, after_try);
        std::printf("%s\n", line.c_str());
        Sum& sum = behind[held_by];
        ++sum.writes;
        sum.total += millis(w.stored - w.began);
        sum.held += waited;
        own_sum += own - waited;
        wake_sum += wake;
        queued_sum += millis(w.stored - w.began) - own;
    }
    std::printf(
        "%s: %d writes over %lld ms; outside the busy wait: statements %.1f ms, woken "
        "after a release %.1f ms, outside statements (queued, seen stored) %.1f ms\n",
        prefix.c_str(), slow, static_cast<long long>(over.count()), own_sum, wake_sum, queued_sum);
    for (const auto& [kind, sum] : behind)
        std::printf("%s:   behind %s: %d writes, %.1f ms in all, %.1f ms of it in the busy wait\n",
                    prefix.c_str(), kind.c_str(), sum.writes, sum.total, sum.held);
    // Where the background transactions' lock time goes, by kind: how many, their mean and
    // longest hold, and their statements' mean time by first words.
    struct Held {
        int count = 0;
        double total = 0, longest = 0;
        std::map<std::string, double> statements;
    };
    std::map<std::string, Held> held;
    for (const auto& t : transactions) {
        if (is_person(t.name)) continue;
        Held& h = held[kind_of(t)];
        const double length = millis(let_go(t) - t.locked);
        ++h.count;
        h.total += length;
        h.longest = std::max(h.longest, length);
        for (const auto& [sql, ms] : t.statement_ms)
            h.statements[sql] += ms;
    }
    for (const auto& [kind, h] : held) {
        if (h.count < 5) continue;
        std::printf("%s: %s: %d transactions, held %.1f ms mean, %.1f longest\n", prefix.c_str(),
                    kind.c_str(), h.count, h.total / h.count, h.longest);
        for (const auto& [sql, ms] : h.statements) {
            if (ms / h.count < 0.5) continue;
            std::string shown = sql;
            std::replace(shown.begin(), shown.end(), '\n', ' ');
            std::printf("%s:     %.1f ms '%s'\n", prefix.c_str(), ms / h.count, shown.c_str());
        }
    }
}

// The window's changes as the library holds them: each press is waited for, on a connection of
// its own, from the press until the change is stored (read every millisecond), however the
// window makes it.
class StoredWatch {
  public:
    StoredWatch(const fs::path& database, Writes& writes)
        : writes_(writes), thread_([this, database] { run(database); }) {}
    ~StoredWatch() {
        {
            const std::lock_guard lock(mutex_);
            ending_ = true;
        }
        thread_.join();
    }

    // Episode `id` was marked played (`played`) or queued at `at`, to become `value`.
    void pressed(std::string id, bool played, bool value, Clock::time_point at) {
        const std::lock_guard lock(mutex_);
        pressed_.push_back(Press{std::move(id), played, value, at});
    }
    // Presses not stored: refused, or not written by the end.
    std::size_t unstored() {
        const std::lock_guard lock(mutex_);
        return pressed_.size();
    }

  private:
    struct Press {
        std::string id;
        bool played = false;
        bool value = false;
        Clock::time_point at;
    };

    void run(const fs::path& database) {
        auto db = checked(core::sqlite::Connection::open(database.native(), SQLITE_OPEN_READONLY));
        auto played = checked(db.prepare("SELECT played FROM episodes WHERE id = ?1"));
        auto queued =
            checked(db.prepare("SELECT count(*) FROM queue_entries WHERE episode_id = ?1"));
        for (;;) {
            std::vector<Press> presses;
            {
                const std::lock_guard lock(mutex_);
                if (ending_) return;
                presses = pressed_;
            }
            for (const Press& press : presses) {
                auto& statement = press.played ? played : queued;
                statement.reset();
                checked(statement.bind(1, press.id));
                const bool row = checked(statement.step());
                const bool value = row && checked(statement.get<std::int64_t>(0)) != 0;
                if (value != press.value) continue;
                const auto now = Clock::now();
                const std::lock_guard lock(mutex_);
                const auto found =
                    std::find_if(pressed_.begin(), pressed_.end(), [&](const Press& p) {
                        return p.id == press.id && p.played == press.played && p.at == press.at;
                    });
                if (found == pressed_.end()) continue;
                writes_.note_write(found->at, now, "window");
                pressed_.erase(found);
            }
            played.reset();
            queued.reset();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    Writes& writes_;
    std::mutex mutex_;
    std::vector<Press> pressed_;
    bool ending_ = false;
    std::thread thread_;
};

// The main window as the application opens it, on the library at `dir`.
class Window {
  public:
    explicit Window(const fs::path& dir) : dir_(dir) {
        static int argc = 1;
        static char name[] = "bench_desktop_person_writes";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<ui::App>(argc, argv);
        view_ = std::make_shared<desktop::DesktopView>();
        window_ = &open_desktop_window(*app_, view_, dir / "quillora.sqlite");
        settle();
    }
    ~Window() {
        view_->desktop.reset();
        app_.reset();
    }

    desktop::Desktop& desktop() { return *view_->desktop; }

    void turn() {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        if (Clock::now() - step_started_ > kGiveUp) {
            std::fprintf(stderr,
                         "gave up: %zu fetches in flight, lists %s, artwork pass %s, chart %s, "
                         "imports %s, frame %s\n",
                         desktop().workers().feed_fetches_in_flight(),
                         desktop().library_room().reload_pending() ? "being read" : "read",
                         desktop().workers().artwork_pass_running() ? "running" : "done",
                         desktop().browse().loading() ? "loading" : "done",
                         desktop().workers().feed_import_running() ? "running" : "done",
                         window_->needs_render() ? "asked for" : "drawn");
            std::abort();
        }
    }

    // Refreshes every show as the refresh command does, until every feed is fetched and
    // imported.
    void refresh() {
        step_started_ = Clock::now();
        desktop().library_room().refresh_all_feeds();
        while (desktop().workers().feed_fetches_in_flight() > 0 ||
               desktop().workers().feed_import_running())
            turn();
    }
    // Until the lists that hold what changed are in the view and the frame showing them is
    // painted.
    void show_lists() {
        while (desktop().library_room().reload_pending() || window_->needs_render())
            turn();
    }

    void settle() {
        step_started_ = Clock::now();
        auto quiet_since = Clock::now();
        std::uint64_t drawn = window_->renders();
        while (desktop().library_room().reload_pending() ||
               desktop().workers().artwork_pass_running() || desktop().browse().loading() ||
               Clock::now() - quiet_since < std::chrono::seconds(1)) {
            turn();
            if (window_->renders() != drawn) {
                drawn = window_->renders();
                quiet_since = Clock::now();
            }
        }
    }

  private:
    fs::path dir_;
    std::unique_ptr<ui::App> app_;
    std::shared_ptr<desktop::DesktopView> view_;
    ui::Window* window_ = nullptr;
    Clock::time_point step_started_;
};

// The size of the library's write-ahead log file, looked at every 2 ms: the largest seen.
class LogSizes {
  public:
    explicit LogSizes(const fs::path& database)
        : log_(database.native() + "-wal"), thread_([this] {
              while (!ending_) {
                  largest_ = std::max(largest_.load(), now());
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          }) {}
    ~LogSizes() { stop(); }
    void stop() {
        ending_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::uintmax_t largest() const { return largest_; }
    std::uintmax_t now() const {
        std::error_code none;
        const std::uintmax_t size = fs::file_size(log_, none);
        return none ? 0 : size;
    }

  private:
    fs::path log_;
    std::atomic<bool> ending_ = false;
    std::atomic<std::uintmax_t> largest_ = 0;
    std::thread thread_;
};

double mebibytes(std::uintmax_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// A refresh of the window with the person's writes arriving meanwhile, as counters `prefix`_...
void refresh_with_writes(benchmark::State& state, const std::string& prefix, Window& window,
                         const fs::path& database, const std::vector<std::string>& ids) {
    Writes writes;
    desktop::Desktop& d = window.desktop();
    std::optional<StoredWatch> watch(std::in_place, database, writes);
    // A refused write shows on the error line, at once or once it is answered.
    const auto take_refusals = [&] {
        if (const auto& error = d.status_lines().error_line()) {
            writes.note_refused(*error);
            d.status_room().clear_error();
            return true;
        }
        return false;
    };
    // The window's own changes: on its thread, at its timer, through its commands.
    int turn = 0;
    QTimer person;
    person.setInterval(static_cast<int>(kEvery.count()));
    QObject::connect(&person, &QTimer::timeout, [&] {
        (void)take_refusals();
        const std::string& id = ids[static_cast<std::size_t>(turn / 2) % ids.size()];
        d.library_room().select_episode(id);
        const bool played = turn % 2 == 0;
        // What the press makes of the episode, as the lists show it before.
        const std::optional<core::EpisodeListing> before = d.selected_listing();
        const auto& queue = d.library_lists().queue_ids();
        const bool value = played ? !(before && before->played)
                                  : std::find(queue.begin(), queue.end(), id) == queue.end();
        const auto at = Clock::now();
        if (played) {
            d.library_room().toggle_played();
        } else {
            d.library_room().toggle_queued_or_saved(false);
        }
        ++turn;
        // Refused at once (the window waited for it): nothing to watch for.
        if (take_refusals()) return;
        watch->pressed(id, played, value, at);
    });
    // The player's position writes, on a thread and a connection of their own.
    std::atomic<bool> playing = true;
    std::thread player([&] {
        pthread_setname_np(pthread_self(), "bench-player");
        auto store = checked(core::Store::open_existing(database));
        for (std::int64_t position = 1000; playing; position += 1000) {
            const auto start = Clock::now();
            auto saved = store.save_checkpoint(ids.front(), "bench-session", position, 1.0);
            writes.note_write(start, Clock::now(), "player");
            if (!saved) writes.note_refused(saved.error().to_string());
            std::this_thread::sleep_for(kEvery);
        }
    });

    TimedApplication& app = application();
    (void)Traced::take_last();
    LogSizes log(database);
    // The write lock's trace, with the transactions' and statements' own.
    const char* const explain_over = std::getenv("QUILLORA_BENCH_EXPLAIN");
    const bool explain = explain_over != nullptr;
    (void)Traced::take_transactions();
    (void)Traced::take_statements();
    Traced::record(explain);
    core::sqlite::trace_write_lock(explain);
    (void)core::sqlite::take_write_lock_trace();
    const double cpu_before = process_cpu_seconds();
    const auto started = Clock::now();
    person.start();
    app.start_recording();
    window.refresh();
    person.stop();
    playing = false;
    player.join();
    window.show_lists();
    const auto turns = app.stop_recording();
    app.print_traced_turns(prefix);
    (void)take_refusals();
    // The presses never stored (refused after the watch began waiting for them).
    const std::size_t unstored = watch->unstored();
    watch.reset();
    log.stop();
    const std::uintmax_t log_after = log.now();
    const double wall = std::chrono::duration<double>(Clock::now() - started).count();
    const double cpu = process_cpu_seconds() - cpu_before;
    core::sqlite::trace_write_lock(false);
    Traced::record(false);
    if (explain) {
        explain_slow_writes(prefix, writes, Traced::take_transactions(), Traced::take_statements(),
                            core::sqlite::take_write_lock_trace(),
                            std::chrono::milliseconds(std::max(0, std::atoi(explain_over))));
    }

    Clock::duration longest_turn{};
    int over = 0;
    for (const auto& t : turns) {
        longest_turn = std::max(longest_turn, t.length);
        if (t.length > kFrame) ++over;
    }
    std::sort(writes.waits_ms.begin(), writes.waits_ms.end());
    const auto& waits = writes.waits_ms;
    const double p99 =
        waits.empty() ? 0 : waits[std::min(waits.size() - 1, waits.size() * 99 / 100)];
    state.counters[prefix + "_writes"] = static_cast<double>(waits.size());
    state.counters[prefix + "_refused"] = static_cast<double>(writes.refused.size());
    state.counters[prefix + "_unstored"] = static_cast<double>(unstored);
    state.counters[prefix + "_wait_p99_ms"] = p99;
    state.counters[prefix + "_wait_longest_ms"] = waits.empty() ? 0 : waits.back();
    state.counters[prefix + "_longest_turn_ms"] = millis(longest_turn);
    state.counters[prefix + "_turns_over_16ms"] = over;
    state.counters[prefix + "_refresh_s"] = wall;
    state.counters[prefix + "_cpu_s"] = cpu;
    state.counters[prefix + "_index_segments"] = search_index_segments(database);
    std::vector<double> last = Traced::take_last();
    std::sort(last.begin(), last.end());
    state.counters[prefix + "_last_transactions"] = static_cast<double>(last.size());
    state.counters[prefix + "_last_transaction_median_ms"] =
        last.empty() ? 0 : last[last.size() / 2];
    state.counters[prefix + "_last_transaction_longest_ms"] = last.empty() ? 0 : last.back();
    state.counters[prefix + "_log_largest_mib"] = mebibytes(log.largest());
    state.counters[prefix + "_log_after_mib"] = mebibytes(log_after);
    for (const auto& text : writes.refused)
        std::fprintf(stderr, "%s refused: %s\n", prefix.c_str(), text.c_str());
}

void BM_PersonsWritesDuringARefreshOfChangedShows(benchmark::State& state) {
    start_servers();
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path dir =
            subscribed_library_dir_of("person-changed", big_server(), kChangedShows);
        const fs::path database = dir / "quillora.sqlite";
        const auto ids = add_person_show(database);
        {
            Window window(dir);
            window.refresh();
            window.settle();
        }
        // Every episode of the big shows as an earlier version of their feeds had it, and no
        // validators: the next refresh reads every feed whole and changes every row.
        {
            auto store = checked(core::Store::open(database));
            auto db =
                checked(core::sqlite::Connection::open(database.native(), SQLITE_OPEN_READWRITE));
            checked(db.execute_batch(
                "UPDATE episodes SET title = title || ' (earlier)', enclosure_url = "
                "'https://track.example.com/earlier/' || enclosure_url "
                "WHERE subscription_id IN (SELECT id FROM subscriptions WHERE feed_url LIKE "
                "'http://127.0.0.1%');"
                "UPDATE feed_refresh_state SET etag = NULL, last_modified = NULL, body_digest = "
                "NULL;"));
            checked(store.write_search_index());
        }
        Window window(dir);
        state.ResumeTiming();
        refresh_with_writes(state, "changed", window, database, ids);
        state.PauseTiming();
        fs::remove_all(dir);
        state.ResumeTiming();
    }
    std::printf(
        "targets: 0 refused, a person's write waits p99 < 50 ms and never over 250 ms, "
        "no turn of the window's thread over 16 ms\n");
}
BENCHMARK(BM_PersonsWritesDuringARefreshOfChangedShows)->Unit(benchmark::kSecond)->Iterations(1);

void BM_PersonsWritesDuringAFirstFetch(benchmark::State& state) {
    start_servers();
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path dir = subscribed_library_dir("person-first", served_server());
        const fs::path database = dir / "quillora.sqlite";
        const auto ids = add_person_show(database);
        Window window(dir);
        state.ResumeTiming();
        refresh_with_writes(state, "first", window, database, ids);
        state.PauseTiming();
        fs::remove_all(dir);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PersonsWritesDuringAFirstFetch)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
