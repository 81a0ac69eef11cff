// Devices that change their libraries at random and sync through the loopback server while it
// fails, loses answers and asks for snapshots, while one feed gains episodes and one library is put
// back from an older copy. Once they settle, every device's library tables equal one another and
// what the merged state holds: subscriptions, queue, played, current and archived episodes,
// listening positions and per-show settings.
//
// The copy is put back in the shapes people produce: its original goes on changing settings and
// the queue after the copy was made, the copy holds a listening position not sent yet that both
// sides go on saving, the copy changes settings and the queue once it is back, the pass that finds
// it restored meets a failing or unreadable pull answer, and the application is started again
// after the copy is put back, or not.
//
// CI runs a fixed set of seeds. A longer run by hand:
//   QUILLORA_SYNC_SEEDS=1-500 QUILLORA_SYNC_STEPS=400 QUILLORA_SYNC_DEVICES=4 ctest -R SyncProperty
// (QUILLORA_SYNC_SEEDS is "first-last" or a single seed; without QUILLORA_SYNC_DEVICES a run has
// 3 or 4 devices).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "server_device.hpp"

namespace quillora::core {
namespace {

using sync::testing::SyncServer;
using testing::back_up;
using testing::FeedCatalogue;
using testing::LibraryTables;
using testing::must;
using testing::restore;
using Device = testing::ServerDevice;

// The feed that gains episodes during a run, and its first items.
constexpr int kGrowingShow = 0;
const std::vector<std::string> kFirstItems = {"e0", "e1", "e2"};

class Random {
  public:
    explicit Random(unsigned seed) : random_(seed) {}
    std::uint32_t pick(std::size_t bound) {
        return std::uniform_int_distribution<std::uint32_t>(
            0, static_cast<std::uint32_t>(bound) - 1)(random_);
    }

  private:
    std::mt19937 random_;
};

// One random local change of a replicated kind, as a person makes it in the application.
void change(Device& device, const FeedCatalogue& catalogue, Random& random) {
    const std::vector<std::string> feeds = catalogue.feeds();
    const std::string& feed = feeds[random.pick(feeds.size())];
    const auto subscription = device.subscription(feed);
    Store& store = device.store();
    if (!subscription) {
        if (random.pick(3) == 0) must(store.import_feed(feed, catalogue.document_of(feed)));
        return;
    }
    const auto episodes = device.rows("SELECT id FROM episodes WHERE subscription_id = '" +
                                      *subscription + "' ORDER BY publisher_id");
    const std::string& episode = episodes[random.pick(episodes.size())][0];
    switch (random.pick(14)) {
        case 0:
            if (random.pick(3) == 0) must(store.unsubscribe(*subscription));
            break;
        case 1:
        case 2:
            must(store.set_played(episode, random.pick(2) == 0));
            break;
        case 3:
        case 4:
            must(store.save_checkpoint(episode, "session-" + std::to_string(random.pick(3)),
                                       1000 * (1 + random.pick(600)), 1.0 + 0.25 * random.pick(4)));
            break;
        case 5:
            must(store.enqueue(episode));
            break;
        case 6: {
            const auto queued = must(store.queue_ids());
            if (!queued.empty())
                must(store.reorder_queue(queued[random.pick(queued.size())], random.pick(6)));
            break;
        }
        case 7:
            must(store.remove_from_queue(episode));
            break;
        case 8:
            must(store.advance_queue(episode));
            break;
        case 9:
            must(store.toggle_saved(episode));
            break;
        case 10: {
            ShowSettings settings = must(store.show_settings(*subscription));
            switch (random.pick(4)) {
                case 0:
                    settings.playback_speed = 1.0 + 0.5 * random.pick(3);
                    break;
                case 1:
                    settings.skip_intro_seconds = 10 * random.pick(4);
                    break;
                case 2:
                    settings.pinned = random.pick(2) == 0;
                    break;
                default:
                    settings.playback_speed = std::nullopt;
                    break;
            }
            must(store.set_show_settings(*subscription, settings));
            break;
        }
        case 11:
            must(store.import_feed(feed, catalogue.document_of(feed)));
            break;
        default:
            must(store.set_episode_current(episode, random.pick(2) == 0));
            break;
    }
}

// A change of a show's settings and of the queue on the device's first show (subscribing to
// one when it has none), as made on either side of a copy.
void change_settings_and_queue(Device& device, const FeedCatalogue& catalogue, Random& random) {
    const std::string feed = catalogue.feeds()[random.pick(catalogue.feeds().size())];
    if (!device.subscription(feed)) {
        must(device.store().import_feed(feed, catalogue.document_of(feed)));
    }
    const std::string subscription = *device.subscription(feed);
    ShowSettings settings = must(device.store().show_settings(subscription));
    if (random.pick(2) == 0) {
        settings.pinned = !settings.pinned.value_or(false);
    } else {
        settings.playback_speed = 1.0 + 0.5 * random.pick(3);
    }
    must(device.store().set_show_settings(subscription, settings));
    const auto episodes = device.rows("SELECT id FROM episodes WHERE subscription_id = '" +
                                      subscription + "' ORDER BY publisher_id");
    const std::string& episode = episodes[random.pick(episodes.size())][0];
    if (random.pick(2) == 0) {
        must(device.store().enqueue(episode));
    } else {
        must(device.store().remove_from_queue(episode));
    }
}

// How a run puts its copy back, beyond the random steps around it.
struct RestoreShape {
    bool original_changes = false;  // settings and the queue, right after the copy, then a pass
    bool copy_changes = false;      // settings and the queue, as soon as the copy is back
    bool unsent_position = false;   // saved just before the copy, saved again on both sides
    bool restarted = false;         // the application started again after the copy is put back
    int recovery_fault = 0;         // the first pass after: 1 a failing pull, 2 an unreadable one

    static RestoreShape pick(Random& random) {
        RestoreShape shape;
        shape.original_changes = random.pick(2) == 0;
        shape.copy_changes = random.pick(2) == 0;
        shape.unsent_position = random.pick(2) == 0;
        shape.restarted = random.pick(2) == 0;
        shape.recovery_fault = static_cast<int>(random.pick(3));
        return shape;
    }
};

// The first episode of the device's library and a position in it, saved in the session that
// the copy and its original both go on listening in.
void save_kept_position(Device& device, Random& random) {
    const auto episodes = device.rows("SELECT id FROM episodes ORDER BY id LIMIT 1");
    if (episodes.empty()) return;
    must(
        device.store().save_checkpoint(episodes[0][0], "kept", 1000 * (1 + random.pick(600)), 1.0));
}

// The outbox of a device by sequence number, as its rows stand.
std::map<std::string, std::string> outbox_rows(Device& device) {
    std::map<std::string, std::string> rows;
    for (const auto& row : device.rows("SELECT seq, op_json FROM sync_outbox"))
        rows.emplace(row[0], row[1]);
    return rows;
}

// The kind of a change without the dots it names (a queue entry, a listening generation), which
// a library put back from a copy renumbers when it records its changes again.
sync::OpKind without_dots(sync::OpKind kind) {
    std::visit(
        [](auto& change) {
            using Kind = std::decay_t<decltype(change)>;
            if constexpr (std::is_same_v<Kind, sync::OpKind::QueueMove> ||
                          std::is_same_v<Kind, sync::OpKind::QueueRemove>) {
                change.entry = sync::Dot{};
            } else if constexpr (std::is_same_v<Kind, sync::OpKind::Checkpoint>) {
                change.generation.reset();
            }
        },
        kind.change);
    return kind;
}

// What the library tables hold when they follow the merged state: `episodes` are the keys of the
// library's episodes ("show publisher").
LibraryTables projection_of(const sync::State& state,
                            const std::vector<sync::EpisodeKey>& episodes) {
    const auto text = [](const sync::EpisodeKey& key) { return key.show + " " + key.publisher_id; };
    LibraryTables tables;
    for (const auto& [show, title] : state.subscriptions())
        tables.subscriptions.push_back(show);
    std::sort(tables.subscriptions.begin(), tables.subscriptions.end());
    for (const auto& [dot, episode] : state.queue()) {
        if (std::find(episodes.begin(), episodes.end(), episode) != episodes.end())
            tables.queue.push_back(text(episode));
    }
    for (const sync::EpisodeKey& key : episodes) {
        if (state.is_played(key)) tables.played.push_back(text(key));
        const auto choices = state.resume_choices(key);
        if (!choices.empty()) {
            tables.positions.push_back(fmt::format("{} | {} | {} | {}", text(key),
                                                   choices[0].session, choices[0].position_ms,
                                                   choices[0].speed));
        }
        // An episode current on no device has no current flag in the state: it is archived.
        tables.current.push_back(
            fmt::format("{} {}", text(key), state.current_flag(key).value_or(false) ? 1 : 0));
    }
    for (const std::string& show : tables.subscriptions) {
        const auto found = state.shows.find(show);
        std::vector<std::string> columns(7, "NULL");
        bool any = false;
        for (const auto& [field, setting] : found->second.settings) {
            std::visit(
                [&](const auto& kind) {
                    if (!kind.value) return;
                    using Value = std::decay_t<decltype(*kind.value)>;
                    std::string value;
                    if constexpr (std::is_same_v<Value, bool>) {
                        value = *kind.value ? "1" : "0";
                    } else if constexpr (std::is_arithmetic_v<Value>) {
                        value = fmt::format("{}", *kind.value);
                    } else {
                        return;  // the next-episode mode is never changed here
                    }
                    const int column = [&] {
                        switch (field) {
                            case sync::ShowSettingField::PlaybackSpeed:
                                return 0;
                            case sync::ShowSettingField::SkipIntroSeconds:
                                return 1;
                            case sync::ShowSettingField::SkipOutroSeconds:
                                return 2;
                            case sync::ShowSettingField::Pinned:
                                return 4;
                            case sync::ShowSettingField::SortOldestFirst:
                                return 5;
                            case sync::ShowSettingField::EpisodeLimit:
                                return 6;
                            default:
                                return -1;  // follow has no column
                        }
                    }();
                    if (column < 0) return;
                    columns[static_cast<std::size_t>(column)] = value;
                    any = true;
                },
                setting.value.kind);
        }
        if (!any) continue;
        std::string row = show;
        for (const std::string& column : columns)
            row += " | " + column;
        tables.settings.push_back(std::move(row));
    }
    std::sort(tables.played.begin(), tables.played.end());
    std::sort(tables.positions.begin(), tables.positions.end());
    std::sort(tables.current.begin(), tables.current.end());
    return tables;
}

// The rows of each table that only one side holds, one line each; empty when the tables are equal.
std::string differences(const LibraryTables& have, const LibraryTables& want) {
    std::string lines;
    const auto compare = [&](const char* table, const std::vector<std::string>& a,
                             const std::vector<std::string>& b) {
        if (a == b) return;
        for (const std::string& row : a) {
            if (std::find(b.begin(), b.end(), row) == b.end())
                lines += fmt::format("\n  {} has   {}", table, row);
        }
        for (const std::string& row : b) {
            if (std::find(a.begin(), a.end(), row) == a.end())
                lines += fmt::format("\n  {} lacks {}", table, row);
        }
        if (lines.empty()) lines += fmt::format("\n  {} in another order", table);
    };
    compare("subscriptions", have.subscriptions, want.subscriptions);
    compare("queue", have.queue, want.queue);
    compare("played", have.played, want.played);
    compare("positions", have.positions, want.positions);
    compare("settings", have.settings, want.settings);
    compare("current", have.current, want.current);
    return lines;
}

std::vector<sync::EpisodeKey> episode_keys(Device& device) {
    std::vector<sync::EpisodeKey> keys;
    for (const auto& row : device.rows("SELECT s.sync_id, e.publisher_id FROM episodes e "
                                       "JOIN subscriptions s ON s.id = e.subscription_id"))
        keys.push_back(sync::EpisodeKey{row[0], row[1]});
    return keys;
}

// One run: `device_count` devices (3 or 4 when 0), `steps` random changes and passes, a third of
// them with a fault.
void run(unsigned seed, int steps, std::size_t device_count) {
    SCOPED_TRACE(fmt::format("seed {} ({} steps)", seed, steps));
    Random random(seed);
    FeedCatalogue catalogue;
    for (int n = 0; n < 3; ++n)
        catalogue.add_show(n, kFirstItems);
    std::vector<std::string> growing = kFirstItems;
    SyncServer server;
    std::vector<std::unique_ptr<Device>> devices;
    const std::size_t count = device_count > 0 ? device_count : 3 + random.pick(2);
    for (std::size_t n = 0; n < count; ++n) {
        devices.push_back(std::make_unique<Device>(catalogue, fmt::format("device-{}", n)));
        devices.back()->sign_in(server);
    }
    Device& restored = *devices.back();
    const std::filesystem::path copy = restored.path().parent_path() / "copy.sqlite";
    const int backed_up_at = steps / 3 + static_cast<int>(random.pick(steps / 6 + 1));
    const int restored_at = 2 * steps / 3;
    const RestoreShape shape = RestoreShape::pick(random);
    // The changes made on the copy once it is back, by sequence number: its new operations and
    // those it saved again, each as it last stood in the outbox.
    std::map<std::string, std::string> copied;
    std::map<std::string, sync::Op> changed_on_copy;
    const auto note_changes_on_copy = [&] {
        for (const auto& [seq, text] : outbox_rows(restored)) {
            const auto found = copied.find(seq);
            if (found == copied.end() || found->second != text)
                changed_on_copy.insert_or_assign(seq, must(sync::read_op_json(text)));
        }
    };

    for (int step = 0; step < steps; ++step) {
        if (step > restored_at) note_changes_on_copy();
        if (step == backed_up_at) {
            if (shape.unsent_position) save_kept_position(restored, random);
            back_up(restored, copy);
            if (shape.unsent_position && random.pick(2) == 0) save_kept_position(restored, random);
            if (shape.original_changes) {
                change_settings_and_queue(restored, catalogue, random);
                restored.pass();
            }
        }
        if (step == restored_at) {
            restore(restored, copy);
            if (shape.restarted) restored.restart();
            copied = outbox_rows(restored);
            if (shape.copy_changes) change_settings_and_queue(restored, catalogue, random);
            if (shape.unsent_position) save_kept_position(restored, random);
            note_changes_on_copy();
            if (shape.recovery_fault == 1) {
                server.answer("GET", "/v1/ops", SyncServer::Canned::json(500, "{}", 1));
            } else if (shape.recovery_fault == 2) {
                server.answer("GET", "/v1/ops",
                              SyncServer::Canned::json(
                                  200, R"({"ops":[5,{"x":1}],"next":"7","more":false})", 1));
            }
            if (shape.recovery_fault > 0) {
                restored.pass();
                server.answer("GET", "/v1/ops", SyncServer::Canned::json(500, "{}", 0));
            }
        }
        if (random.pick(25) == 0 && growing.size() < 20) {
            // The feed publishes another episode, the newest.
            growing.push_back(fmt::format("e{}", growing.size()));
            catalogue.add_show(kGrowingShow, growing);
        }
        Device& device = *devices[random.pick(devices.size())];
        if (random.pick(10) < 6) {
            change(device, catalogue, random);
            continue;
        }
        if (random.pick(3) == 0) {
            switch (random.pick(5)) {
                case 0:
                    server.require_snapshot(1);
                    break;
                case 1:
                    server.answer("POST", "/v1/ops", SyncServer::Canned::json(500, "{}", 1));
                    break;
                case 2:
                    server.lose_answers("/v1/ops");
                    break;
                case 3:
                    server.answer("GET", "/v1/ops", SyncServer::Canned::json(500, "{}", 1));
                    break;
                default:
                    server.lose_answers("/v1/ack");
                    break;
            }
        }
        device.pass();
        // A fault the pass did not meet is not left for the next one.
        server.require_snapshot(0);
        server.lose_answers("/v1/ops", 0);
        server.lose_answers("/v1/ack", 0);
        server.answer("POST", "/v1/ops", SyncServer::Canned::json(500, "{}", 0));
        server.answer("GET", "/v1/ops", SyncServer::Canned::json(500, "{}", 0));
    }
    note_changes_on_copy();

    // Every device refreshes its feeds and syncs until a round adds nothing to the server's log:
    // a refresh or an import of a show that arrived can record changes of its own.
    const std::string library = server.default_library_id();
    std::size_t logged = std::numeric_limits<std::size_t>::max();
    for (int round = 0; logged != server.operations(library).size(); ++round) {
        ASSERT_LT(round, 10);
        logged = server.operations(library).size();
        for (auto& device : devices) {
            device->refresh();
            ASSERT_TRUE(device->settle()) << device->device();
        }
    }
    const sync::State state = must(devices[0]->store().load_sync_state());
    const LibraryTables tables = devices[0]->tables();
    for (auto& device : devices) {
        EXPECT_EQ(must(device->store().load_sync_state()), state) << device->device();
        EXPECT_EQ(differences(device->tables(), tables), "")
            << device->device() << " against " << devices[0]->device();
        EXPECT_EQ(differences(device->tables(), projection_of(state, episode_keys(*device))), "")
            << device->device() << " against the merged state";
        EXPECT_EQ(device->count("sync_pending"), 0) << device->device();
    }
    // No change made on the copy once it was put back is lost: the server holds each, under
    // whatever number it was sent.
    const std::vector<sync::Op> log = server.operations(library);
    for (const auto& [seq, change] : changed_on_copy) {
        const bool sent = std::any_of(log.begin(), log.end(), [&](const sync::Op& op) {
            return op.device == change.device && without_dots(op.kind) == without_dots(change.kind);
        });
        EXPECT_TRUE(sent) << "a change made on the copy is lost: " << sync::op_to_json(change);
    }
}

// A run of consecutive seeds, each for the same number of steps and devices (0: 3 or 4).
struct Runs {
    unsigned first = 1;
    unsigned last = 8;
    int steps = 150;
    std::size_t devices = 0;
};

// Seeds and steps from the environment for a longer run; CI's fixed set otherwise: eight seeds,
// and the seeds of longer runs that found a fault, with the steps they needed.
std::vector<Runs> runs() {
    const char* seeds = std::getenv("QUILLORA_SYNC_SEEDS");
    const char* steps = std::getenv("QUILLORA_SYNC_STEPS");
    const char* devices = std::getenv("QUILLORA_SYNC_DEVICES");
    if (!seeds && !steps && !devices) {
        return {
            // Among them copies put back that once wedged their library (8), lost a position saved
            // again on the copy (3, 5) or lost changes of several kinds (7).
            Runs{1, 8, 150},
            // A session heard again after another one was folded into its old operation.
            Runs{1107, 1107, 250},
        };
    }
    Runs runs;
    if (seeds) {
        const std::string text = seeds;
        const std::size_t dash = text.find('-');
        runs.first = static_cast<unsigned>(std::stoul(text.substr(0, dash)));
        runs.last = dash == std::string::npos
                        ? runs.first
                        : static_cast<unsigned>(std::stoul(text.substr(dash + 1)));
    }
    if (steps) runs.steps = std::stoi(steps);
    if (devices) runs.devices = std::stoul(devices);
    return {runs};
}

TEST(SyncProperty, DevicesAgreeWithEachOtherAndTheMergedState) {
    for (const Runs& chosen : runs()) {
        for (unsigned seed = chosen.first; seed <= chosen.last; ++seed) {
            run(seed, chosen.steps, chosen.devices);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

}  // namespace
}  // namespace quillora::core
