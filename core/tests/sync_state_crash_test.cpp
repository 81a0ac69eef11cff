// The merged sync state survives a process killed at any point: a child process makes changes
// (recorded operations, checkpoint saves, sends and acknowledgements, whole states saved) and is
// killed with SIGKILL at a random moment; the library it leaves reopens with every change that had
// committed and with a state that is exactly the replay of what was recorded.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <tuple>

#include "library_support.hpp"
#include "quillora/sync/op_json.hpp"
#include "quillora/sync/state_json.hpp"

namespace quillora::core {
namespace {

using sync::OpKind;
using testing::must;
namespace fs = std::filesystem;

constexpr const char* kFeed = "https://example.com/feed.xml";
constexpr const char* kBigShow = "https://big.example/feed.xml";

// A state as another device made it, large enough that writing it takes a while.
sync::State other_device_state() {
    sync::State state;
    const std::uint64_t episodes = 500;
    state.version.set("device-b", episodes + 1);
    state.shows[kBigShow].subscribes.push_back(
        {{1, "device-b", 1}, sync::VersionVector{}, "Big show"});
    for (std::uint64_t e = 0; e < episodes; ++e) {
        auto& episode = state.episodes[{kBigShow, "episode-" + std::to_string(e)}];
        episode.played = sync::Lww<bool>{{e + 2, "device-b", e + 2}, e % 2 == 0};
    }
    return state;
}

// The child: changes the library until it is killed. It appends to `log` a line "C {counter}"
// after each committed change (this device's counter in the state then), before it acknowledges
// operations a line "S {op json}" for each of them, as the server keeps them, and before it merges
// a pulled page of the other device's operations a line "R {counter} {op json}" for each of them,
// with this device's counter at the time.
[[noreturn]] void change_until_killed(const fs::path& db, const fs::path& log,
                                      const std::vector<std::string>& episodes, unsigned seed) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    const auto line = [&](const std::string& text) {
        const std::string out = text + "\n";
        if (::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) ::_exit(4);
    };
    const auto check = [](const auto& result) {
        if (!result) ::_exit(3);
    };
    auto opened = Store::open(db);
    if (!opened) ::_exit(2);
    Store store = std::move(*opened);
    std::mt19937 random(seed);
    const auto pick = [&](std::uint32_t bound) {
        return std::uniform_int_distribution<std::uint32_t>(0, bound - 1)(random);
    };
    auto start = store.load_sync_state();
    check(start);
    std::uint64_t remote_seq = start->version.get("device-b");
    std::uint64_t cursor = 0;
    for (int step = 0; step < 5000; ++step) {
        const std::uint32_t what = pick(20);
        const sync::EpisodeKey episode{kFeed, "p" + std::to_string(pick(4))};
        if (what < 10) {
            auto transaction = store.transaction(sqlite::TransactionMode::Immediate);
            check(transaction);
            const OpKind kind =
                pick(2) ? OpKind{OpKind::SetPlayed{episode, pick(2) == 0}}
                        : OpKind{OpKind::SetCurrent{
                              {kBigShow, "episode-" + std::to_string(pick(500))}, pick(2) == 0}};
            check(store.record_operation(kind));
            check(transaction->commit());
        } else if (what < 15) {
            check(store.save_checkpoint(episodes[pick(2)], "s" + std::to_string(pick(2)),
                                        1000 * static_cast<int64_t>(pick(100000)), 1.0));
        } else if (what < 17) {
            auto sent = store.pending_operations(1 + pick(50));
            check(sent);
            if (sent->empty()) continue;
            for (const sync::Op& op : *sent)
                line("S " + sync::op_to_json(op));
            check(store.mark_operations_acked(sent->back().seq));
        } else if (what < 19) {
            auto state = store.load_sync_state();
            check(state);
            std::vector<sync::Op> page;
            for (std::uint32_t n = 1 + pick(5); n > 0; --n) {
                sync::Op op;
                op.device = "device-b";
                op.seq = ++remote_seq;
                op.id = "b-" + std::to_string(op.seq) + "-" + std::to_string(seed);
                op.context.set("device-b", op.seq - 1);
                op.wall_time_ms = 1'700'000'000'000 + op.seq;
                op.kind = {OpKind::SetPlayed{{kBigShow, "episode-" + std::to_string(pick(500))},
                                             pick(2) == 0}};
                line("R " + std::to_string(state->version.get("device-a")) + " " +
                     sync::op_to_json(op));
                page.push_back(std::move(op));
            }
            check(store.apply_remote_operations(page, ++cursor));
        } else {
            // A whole merged state saved.
            auto transaction = store.transaction(sqlite::TransactionMode::Deferred);
            check(transaction);
            auto state = store.load_sync_state();
            check(state);
            check(store.save_sync_state(*state));
            check(transaction->commit());
        }
        auto state = store.load_sync_state();
        check(state);
        line("C " + std::to_string(state->version.get("device-a")));
    }
    ::_exit(0);
}

// The number of changes the child logged as committed.
std::size_t logged_changes(const fs::path& log) {
    std::ifstream in(log);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);)
        count += line.starts_with("C ");
    return count;
}

TEST(SyncStateCrash, AKilledWriterLosesNothingCommittedAndLeavesNoHalfState) {
    testing::TempDir dir;
    const fs::path db = dir / "library.sqlite";
    const fs::path log = dir / "changes.log";
    const sync::State base = other_device_state();
    std::vector<std::string> episodes;
    {
        Store store = must(Store::open(db));
        auto side = testing::side_connection(db);
        must(store.set_sync_meta_value("device_id", "device-a"));
        must(store.import_feed(
            kFeed, testing::document("Show", {testing::item("p0"), testing::item("p1"),
                                              testing::item("p2"), testing::item("p3")})));
        // The import recorded this device's first operations; the other device's state is merged
        // under them.
        sync::State merged = base;
        for (const auto& row :
             testing::rows(side, "SELECT op_json FROM sync_outbox ORDER BY seq")) {
            ASSERT_TRUE(merged.apply(must(sync::read_op_json(row[0]))).has_value());
        }
        must(store.save_sync_state(merged));
        for (const auto& row :
             testing::rows(side, "SELECT id FROM episodes ORDER BY publisher_id")) {
            episodes.push_back(row[0]);
        }
    }

    std::mt19937 random(7);
    std::uint64_t committed = 0;
    for (unsigned round = 0; round < 8; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) change_until_killed(db, log, episodes, 100 + round);
        // The child is killed once it has made some changes (however fast the machine is), a
        // random moment later.
        const std::size_t changes = logged_changes(log) + 5 + random() % 30;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        int status = 0;
        pid_t ended = 0;
        while (ended == 0 && logged_changes(log) < changes &&
               std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ended = ::waitpid(child, &status, WNOHANG);
        }
        if (ended == 0) {
            std::this_thread::sleep_for(
                std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(random)));
            ::kill(child, SIGKILL);
            ended = ::waitpid(child, &status, 0);
        }
        ASSERT_EQ(ended, child);
        ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
            << "child failed with " << WEXITSTATUS(status) << " in round " << round;

        // What the child logged in whole lines: the acknowledged operations, the other device's
        // operations (by seq, the last one logged for each seq) and the last count.
        std::map<std::uint64_t, sync::Op> history;
        std::map<std::uint64_t, std::pair<std::uint64_t, sync::Op>> remote;
        std::ifstream in(log);
        std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        logged.erase(logged.rfind('\n') + 1);
        std::istringstream lines(logged);
        for (std::string text; std::getline(lines, text);) {
            if (text.starts_with("C "))
                committed = std::max<std::uint64_t>(committed, std::stoull(text.substr(2)));
            if (text.starts_with("S ")) {
                sync::Op op = must(sync::read_op_json(text.substr(2)));
                history.insert_or_assign(op.seq, std::move(op));
            }
            if (text.starts_with("R ")) {
                const std::size_t space = text.find(' ', 2);
                sync::Op op = must(sync::read_op_json(text.substr(space + 1)));
                const std::uint64_t seq = op.seq;
                remote.insert_or_assign(
                    seq, std::pair(std::stoull(text.substr(2, space - 2)), std::move(op)));
            }
        }

        Store store = must(Store::open(db));
        const auto row = must(store.sync_meta_value("state"));
        ASSERT_TRUE(row);
        ASSERT_TRUE(sync::read_state_json(*row).has_value()) << "round " << round;
        const sync::State loaded = must(store.load_sync_state());
        EXPECT_GE(loaded.version.get("device-a"), committed) << "round " << round;
        auto side = testing::side_connection(db);
        for (const auto& text :
             testing::rows(side, "SELECT op_json FROM sync_outbox ORDER BY seq")) {
            sync::Op op = must(sync::read_op_json(text[0]));
            history.insert_or_assign(op.seq, std::move(op));
        }
        // Everything in the order it was merged: the other device's operations that the library
        // took in, each after this device's operations made before it.
        std::map<std::tuple<std::uint64_t, std::uint64_t>, const sync::Op*> order;
        for (const auto& [seq, op] : history)
            order.emplace(std::tuple(seq, 0), &op);
        for (const auto& [seq, merged] : remote) {
            if (seq <= loaded.version.get("device-b")) {
                order.emplace(std::tuple(merged.first, seq), &merged.second);
            }
        }
        sync::State replayed = base;
        for (const auto& [place, op] : order)
            ASSERT_TRUE(replayed.apply(*op).has_value()) << "seq " << op->seq;
        ASSERT_EQ(loaded, replayed) << "round " << round;
        committed = loaded.version.get("device-a");
    }
    EXPECT_GE(logged_changes(log), 40u);
}

}  // namespace
}  // namespace quillora::core
